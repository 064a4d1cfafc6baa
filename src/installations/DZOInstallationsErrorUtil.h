#pragma once
// Every error of the installation identity, in one domain. Service answers outside 2xx are errors of
// the same domain that also carry the HTTP response and its body (DZOInstallationsHTTPError), so the
// controller can read the status for back-off and recovery.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/http/HttpMessage.h"
#include "promises/DZPPromise.h"

inline constexpr const char* kDZOInstallationsErrorDomain = "com.dazozova.installations";
inline constexpr const char* kDZOInstallationsExceptionName = "com.dazozova.installations";

enum DZOInstallationsErrorCode : std::int64_t {
  DZOInstallationsErrorCodeUnknown = 0,
  DZOInstallationsErrorCodeKeychain = 1,
  DZOInstallationsErrorCodeServerUnreachable = 2,
};

// A non-2xx answer of the installations service. The response (status code, URL, header fields) sits in
// the user info under "HTTPResponse", the body under "data".
class DZOInstallationsHTTPError {
 public:
  static constexpr const char* kHTTPResponseKey = "HTTPResponse";
  static constexpr const char* kDataKey = "data";

  static platform::Error errorWithHTTPResponse(const platform::http::HttpResponse& response,
                                               const platform::Value::Data& data);
  // Every HTTP status maps to code 0.
  static std::int64_t errorCodeWithHTTPCode(long httpCode);
  // The status of an error made by errorWithHTTPResponse; empty for every other error.
  static std::optional<long> HTTPStatusCode(const platform::Error& error);
  static std::optional<platform::Value::Data> data(const platform::Error& error);
};

class DZOInstallationsErrorUtil {
 public:
  static platform::Error keychainErrorWithFunction(std::string_view function, std::int64_t status);
  static platform::Error installationItemNotFoundForAppID(std::string_view appID, std::string_view appName);
  static platform::Error corruptedIIDTokenData();
  static platform::Error JSONSerializationError(const std::optional<platform::Error>& underlying);
  static platform::Error FIDRegistrationErrorWithResponseMissingField(std::string_view fieldName);
  // A field that is present but does not hold what the service promises.
  static platform::Error FIDRegistrationErrorWithMalformedResponseField(std::string_view fieldName);
  static platform::Error backoffIntervalWaitError();
  static platform::Error APIErrorWithHTTPResponse(const platform::http::HttpResponse& response,
                                                  const platform::Value::Data& data);
  // The failure reason is the text, or "Underlying error: <description>" when there is no text.
  static platform::Error installationsErrorWithCode(std::int64_t code, std::optional<std::string> failureReason,
                                                    const std::optional<platform::Error>& underlying);

  static bool isAPIError(const platform::Error& error, long httpCode);
  // An error of this domain as it is; any other wrapped as code 0 with it as the underlying error.
  static platform::Error publicDomainErrorWithError(const platform::Error& error);
  template <class T>
  static DZPPromise<T> rejectedPromiseWithError(platform::Error error) {
    return DZPPromise<T>::resolvedWith(std::move(error));
  }
};

// The failure reason of an error, "" when it has none.
std::string DZOInstallationsFailureReason(const platform::Error& error);

/*
 * Builds the errors of the installations domain and reads back the HTTP details stored inside
 * them. An HTTP error keeps its status, URL and headers in a nested dictionary under the response
 * key and the raw body under the data key. HTTPStatusCode and data read those entries back, and
 * isAPIError and the controller's back-off depend on them. Every other factory goes through
 * installationsErrorWithCode, which sets the failure reason and can attach an underlying error.
 */
#include "installations/DZOInstallationsErrorUtil.h"

#include <memory>
#include <utility>

#include "platform/foundation/Format.h"

using platform::Error;
using platform::Value;

namespace {

// The bytes are copied without any decoding, so a body that is not text appears byte for byte in
// the failure reason.
std::string textOfBody(const Value::Data& data) { return std::string(data.begin(), data.end()); }

}  // namespace

Error DZOInstallationsHTTPError::errorWithHTTPResponse(const platform::http::HttpResponse& response,
                                                       const Value::Data& data) {
  Value::Dict headers;
  // If fields() repeats a name, the later value overwrites the earlier one.
  for (const auto& [name, value] : response.headers.fields()) headers[name] = value;
  Value::Dict userInfo;
  userInfo[kHTTPResponseKey] = Value::dictionary(
      {{"statusCode", static_cast<std::int64_t>(response.statusCode)}, {"URL", response.url}, {"headers", headers}});
  userInfo[kDataKey] = data;
  userInfo[platform::kLocalizedFailureReasonKey] =
      platform::format("The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@",
                       response.url, static_cast<long>(response.statusCode), textOfBody(data));
  // The code is always 0, so callers must tell HTTP errors apart through HTTPStatusCode, not
  // through the code.
  return Error(kDZOInstallationsErrorDomain, errorCodeWithHTTPCode(response.statusCode), std::move(userInfo));
}

std::int64_t DZOInstallationsHTTPError::errorCodeWithHTTPCode(long) { return DZOInstallationsErrorCodeUnknown; }

// A value comes back only when the error is of this domain and its response dictionary holds an
// integer statusCode. An error made by installationsErrorWithCode has no response entry, so it
// yields empty.
std::optional<long> DZOInstallationsHTTPError::HTTPStatusCode(const Error& error) {
  if (error.domain != kDZOInstallationsErrorDomain) return std::nullopt;
  auto found = error.userInfo.find(kHTTPResponseKey);
  if (found == error.userInfo.end()) return std::nullopt;
  const Value* status = found->second.find("statusCode");
  if (!status || !status->integer()) return std::nullopt;
  return static_cast<long>(*status->integer());
}

// There are three outcomes. An error with no HTTP status gives empty. An HTTP error whose body
// entry is missing or is not data gives empty Data. Any other HTTP error gives its body.
std::optional<Value::Data> DZOInstallationsHTTPError::data(const Error& error) {
  if (!HTTPStatusCode(error)) return std::nullopt;
  auto found = error.userInfo.find(kDataKey);
  if (found == error.userInfo.end() || !found->second.data()) return Value::Data();
  return *found->second.data();
}

Error DZOInstallationsErrorUtil::keychainErrorWithFunction(std::string_view function, std::int64_t status) {
  // The reason is the function name followed by the status in parentheses.
  return installationsErrorWithCode(DZOInstallationsErrorCodeKeychain,
                                    platform::format("%@ (%li)", function, static_cast<long>(status)), std::nullopt);
}

Error DZOInstallationsErrorUtil::installationItemNotFoundForAppID(std::string_view appID, std::string_view appName) {
  // This is reported under the unknown code, so only its failure reason sets it apart from other
  // code-0 errors.
  return installationsErrorWithCode(DZOInstallationsErrorCodeUnknown,
                                    platform::format("Installation for appID %@ appName %@ not found", appID, appName),
                                    std::nullopt);
}

Error DZOInstallationsErrorUtil::corruptedIIDTokenData() {
  return installationsErrorWithCode(DZOInstallationsErrorCodeUnknown,
                                    "IID token data stored in Keychain is corrupted or in an incompatible format.",
                                    std::nullopt);
}

Error DZOInstallationsErrorUtil::JSONSerializationError(const std::optional<Error>& underlying) {
  // The reason is always this fixed text, so the "Underlying error" fallback never applies here
  // even when an underlying error is given.
  return installationsErrorWithCode(DZOInstallationsErrorCodeUnknown, "Failed to serialize JSON data.", underlying);
}

Error DZOInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(std::string_view fieldName) {
  return installationsErrorWithCode(DZOInstallationsErrorCodeUnknown,
                                    platform::format("A required response field with name %@ is missing", fieldName),
                                    std::nullopt);
}

Error DZOInstallationsErrorUtil::FIDRegistrationErrorWithMalformedResponseField(std::string_view fieldName) {
  return installationsErrorWithCode(DZOInstallationsErrorCodeUnknown,
                                    platform::format("A response field with name %@ has an unexpected value", fieldName),
                                    std::nullopt);
}

Error DZOInstallationsErrorUtil::backoffIntervalWaitError() {
  // This is the only error that uses the ServerUnreachable code. The controller returns it when
  // back-off refuses a request, without ever contacting the service.
  return installationsErrorWithCode(DZOInstallationsErrorCodeServerUnreachable, "Too many server requests.",
                                    std::nullopt);
}

Error DZOInstallationsErrorUtil::APIErrorWithHTTPResponse(const platform::http::HttpResponse& response,
                                                          const Value::Data& data) {
  return DZOInstallationsHTTPError::errorWithHTTPResponse(response, data);
}

// Worked examples: code 1 with no reason and an underlying error described as "timeout" gets the
// reason "Underlying error: timeout". With neither a reason nor an underlying error, the reason is
// "Underlying error: (null)".
Error DZOInstallationsErrorUtil::installationsErrorWithCode(std::int64_t code, std::optional<std::string> failureReason,
                                                            const std::optional<Error>& underlying) {
  Value::Dict userInfo;
  std::shared_ptr<const Error> underlyingError;
  // The platform keeps the underlying error beside the user info rather than inside it.
  if (underlying) underlyingError = std::make_shared<const Error>(*underlying);
  if (!failureReason) {
    failureReason = platform::format("Underlying error: %@",
                                     underlying ? underlying->localizedDescription() : std::string("(null)"));
  }
  userInfo[platform::kLocalizedFailureReasonKey] = *failureReason;
  return Error(kDZOInstallationsErrorDomain, code, std::move(userInfo), std::move(underlyingError));
}

bool DZOInstallationsErrorUtil::isAPIError(const Error& error, long httpCode) {
  // This is false for any error without an HTTP status, so transport failures never match any
  // code.
  auto status = DZOInstallationsHTTPError::HTTPStatusCode(error);
  return status && *status == httpCode;
}

Error DZOInstallationsErrorUtil::publicDomainErrorWithError(const Error& error) {
  // Only the domain is checked, so HTTP errors of this domain also pass through unchanged.
  if (error.domain == kDZOInstallationsErrorDomain) return error;
  return installationsErrorWithCode(DZOInstallationsErrorCodeUnknown, std::nullopt, error);
}

std::string DZOInstallationsFailureReason(const Error& error) {
  auto found = error.userInfo.find(platform::kLocalizedFailureReasonKey);
  // The result is empty when the key is missing or holds something other than a string.
  if (found == error.userInfo.end() || !found->second.string()) return {};
  return *found->second.string();
}

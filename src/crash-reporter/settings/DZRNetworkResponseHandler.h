#pragma once
// Classifies the answers of the crash reporter's HTTP client and makes its errors (domain
// "DZRNetworkError"). Stateless: every operation is a class operation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/http/HttpMessage.h"

inline constexpr const char* kDZRNetworkErrorDomain = "DZRNetworkError";

enum DZRNetworkErrorCode : std::int64_t {
  DZRNetworkErrorRetryable = -1,        // response type 3 or 4
  DZRNetworkErrorNoTask = -3,           // no task could be made (the client was invalidated)
  DZRNetworkErrorFailure = -4,          // type 1, or a success whose content type does not match
  DZRNetworkErrorClient = -5,           // type 2
  DZRNetworkErrorRetryLimitReached = -6,
};

// What the classification hands its handler first.
enum DZRNetworkResponseType : std::int64_t {
  DZRNetworkResponseSuccess = 0,
  DZRNetworkResponseFailure = 1,
  DZRNetworkResponseClientError = 2,
  DZRNetworkResponseRetryable = 3,
  DZRNetworkResponseRateLimited = 4,
};

// User-info keys of the errors above.
inline constexpr const char* kDZRNetworkErrorTypeKey = "type";
inline constexpr const char* kDZRNetworkErrorStatusCodeKey = "status_code";
inline constexpr const char* kDZRNetworkErrorRequestIdKey = "request_id";
inline constexpr const char* kDZRNetworkErrorContentTypeKey = "content_type";
inline constexpr const char* kDZRNetworkErrorRetryLimitKey = "retryLimit";

class DZRNetworkResponseHandler {
 public:
  using Response = std::optional<platform::http::HttpResponse>;
  using TypeHandler = std::function<void(std::int64_t type, std::int64_t status)>;
  using CompletionBlock = std::function<void(bool retry, std::optional<platform::Error> error)>;

  // The seconds to wait before a retry never exceed this, whatever the server asks for.
  inline static constexpr double kMaximumRetryDelaySeconds = 24 * 60 * 60;
  inline static constexpr double kDefaultRetryValueSeconds = 2.0;

  static std::optional<std::string> headerForResponse(const Response& response, std::string_view key);
  // "Retry-After" in seconds: a number of seconds, or an HTTP date counted from the wall clock; 2.0 when
  // absent, negative, not finite or unreadable.
  static double retryValueForResponse(const Response& response);
  static std::string requestIdForResponse(const Response& response);
  static bool contentTypeForResponse(const Response& response, const platform::http::HttpRequest& request);
  // -1 unless the error is a URL-domain cancellation.
  static std::int64_t cancelReasonFromURLError(const platform::Error& error);
  static bool retryableURLError(const platform::Error& error);
  static platform::Error errorForCode(std::int64_t code, platform::Value::Dict userInfo = {});
  // None for type 0.
  static std::optional<platform::Error> errorForResponse(const Response& response, std::int64_t type,
                                                         std::int64_t status);
  static void clientResponseType(const Response& response, const TypeHandler& handler);
  static void handleCompletedResponse(const Response& response, const platform::http::HttpRequest& request,
                                      const std::optional<platform::Error>& error, const CompletionBlock& block);
};

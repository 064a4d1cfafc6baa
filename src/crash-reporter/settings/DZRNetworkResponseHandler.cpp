/*
 * Turns the HTTP client's outcomes into a retry decision and an error. handleCompletedResponse
 * first looks for a transport error, which is retried unless its URL code is in the final table.
 * Otherwise it classifies the status code through clientResponseType and checks a success's
 * content type against the request's Accept headers. Errors carry the response type, status,
 * request ID and content type in their user info. retryValueForResponse reads Retry-After as
 * either plain seconds or an HTTP date.
 */
#include "crash-reporter/settings/DZRNetworkResponseHandler.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <array>

#include "platform/clock/Clock.h"
#include "platform/http/UrlErrors.h"

using platform::Error;
using platform::Value;
using platform::http::HttpRequest;

namespace {

// A linear search; the tables hold at most 19 codes.
template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& table, std::int64_t value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

constexpr const char* kBackgroundTaskCancelledReasonKey = "NSURLErrorBackgroundTaskCancelledReasonKey";

// The whole text as a decimal number, or nothing.
std::optional<double> parseSeconds(const std::string& text) {
  // strtod also skips leading whitespace and reads forms such as "inf". Only spaces and tabs may
  // follow the number, so "120" gives 120 but "120s" gives nothing.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // end equal to the start means no number was read at all.
  if (end == text.c_str() || (end && *end != '\0')) return std::nullopt;
  return value;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970. Read by hand: the names of
// days and months must not depend on the process's locale.
std::optional<double> parseHttpDate(const std::string& text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Only the fixed 29-character form is accepted, with a comma after three day letters and a "
  // GMT" suffix.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text.compare(25, 4, " GMT") != 0) return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
             second = digits(23, 2);
  // The month is found by searching the joined names, and its offset must be a multiple of three.
  // "Nov" at offset 30 gives month 10, while a straddling match such as "nFe" at offset 2 is
  // refused.
  const auto month = kMonths.find(std::string_view(text).substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == std::string_view::npos || month % 3 != 0 ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  // A second of 60 is accepted and left to timegm to normalise.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, so the result does not depend on the local time zone.
  return static_cast<double>(::timegm(&tm));
}

// A missing response or header gives an empty request ID or content type rather than leaving the
// key out.
Value::Dict responseUserInfo(const DZRNetworkResponseHandler::Response& response, std::int64_t type,
                             std::int64_t status) {
  return Value::Dict{
      {kDZRNetworkErrorTypeKey, Value(type)},
      {kDZRNetworkErrorStatusCodeKey, Value(status)},
      {kDZRNetworkErrorRequestIdKey, Value(DZRNetworkResponseHandler::requestIdForResponse(response))},
      {kDZRNetworkErrorContentTypeKey,
       Value(DZRNetworkResponseHandler::headerForResponse(response, "Content-Type").value_or(""))},
  };
}

}  // namespace

std::optional<std::string> DZRNetworkResponseHandler::headerForResponse(const Response& response,
                                                                        std::string_view key) {
  if (!response) return std::nullopt;
  return response->headers.get(key);
}

double DZRNetworkResponseHandler::retryValueForResponse(const Response& response) {
  const auto header = headerForResponse(response, "Retry-After");
  if (!header) return kDefaultRetryValueSeconds;
  double seconds = 0;  // unreadable text counts as 0, which the delay raises to the default
  // "Retry-After: 120" gives 120. A date 30 seconds ahead of the wall clock gives about 30, and
  // one already past gives a negative number and so the 2-second default.
  if (auto number = parseSeconds(*header)) {
    seconds = *number;
  } else if (auto date = parseHttpDate(*header)) {
    seconds = *date - platform::clock::wallTime();
  }
  // This also catches an "inf" or "nan" number, which parseSeconds lets through.
  if (!std::isfinite(seconds) || seconds < 0) return kDefaultRetryValueSeconds;
  return seconds;
}

std::string DZRNetworkResponseHandler::requestIdForResponse(const Response& response) {
  return headerForResponse(response, "X-Request-Id").value_or("");
}

bool DZRNetworkResponseHandler::contentTypeForResponse(const Response& response, const HttpRequest& request) {
  const auto accept = request.headers.get("Accept");
  // With no Accept header, any content type is accepted, even a missing one. With one, a response
  // lacking Content-Type fails.
  if (!accept) return true;
  const auto contentType = headerForResponse(response, "Content-Type");
  if (!contentType) return false;
  static constexpr std::string_view kCharsetSeparator = "; charset=";
  // Only the exact separator "; charset=" splits off a charset. "application/json; charset=utf-8"
  // passes against Accept "application/json" and Accept-Charset "utf-8", compared
  // case-insensitively.
  const auto separator = contentType->find(kCharsetSeparator);
  const std::string type = contentType->substr(0, separator);
  if (!platform::http::equalsIgnoringCase(type, *accept)) return false;
  const auto acceptCharset = request.headers.get("Accept-Charset");
  // Without Accept-Charset, or without a charset in the response, the type match alone decides.
  if (acceptCharset && separator != std::string::npos) {
    std::string charset = contentType->substr(separator + kCharsetSeparator.size());
    // Only the text up to a further separator names the charset.
    if (auto next = charset.find(kCharsetSeparator); next != std::string::npos) charset.resize(next);
    return platform::http::equalsIgnoringCase(charset, *acceptCharset);
  }
  return true;
}

std::int64_t DZRNetworkResponseHandler::cancelReasonFromURLError(const Error& error) {
  // Both a different error and a cancellation without the reason key give -1.
  if (error.domain != platform::http::kURLErrorDomain || error.code != platform::http::kURLErrorCancelled) return -1;
  auto reason = error.userInfo.find(kBackgroundTaskCancelledReasonKey);
  if (reason == error.userInfo.end()) return -1;
  return reason->second.integerValue();
}

bool DZRNetworkResponseHandler::retryableURLError(const Error& error) {
  // Errors from other domains are not retried; any URL error missing from the table is.
  if (error.domain != platform::http::kURLErrorDomain) return false;
  // Requests that cannot succeed as they stand, and cancellations (a cancelled task was meant to stop:
  // retrying it would outlive the cancel).
  // Tables without destructors: a transfer can still complete on a worker thread while the process exits.
  static constexpr std::array<std::int64_t, 19> kFinal = {-999,  -1022, -1013, -1012, -1010, -1007, -1002,
                                                          -1000, -995,  -1100, -1101, -1103, -1200, -1201,
                                                          -1202, -1203, -1204, -1205, -1206};
  return !contains(kFinal, error.code);
}

Error DZRNetworkResponseHandler::errorForCode(std::int64_t code, Value::Dict userInfo) {
  return Error(kDZRNetworkErrorDomain, code, std::move(userInfo));
}

std::optional<Error> DZRNetworkResponseHandler::errorForResponse(const Response& response, std::int64_t type,
                                                                 std::int64_t status) {
  // Failure maps to -4 and client error to -5. Every other non-success type, retryable and
  // rate-limited included, maps to -1.
  if (type == DZRNetworkResponseSuccess) return std::nullopt;
  const std::int64_t code = type == DZRNetworkResponseFailure       ? DZRNetworkErrorFailure
                            : type == DZRNetworkResponseClientError ? DZRNetworkErrorClient
                                                                    : DZRNetworkErrorRetryable;
  return errorForCode(code, responseUserInfo(response, type, status));
}

void DZRNetworkResponseHandler::clientResponseType(const Response& response, const TypeHandler& handler) {
  // No response, or a non-positive status, is a failure with status 0.
  if (!response || response->statusCode <= 0) {
    handler(DZRNetworkResponseFailure, 0);
    return;
  }
  const std::int64_t s = response->statusCode;
  static constexpr std::array<std::int64_t, 11> kClientErrors = {400, 401, 403, 404, 406, 410,
                                                                  411, 413, 419, 422, 431};
  static constexpr std::array<std::int64_t, 5> kSuccesses = {200, 201, 202, 204, 304};
  // Codes outside every list, such as 302 or 418, stay a failure, while 503 becomes retryable and
  // 429 rate-limited.
  std::int64_t type = DZRNetworkResponseFailure;
  if (contains(kClientErrors, s)) {
    type = DZRNetworkResponseClientError;
  } else if (s == 420 || s == 429) {
    type = DZRNetworkResponseRateLimited;
  } else if (s == 408) {
    type = DZRNetworkResponseRetryable;
  } else if (contains(kSuccesses, s)) {
    type = DZRNetworkResponseSuccess;
  } else if (s >= 500 && s <= 599) {
    type = DZRNetworkResponseRetryable;
  }
  handler(type, s);
}

void DZRNetworkResponseHandler::handleCompletedResponse(const Response& response, const HttpRequest& request,
                                                        const std::optional<Error>& error,
                                                        const CompletionBlock& block) {
  // A transport error is handed on unchanged with the URL-error retry decision; the status is not
  // looked at.
  if (error) {
    block(retryableURLError(*error), error);
    return;
  }
  // clientResponseType calls the handler synchronously and once, so the reference captures stay
  // valid and block runs exactly once per call.
  clientResponseType(response, [&](std::int64_t type, std::int64_t status) {
    switch (type) {
      case DZRNetworkResponseSuccess:
        if (contentTypeForResponse(response, request)) {
          block(false, std::nullopt);
        } else {
          // A success whose content type does not match is reported as a failure (error code -4
          // with type 1 in its user info) and is not retried.
          block(false, errorForResponse(response, DZRNetworkResponseFailure, status));
        }
        return;
      case DZRNetworkResponseFailure:
      case DZRNetworkResponseClientError:
        block(false, errorForResponse(response, type, status));
        return;
      case DZRNetworkResponseRetryable:
      case DZRNetworkResponseRateLimited:
        block(true, errorForResponse(response, type, status));
        return;
      // Any other type counts as finished without an error.
      default:
        block(false, std::nullopt);
    }
  });
}

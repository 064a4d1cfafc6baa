#pragma once
// Transport failures as URL errors: the domain and numbers that the telemetry's retry rules classify
// (time-outs, lookups and lost connections are retried; TLS and malformed requests are not).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace platform::http {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
// User-info keys: the URL the transfer failed on, and the transfer engine's own code.
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr const char* kURLErrorEngineCodeKey = "DUUCurlCode";

enum URLErrorCode : std::int64_t {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorCannotLoadFromNetwork = -2000,
};

// An error of the URL domain with a description and the failing URL; engineCode is recorded when
// it is not 0.
Error urlError(std::int64_t code, std::string description, std::string_view url, int engineCode = 0);

// True for the errors of certificate and TLS checks (the -1200 family).
bool isSecureConnectionError(const Error& error);

}  // namespace platform::http

/*
 * Builds errors of the URL domain and tells certificate and TLS failures apart by their code
 * range.
 */
#include "platform/http/UrlErrors.h"

namespace platform::http {

Error urlError(std::int64_t code, std::string description, std::string_view url, int engineCode) {
  Value::Dict info{{kLocalizedDescriptionKey, Value(std::move(description))},
                   {kURLErrorFailingURLStringKey, Value(std::string(url))}};
  // Engine code 0 is left out of the user info.
  if (engineCode != 0) info.emplace(kURLErrorEngineCodeKey, Value(engineCode));
  return Error(kURLErrorDomain, code, std::move(info));
}

bool isSecureConnectionError(const Error& error) {
  // Codes -1200 down to -1206 inclusive count: -1202 passes, -1001 does not.
  return error.domain == kURLErrorDomain && error.code <= kURLErrorSecureConnectionFailed && error.code >= -1206;
}

}  // namespace platform::http

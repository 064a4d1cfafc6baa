/*
 * Builds errors in the network domain, with the context sentence stored under
 * kDUUNetworkErrorContext.
 */
#include "platform-utilities/DUUNetworkLogging.h"

platform::Error DUUNetworkError(std::int64_t code, std::string context) {
  return platform::Error(kDUUNetworkErrorDomain, code, {{kDUUNetworkErrorContext, platform::Value(std::move(context))}});
}

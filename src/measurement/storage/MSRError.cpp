/*
 * Builds errors of the measurement domain whose user info holds a description and a monitor
 * context, each only when non-empty, and reads that context back.
 */
#include "measurement/storage/MSRError.h"

platform::Error msr_errorWithCode(std::int64_t code, const std::string& description,
                                  const std::string& monitorContext) {
  platform::Value::Dict info;
  if (!description.empty()) info[platform::kLocalizedDescriptionKey] = description;
  if (!monitorContext.empty()) info[kMSRMonitorContextKey] = monitorContext;
  return platform::Error(kMSRErrorDomain, code, std::move(info));
}

std::string MSRMonitorContextOfError(const platform::Error& error) {
  auto it = error.userInfo.find(kMSRMonitorContextKey);
  // A missing key or a non-string entry gives the empty string.
  if (it == error.userInfo.end() || !it->second.string()) return {};
  return *it->second.string();
}

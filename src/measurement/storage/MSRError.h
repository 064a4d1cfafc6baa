#pragma once
// The errors of the measurement engine: one domain, a few codes, and an optional monitor context that
// says where a failure happened without carrying any user data.
#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"

inline constexpr const char* kMSRErrorDomain = "com.duzeva.zez.measurement.ErrorDomain";
inline constexpr const char* kMSRMonitorContextKey = "MSRMonitorContext";

enum MSRErrorCode : std::int64_t {
  MSRErrorCodeBadArgument = 1,
  MSRErrorCodeWrongState = 2,
  MSRErrorCodeOperationFailed = 3,
};

// The description and the monitor context are stored only when non-empty.
platform::Error msr_errorWithCode(std::int64_t code, const std::string& description,
                                  const std::string& monitorContext = {});

// The monitor context of an error of this domain, empty when it has none.
std::string MSRMonitorContextOfError(const platform::Error& error);

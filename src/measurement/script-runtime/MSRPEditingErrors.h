// Errors of loading event-editing programs and registering their rules. The interpreter's own errors stay
// in the runtime's domain; these name what is wrong with a program's rules.
#pragma once

#include "platform/foundation/Error.h"

#include <cstdint>

inline constexpr const char* kMSRPEditingErrorDomain = "com.duzeva.zez.measurement.pixie.editing.ErrorDomain";

enum MSRPEditingErrorCode : int64_t {
  MSRPEditingErrorMissingRuleType = 2,
  MSRPEditingErrorUnknownRuleType = 3,
  MSRPEditingErrorTooManyCallbacks = 4,
  // The program's top-level statements ended in break, continue or return outside a function.
  MSRPEditingErrorTopLevelControl = 5,
  MSRPEditingErrorRuleNotAMap = 6,
  MSRPEditingErrorRuleFunctionMissing = 7,
};

inline platform::Error MSRPMakeEditingError(int64_t code) { return platform::Error(kMSRPEditingErrorDomain, code); }

// Errors of the event-editing script runtime: one domain, integer codes, no user information.
#pragma once

#include "platform/foundation/Error.h"

#include <optional>

inline constexpr const char* kMSRPErrorDomain = "com.duzeva.zez.measurement.pixie.ErrorDomain";

enum MSRPErrorCode : int64_t {
  MSRPErrorUndeclaredAssignment = 2,
  MSRPErrorNoTruthValue = 3,
  MSRPErrorNoNumberValue = 4,
  MSRPErrorNoTextValue = 5,
  MSRPErrorPropertyOfNothing = 6,
  MSRPErrorMethodOfNothing = 7,
  MSRPErrorEmptyReduction = 8,
  MSRPErrorArgumentCount = 9,
  MSRPErrorArgumentKind = 10,
  MSRPErrorArrayLength = 11,
  MSRPErrorEntityType = 12,
  MSRPErrorUnsupportedObject = 13,
  MSRPErrorMissingFunctionName = 14,
  MSRPErrorNoModule = 15,
  MSRPErrorNotIterable = 16,
  MSRPErrorUnknownMethod = 17,
  // Instructions, memory or nesting depth of one run are used up.
  MSRPErrorBudgetExhausted = 18,
};

// The error out-parameter of every runtime operation: empty while nothing failed. Callers test it, never
// the answered value (a failed operation answers the undefined value or a neutral conversion result).
using MSRPError = std::optional<platform::Error>;

inline platform::Error MSRPMakeError(int64_t code) { return platform::Error(kMSRPErrorDomain, code); }

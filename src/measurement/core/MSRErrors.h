#pragma once
// Errors of the engine's domain and the small checks that fill an error out-parameter. Each check answers
// whether the condition held; the error is set only when an out-parameter is given.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/core/MSRMonitorContext.h"
#include "measurement/storage/MSRError.h"
#include "platform/foundation/Error.h"

void MSRSetError(platform::Error* error, std::int64_t code, std::string_view description);
void MSRSetErrorWithMonitorContext(platform::Error* error, std::int64_t code, std::string_view description,
                                   std::string_view monitorContext);
bool MSRCheckCondition(bool condition, platform::Error* error, std::int64_t code, std::string_view description);
bool MSRCheckObjectNotNil(bool present, platform::Error* error, std::int64_t code, std::string_view description);
bool MSRCheckPointerNotNull(const void* pointer, platform::Error* error, std::int64_t code,
                            std::string_view description);
bool MSRCheckNonZero(std::int64_t value, platform::Error* error, std::int64_t code, std::string_view description);

// The non-empty monitor contexts of the engine's errors among the contexts, joined by ",".
std::string MSRMonitorContextFromErrors(const std::vector<MSRMonitorContext>& contexts);

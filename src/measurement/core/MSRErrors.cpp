/*
 * Fills optional error out-parameters with errors of the engine's domain. The checks are built on
 * MSRCheckCondition, which sets the error only when its condition fails; each other check reduces
 * its argument to a bool and calls it.
 */
#include "measurement/core/MSRErrors.h"

void MSRSetError(platform::Error* error, std::int64_t code, std::string_view description) {
  // A null out-parameter is allowed, and then no error is built.
  if (error) *error = msr_errorWithCode(code, std::string(description));
}

void MSRSetErrorWithMonitorContext(platform::Error* error, std::int64_t code, std::string_view description,
                                   std::string_view monitorContext) {
  if (error) *error = msr_errorWithCode(code, std::string(description), std::string(monitorContext));
}

bool MSRCheckCondition(bool condition, platform::Error* error, std::int64_t code, std::string_view description) {
  if (!condition) MSRSetError(error, code, description);
  return condition;
}

bool MSRCheckObjectNotNil(bool present, platform::Error* error, std::int64_t code, std::string_view description) {
  return MSRCheckCondition(present, error, code, description);
}

bool MSRCheckPointerNotNull(const void* pointer, platform::Error* error, std::int64_t code,
                            std::string_view description) {
  return MSRCheckCondition(pointer != nullptr, error, code, description);
}

bool MSRCheckNonZero(std::int64_t value, platform::Error* error, std::int64_t code, std::string_view description) {
  return MSRCheckCondition(value != 0, error, code, description);
}

// Example: an engine error with context "a", an integer, and an engine error with context "b" give
// "a,b". Non-error contexts, errors of other domains and empty contexts add nothing, not even a
// comma.
std::string MSRMonitorContextFromErrors(const std::vector<MSRMonitorContext>& contexts) {
  std::string joined;
  for (const auto& context : contexts) {
    const auto* error = std::get_if<platform::Error>(&context.storage());
    if (!error || error->domain != kMSRErrorDomain) continue;
    const std::string monitorContext = MSRMonitorContextOfError(*error);
    if (monitorContext.empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += monitorContext;
  }
  return joined;
}

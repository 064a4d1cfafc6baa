/*
 * Looks up the shared engine at the time of the call and converts stored parameters into parameter
 * input, keyed by the same names.
 */
#include "measurement/analytics/MSRAssembledEngine.h"

#include "measurement/engine/MSRMeasurement.h"

std::shared_ptr<MSRMeasurement> MSRAssembledEngine() {
  return MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
}

MSRParameterInput MSRInputFromParameters(const MSRParameters& parameters) {
  MSRParameterInput input;
  for (const auto& [name, value] : parameters) input.emplace(name, MSRParameterObject(value));
  return input;
}

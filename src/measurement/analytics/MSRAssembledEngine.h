#pragma once
// What the adapters between the engine and its peer libraries share: the engine they serve (the shared
// instance, once it exists) and the conversion of stored parameters into parameter input.
#include <memory>

#include "measurement/events/MSRValue.h"

class MSRMeasurement;

// The shared engine, or empty before it exists. The adapters are made before the engine and only ever
// called by it or after it started, so they look it up at the time of the call.
std::shared_ptr<MSRMeasurement> MSRAssembledEngine();
MSRParameterInput MSRInputFromParameters(const MSRParameters& parameters);

#pragma once
// The engine's conditional user properties, connected to the shared controller, which in turn stores
// through the engine's database and writes its events through the engine's write path.
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementConditionalUserProperties> MSRMakeConditionalPropertiesPeer();

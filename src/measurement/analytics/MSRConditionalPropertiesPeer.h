#pragma once
// The engine's conditional user properties, connected to the shared controller, which in turn stores
// through the engine's database and writes its events through the engine's write path.
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementConditionalUserProperties> MSRMakeConditionalPropertiesPeer();

class MSRMeasurement;
// Gives the shared controller the engine as soon as the engine exists, so that a set, clear or query made
// before the first logged event reaches the database (after start-up, which the worker queue runs first).
void MSRAttachConditionalPropertiesController(std::shared_ptr<MSRMeasurement> engine);

#pragma once
// The engine's event editing: the program that the measurement configuration in force carries (none while
// it carries none, and every event is stored as it is).
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementEventEditor> MSRMakeEventEditorPeer();

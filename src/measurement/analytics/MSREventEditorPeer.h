#pragma once
// The engine's event editing. The measurement configuration carries no editing program yet, so no
// program is ever loaded and every event is stored as it is.
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementEventEditor> MSRMakeEventEditorPeer();

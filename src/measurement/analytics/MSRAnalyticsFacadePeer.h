#pragma once
// The engine's view of the analytics facade: its event entry points and the state it keeps in the
// analytics defaults.
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementFacade> MSRMakeAnalyticsFacadePeer();

// The application's choice about ad personalisation: 1 (disable) or 0 as an integer, or none.
std::optional<platform::Value> MSRAnalyticsShouldDisableAdPersonalization();

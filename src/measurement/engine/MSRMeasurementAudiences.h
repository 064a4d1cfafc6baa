#pragma once
// The audience evaluator's environment as the engine runs it: the configured audience limits, the core's
// public-to-internal name maps and the engine's monitor.
#include <functional>

#include "measurement/audiences/MSRAudienceSeams.h"

class MSRRemoteConfigSettings;

MSRAudienceEnvironment MSRMakeAudienceEnvironment(std::function<MSRRemoteConfigSettings&()> settings,
                                                  MSRMonitorLog log);

#pragma once
// The engine configuration's experiment client: the shared experiment manager, for the measurement
// library's own SDK property "rov_eravaruzodo". Making it sends the experiments client's lines to the
// measurement monitor and lets SDKs without a diversion key of their own use the measurement identity's.
#include <memory>

#include "measurement/core/MSRRemoteConfig.h"

inline constexpr const char* kMSRExperimentSDKName = "rov_eravaruzodo";

std::shared_ptr<MSRRemoteConfigExperimentClient> MSRMakeExperimentClientAdapter();

#pragma once
// The engine configuration's experiment client: the shared experiment manager, for the measurement
// library's own SDK property "rov_eravaruzodo".
#include <memory>

#include "measurement/core/MSRRemoteConfig.h"

inline constexpr const char* kMSRExperimentSDKName = "rov_eravaruzodo";

std::shared_ptr<MSRRemoteConfigExperimentClient> MSRMakeExperimentClientAdapter();

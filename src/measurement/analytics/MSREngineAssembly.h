#pragma once
// The measurement engine as the application runs it: its options with every peer connected to the real
// component (the facade, upload, conditional user properties, event editing, lifetime value, app state,
// campaigns, search ads, ad signals) and the experiment client, and the reporters' links installed.
#include <optional>
#include <string>

#include "measurement/analytics/MSRUploadPeer.h"
#include "measurement/engine/MSRMeasurement.h"
#include "platform/foundation/Value.h"

MSRMeasurementOptions MSRMakeAssembledEngineOptions(const std::string& appID, bool enabled, bool deactivated,
                                                    const std::optional<platform::Value::Array>& safelist,
                                                    MSRUploadPeerHooks hooks = {});

// Lets the facade start the assembled engine with these hooks (tests point the upload at a local server).
void MSRAnalyticsUseAssembledEngine(MSRUploadPeerHooks hooks);

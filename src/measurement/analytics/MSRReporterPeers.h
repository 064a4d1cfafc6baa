#pragma once
// The engine's peers that live in the reporters library: lifetime value, the application's state as the
// screen-view reporter sees it, campaign links and search-ad attribution.
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementLifetimeValue> MSRMakeLifetimeValuePeer();
std::shared_ptr<MSRMeasurementAppState> MSRMakeAppStatePeer();
std::shared_ptr<MSRMeasurementCampaigns> MSRMakeCampaignsPeer();
std::shared_ptr<MSRMeasurementSearchAds> MSRMakeSearchAdsPeer();

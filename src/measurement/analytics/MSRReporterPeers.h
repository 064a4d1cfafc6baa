#pragma once
// The engine's peers that live in the reporters library: lifetime value, the application's state as the
// screen-view reporter sees it, campaign links and search-ad attribution.
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementLifetimeValue> MSRMakeLifetimeValuePeer();
std::shared_ptr<MSRMeasurementAppState> MSRMakeAppStatePeer();
std::shared_ptr<MSRMeasurementCampaigns> MSRMakeCampaignsPeer();
std::shared_ptr<MSRMeasurementSearchAds> MSRMakeSearchAdsPeer();

class MSRMeasurement;
// The link of a user activity (a web page continued in the application); none where the platform has no
// such activities (logged) or the activity carries no link.
std::optional<std::string> MSRDeepLinkFromUserActivity(MSRMeasurement& engine, const std::string& activityType,
                                                       const std::string& webpageURL);

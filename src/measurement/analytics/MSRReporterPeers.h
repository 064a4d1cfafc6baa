#pragma once
// The engine's peers that live in the reporters library: lifetime value, the application's state as the
// screen-view reporter sees it, campaign links, search-ad attribution, and what the launch sets going.
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/MSRMeasurementPeers.h"

std::shared_ptr<MSRMeasurementLifetimeValue> MSRMakeLifetimeValuePeer();
std::shared_ptr<MSRMeasurementAppState> MSRMakeAppStatePeer();
std::shared_ptr<MSRMeasurementCampaigns> MSRMakeCampaignsPeer();
std::shared_ptr<MSRMeasurementSearchAds> MSRMakeSearchAdsPeer();
std::shared_ptr<MSRMeasurementLaunch> MSRMakeLaunchPeer();

// The link of a user activity (a web page continued in the application); none where the platform has no
// such activities (logged) or the activity carries no link.
std::optional<std::string> MSRDeepLinkFromUserActivity(const std::string& activityType, const std::string& webpageURL);

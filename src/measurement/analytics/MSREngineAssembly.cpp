/*
 * Builds the options the facade uses to start the engine. It copies the flags and event safelist,
 * routes the experiments service through the hooks, and connects each peer. One upload peer is
 * shared by the upload scheduler, the reporters' links and the ad-signals peer.
 * MSRAnalyticsUseAssembledEngine installs a factory that keeps the hooks and calls this builder
 * for each start.
 */
#include "measurement/analytics/MSREngineAssembly.h"

#include "measurement/analytics/MSRAdSignalsPeer.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsFacadePeer.h"
#include "measurement/analytics/MSRConditionalPropertiesPeer.h"
#include "measurement/analytics/MSREventEditorPeer.h"
#include "measurement/analytics/MSRExperimentClientAdapter.h"
#include "measurement/analytics/MSRReporterEngineLinksAdapter.h"
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/experiments/MSRETaskManager.h"

MSRMeasurementOptions MSRMakeAssembledEngineOptions(const std::string& appID, bool enabled, bool deactivated,
                                                    const std::optional<platform::Value::Array>& safelist,
                                                    MSRUploadPeerHooks hooks) {
  MSRMeasurementOptions options;
  options.appID = appID;
  options.isAnalyticsCollectionEnabled = enabled;
  options.isAnalyticsCollectionDeactivated = deactivated;
  if (safelist) {
    for (const auto& name : *safelist) {
      // Safelist entries that are not strings are skipped.
      if (const auto* text = name.string()) options.safelistedEvents.insert(*text);
    }
  }
  // The experiments service goes where the hooks send the engine's other requests.
  if (hooks.requestURL) MSRETaskManager::setDefaultServiceOrigin(hooks.requestURL(kMSREDefaultServiceOrigin));
  options.experimentClient = MSRMakeExperimentClientAdapter();

  // Each call makes a new upload peer and installs reporter links built on that same peer, so the
  // links and the options' peers share one upload.
  auto upload = std::make_shared<MSRUploadPeer>(std::move(hooks));
  MSRSetReporterEngineLinks(MSRMakeReporterEngineLinks(upload));
  auto& peers = options.peers;
  peers.facade = MSRMakeAnalyticsFacadePeer();
  peers.uploadScheduler = upload;
  peers.conditionalUserProperties = MSRMakeConditionalPropertiesPeer();
  peers.eventEditor = MSRMakeEventEditorPeer();
  peers.lifetimeValue = MSRMakeLifetimeValuePeer();
  peers.appState = MSRMakeAppStatePeer();
  peers.campaigns = MSRMakeCampaignsPeer();
  peers.searchAds = MSRMakeSearchAdsPeer();
  peers.adSignals = std::make_shared<MSRAdSignalsPeer>(upload);
  return options;
}

void MSRAnalyticsUseAssembledEngine(MSRUploadPeerHooks hooks) {
  MSRAnalytics::setEngineOptionsFactory(
      [hooks = std::move(hooks)](const std::string& appID, bool enabled, bool deactivated,
                                 std::optional<platform::Value::Array> safelist) {
        // The hooks are kept by the factory and copied into each call, because the builder takes
        // them by value.
        return MSRMakeAssembledEngineOptions(appID, enabled, deactivated, safelist, hooks);
      });
}

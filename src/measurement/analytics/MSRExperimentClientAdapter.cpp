/*
 * Adapts the shared experiment manager to the remote configuration's experiment client. Making the
 * adapter routes the experiments monitor into the measurement monitor and installs the identity's
 * diversion-key provider. registerWithDelegate then registers the SDK property with the default
 * flags and makes the remote configuration the client's delegate, through an observer that holds
 * it weakly. Flag reads, snapshot activation, experiment IDs and reset all go straight to the
 * shared manager under the SDK name.
 */
#include "measurement/analytics/MSRExperimentClientAdapter.h"

#include "measurement/core/MSRMonitor.h"
#include "measurement/experiments/MSREManager.h"
#include "measurement/identity/MSRIdentity.h"

namespace {

// The flags the engine reads through the experiments client before its settings, each off by default.
const platform::Value::Dict& defaultFlags() {
  // Built once on the heap and never destroyed. All four flags start at 0.
  static const auto* flags = new platform::Value::Dict{{"efficient_engagement_reporting_enabled", platform::Value(0)},
                                                       {"redundant_engagement_removal_enabled", platform::Value(0)},
                                                       {"network_background_session_enabled", platform::Value(0)},
                                                       {"persistent_config_in_application_support_enabled",
                                                        platform::Value(0)}};
  return *flags;
}

// The remote configuration as the client's delegate; it is held weakly, so a configuration that went away
// answers nothing (and a fetch is not wanted).
class RemoteConfigObserver final : public MSREExperimentObserverDelegate {
 public:
  explicit RemoteConfigObserver(std::weak_ptr<MSRRemoteConfig> config) : config_(std::move(config)) {}
  bool handlesNewSnapshots() const override { return true; }
  void clientDidReceiveNewSnapshot(MSREClient&) override {
    if (auto config = config_.lock()) config->clientDidReceiveNewSnapshot();
  }
  void clientDidReceiveFetchError(MSREClient&, const platform::Error& error) override {
    if (auto config = config_.lock()) config->clientDidReceiveFetchError(error);
  }
  std::optional<bool> shouldFetchExperimentsForClient(MSREClient&) override {
    auto config = config_.lock();
    // The result is never empty: it is true only while the configuration is alive and itself asks
    // for a fetch.
    return config && config->shouldFetchExperimentsForClient();
  }

 private:
  std::weak_ptr<MSRRemoteConfig> config_;
};

class ExperimentClientAdapter final : public MSRRemoteConfigExperimentClient {
 public:
  void registerWithDelegate(std::weak_ptr<MSRRemoteConfig> delegate) override {
    auto property = MSRESDKProperty::initWithName(kMSRExperimentSDKName);
    // If the property or the client cannot be made, nothing is stored. Flag reads still query the
    // manager by SDK name.
    if (!property) return;
    property->setVersion(kMSRLibraryVersion);
    auto client = MSREManager::sharedInstance()->registerSDKProperty(property, defaultFlags());
    if (!client) return;
    auto observer = std::make_shared<RemoteConfigObserver>(std::move(delegate));
    client->setDelegate(observer);
    // The mutex guards only the two stored members, which no other method touches. A second
    // registration replaces both.
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
    observer_ = std::move(observer);
  }
  std::optional<bool> flagValue(std::string_view flagName) override {
    const auto value = MSREManager::sharedInstance()->flagValueForFlagName(std::string(flagName), kMSRExperimentSDKName);
    // An absent or non-numeric flag gives empty, so the caller falls back. A number is read
    // through boolValue.
    if (!value || !value->isNumber()) return std::nullopt;
    return value->boolValue();
  }
  platform::Status activateLatestSnapshot() override {
    const auto activated = MSREManager::sharedInstance()->activateSnapshotOfSDK(kMSRExperimentSDKName);
    // The manager's error is passed back unchanged; anything else reports success.
    if (!activated.ok()) return activated.error();
    return platform::Status::success();
  }
  std::vector<std::int64_t> experimentIDs() override {
    std::vector<std::int64_t> ids;
    // Copies the manager's IDs into a vector of 64-bit integers.
    for (const auto id : MSREManager::sharedInstance()->experimentIDs()) ids.push_back(id);
    return ids;
  }
  // A reset of the measurement data forgets every snapshot and fetch time; the registration stays.
  void reset() override { MSREManager::sharedInstance()->reset(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<MSREClient> client_;
  std::shared_ptr<RemoteConfigObserver> observer_;  // the client holds its delegate weakly
};

}  // namespace

std::shared_ptr<MSRRemoteConfigExperimentClient> MSRMakeExperimentClientAdapter() {
  MSREMonitor::shared().setSink(MSRMeasurementMonitor().storageMonitorLog());
  MSRESDKProperty::setIdentityDiversionKeyProvider([] {
    auto identity = MSRIdentity::sharedInstance();
    // With no identity instance the provider returns an empty string.
    return identity ? identity->diversionKey() : std::string();
  });
  return std::make_shared<ExperimentClientAdapter>();
}

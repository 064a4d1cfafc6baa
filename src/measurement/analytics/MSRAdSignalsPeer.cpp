/*
 * Connects the ad-signal services to the measurement engine lazily. MSRAdSignalsPeer builds the
 * services once, under its mutex, the first time the assembled engine exists. It hands them an
 * AdSignalsEngine adapter plus the engine's scheduler, persisted config and settings, and the
 * upload's network client; until then every call returns empty or does nothing. The adapter holds
 * the engine weakly and forwards network state and scheduling to the upload peer.
 */
#include "measurement/analytics/MSRAdSignalsPeer.h"

#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/analytics/MSRUploadPeer.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/engine/MSRSessionReporter.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/purchases/MSRAdSignals.h"
#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRError.h"

namespace {

// What the services ask of the engine; every call arrives on the worker queue.
class AdSignalsEngine final : public MSRAdSignalsEngine {
 public:
  // The engine is held weakly so the adapter does not keep it alive; every method locks it and
  // answers with a fixed value once it is gone.
  AdSignalsEngine(std::weak_ptr<MSRMeasurement> engine, std::shared_ptr<MSRUploadPeer> upload)
      : engine_(std::move(engine)), upload_(std::move(upload)) {}

  bool isEnabled() override {
    const auto engine = engine_.lock();
    return engine && engine->isEnabled();
  }
  bool isSessionExpired() override {
    const auto engine = engine_.lock();
    const auto reporter = engine ? engine->sessionReporter() : nullptr;
    // No engine or no session reporter counts as an expired session.
    return !reporter || reporter->isSessionExpired();
  }
  platform::Result<std::optional<MSRDatabaseUserAttribute>> userAttributeWithName(const std::string& name) override {
    const auto engine = engine_.lock();
    if (!engine || !engine->database()) {
      return msr_errorWithCode(MSRErrorCodeWrongState, "Measurement database is not open");
    }
    return engine->database()->userAttributeWithName(name);
  }
  // These writes are dropped silently without an engine.
  void setUserAttributeOnWorkerQueue(const MSRUserAttribute& attribute) override {
    if (const auto engine = engine_.lock()) engine->setUserAttributeOnWorkerQueue(attribute);
  }
  void removeUserAttributeOnWorkerQueue(const std::string& name) override {
    if (const auto engine = engine_.lock()) engine->removeUserAttributeOnWorkerQueue(name);
  }
  void writeEventOnWorkerQueue(MSREvent event) override {
    if (const auto engine = engine_.lock()) engine->writeEventOnWorkerQueue(std::move(event));
  }
  std::string appID() override {
    const auto engine = engine_.lock();
    if (!engine) return {};
    // The identity's app ID wins; the engine's own is used only when there is no identity. An
    // empty string means no engine.
    return engine->identity() ? engine->identity()->appID() : engine->appID();
  }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value) override {
    const auto engine = engine_.lock();
    if (engine && engine->identity()) engine->identity()->setShouldSetLastAdvertisingIDResetUserProperty(value);
  }
  bool isNetworkReadyForRequest() override { return upload_->isNetworkReadyForRequest(); }
  // A set-membership query in flight holds uploads back, as an upload in flight holds the query back.
  void setNetworkRequestPending(bool pending) override { upload_->setNetworkRequestPending(pending); }
  // Requests always run in the foreground session: there is no background transfer service here.
  bool shouldUseBackgroundSession() override { return false; }
  void updateSchedule() override { upload_->updateSchedule(); }

 private:
  std::weak_ptr<MSRMeasurement> engine_;
  std::shared_ptr<MSRUploadPeer> upload_;
};

}  // namespace

MSRAdSignalsPeer::MSRAdSignalsPeer(std::shared_ptr<MSRUploadPeer> upload) : upload_(std::move(upload)) {}

std::shared_ptr<MSRAdSignals> MSRAdSignalsPeer::adSignals() {
  std::lock_guard lock(mutex_);
  // Once made, the services are returned for good; a call before the engine exists returns empty
  // and the next call tries again.
  if (adSignals_) return adSignals_;
  const auto engine = MSRAssembledEngine();
  if (!engine) return nullptr;
  // The adapter is kept in the peer as well as handed to the services.
  engineLink_ = std::make_shared<AdSignalsEngine>(engine, upload_);
  MSRAdSignalsParts parts;
  parts.engine = engineLink_;
  // The engine lives as long as the process; the scheduler is shared under its ownership.
  parts.scheduler = std::shared_ptr<MSRScheduler>(engine, &engine->scheduler());
  parts.network = upload_->network();
  parts.persistedConfig = engine->persistedConfig();
  std::weak_ptr<MSRMeasurement> weak = engine;
  parts.settings = [weak]() -> MSRRemoteConfigSettings& {
    if (const auto current = weak.lock()) return current->settings();
    // After the engine is gone the services read the default remote-config settings.
    return MSRRemoteConfig::defaultInstance()->settings();
  };
  adSignals_ = MSRAdSignals::make(std::move(parts));
  return adSignals_;
}

void MSRAdSignalsPeer::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  // Each of these forwarders does nothing while the services cannot be made.
  if (const auto services = adSignals()) services->maybeDeleteExpiredPSMValueOnWorkerQueue();
}

void MSRAdSignalsPeer::resetPSMCounts() {
  if (const auto services = adSignals()) services->resetPSMCounts();
}

void MSRAdSignalsPeer::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  if (const auto services = adSignals()) services->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
}

std::shared_ptr<MSRAdSignals> MSRAssembledAdSignals() {
  const auto engine = MSRAssembledEngine();
  if (!engine) return nullptr;
  // Empty if the engine's ad-signals peer is missing or of another type.
  const auto peer = std::dynamic_pointer_cast<MSRAdSignalsPeer>(engine->peers().adSignals);
  return peer ? peer->adSignals() : nullptr;
}

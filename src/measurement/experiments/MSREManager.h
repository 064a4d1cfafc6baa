#pragma once
// The process-wide entry of the experiments client. An SDK registers once with its description and
// default flags and gets an MSREClient, through which it reads flags (activated snapshot, then launched
// snapshot, then its default), activates the newest fetched snapshot when it chooses, and hears of new
// snapshots and fetch errors through its delegate. Snapshot state changes run on the serial queue
// "MSREExperimentSerialQueue"; reads run on it synchronously (inline when already on it). The snapshots
// earlier runs stored are copied in by the task manager's start, which that queue waits for.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/MSREMonitor.h"
#include "measurement/experiments/MSRESDKProperty.h"
#include "measurement/experiments/MSRESnapshot.h"
#include "measurement/experiments/MSRETaskManager.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

class MSREClient;
class MSREManager;

// An SDK's observer. Every method is optional: the defaults say "not handled".
class MSREExperimentObserverDelegate {
 public:
  virtual ~MSREExperimentObserverDelegate() = default;
  // Whether clientDidReceiveNewSnapshot is handled: a new snapshot then waits for activateLatestSnapshot.
  virtual bool handlesNewSnapshots() const { return false; }
  virtual void clientDidReceiveNewSnapshot(MSREClient& client) { (void)client; }
  virtual void clientDidReceiveFetchError(MSREClient& client, const platform::Error& error) {
    (void)client;
    (void)error;
  }
  // None: not handled, which counts as yes.
  virtual std::optional<bool> shouldFetchExperimentsForClient(MSREClient& client) {
    (void)client;
    return std::nullopt;
  }
  // Where new-snapshot notices arrive; none: the main queue.
  virtual std::optional<platform::dispatch::Queue> queue() { return std::nullopt; }
};

class MSREClient : public std::enable_shared_from_this<MSREClient> {
 public:
  // None (logged) without a property.
  static std::shared_ptr<MSREClient> initWithSDKProperty(const std::shared_ptr<MSRESDKProperty>& property,
                                                         const MSREFlagList& defaultFlags,
                                                         const std::weak_ptr<MSREManager>& manager);

  // The flag's value from the activated snapshot, the launched snapshot or the registered default; none
  // for a flag without a registered default.
  std::optional<platform::Value> objectForKeyedSubscript(const std::string& flagName) const;
  std::optional<platform::Value> valueForFlag(const std::string& flagName) const;
  // False when there is nothing to activate; an error for a client that lost its name.
  platform::Result<bool> activateLatestSnapshot();
  bool hasStaleSnapshot() const;
  void resetToDefaults();

  std::string SDKName() const { return property_->name(); }
  const std::shared_ptr<MSRESDKProperty>& SDKProperty() const { return property_; }
  const MSREFlagList& defaultFlags() const { return defaultFlags_; }
  std::shared_ptr<MSREExperimentObserverDelegate> delegate() const;
  void setDelegate(std::weak_ptr<MSREExperimentObserverDelegate> delegate);

  MSREClient(std::shared_ptr<MSRESDKProperty> property, MSREFlagList defaultFlags, std::weak_ptr<MSREManager> manager);

 private:
  std::shared_ptr<MSRESDKProperty> property_;
  MSREFlagList defaultFlags_;
  std::weak_ptr<MSREManager> manager_;
  mutable std::mutex mutex_;
  std::weak_ptr<MSREExperimentObserverDelegate> delegate_;
};

class MSREManager : public MSRETaskManagerDelegate, public std::enable_shared_from_this<MSREManager> {
 public:
  // Made once: a manager over the production task manager, which is started.
  static std::shared_ptr<MSREManager> sharedInstance();
  static MSREMonitor& monitor();
  static std::int64_t version() { return kMSREClientVersion; }

  // Becomes the task manager's delegate. The request builder learns each registered SDK.
  static std::shared_ptr<MSREManager> initWithTaskManager(
      const std::shared_ptr<MSRETaskManager>& taskManager,
      std::shared_ptr<MSREExperimentRequestBuilder> requestBuilder = MSREExperimentRequestBuilder::sharedInstance());

  // Starts the task manager. Until it reports the snapshots earlier runs stored, the serial queue runs
  // nothing, so that no registration, activation or read answers without them.
  void startTaskManager();

  std::shared_ptr<MSREClient> registerSDKProperty(const std::shared_ptr<MSRESDKProperty>& property,
                                                  const platform::Value::Dict& defaultFlags);
  std::shared_ptr<MSREClient> clientForSDKName(const std::string& SDKName);
  std::optional<platform::Value> flagValueForFlagName(const std::string& flagName, const std::string& SDKName);
  platform::Result<bool> activateSnapshotOfSDK(const std::string& SDKName);
  // -1 not registered, -2 no activated snapshot, 1 stale (more than 3 days from now), 0 current.
  int activatedSnapshotStatusOfSDKName(const std::string& SDKName);
  void resetToDefaultsOfSDKName(const std::string& SDKName);
  // The identifiers of the activated experiments of every SDK without a diversion key of its own, sorted.
  std::vector<std::int32_t> experimentIDs();
  void reset();
  void clearAndDelete();

  // MSRETaskManagerDelegate
  std::optional<bool> taskManagerShouldFetchExperiments(MSRETaskManager& taskManager) override;
  void taskManagerDidStart(MSRETaskManager& taskManager, const std::optional<MSRESnapshotList>& activated,
                           const std::optional<MSRESnapshotList>& pending,
                           const std::optional<MSRESnapshotList>& launched) override;
  void taskManagerDidFinishFetching(MSRETaskManager& taskManager, const std::optional<MSRESnapshotList>& snapshots,
                                    const std::optional<MSREFetchErrors>& errors) override;
  void taskManagerDidUpsertPendingSnapshots(MSRETaskManager& taskManager, const MSRESnapshotList& snapshots) override;

  const platform::dispatch::Queue& queue() const { return queue_; }

  MSREManager(std::shared_ptr<MSRETaskManager> taskManager, std::shared_ptr<MSREExperimentRequestBuilder> builder);

 private:
  struct Registration {
    std::shared_ptr<MSREClient> client;
    std::map<std::string, std::shared_ptr<MSRPBFlag>> defaultFlags;
  };
  using SnapshotMap = std::map<std::string, std::shared_ptr<MSRESnapshot>>;

  void dispatchAsyncOnSerialQueue(std::function<void(MSREManager&)> block);
  void dispatchSyncOnSerialQueue(const std::function<void()>& block);
  std::shared_ptr<MSREClient> registeredClient(const std::string& SDKName) const;

  std::shared_ptr<MSRETaskManager> taskManager_;
  std::shared_ptr<MSREExperimentRequestBuilder> requestBuilder_;
  platform::dispatch::Queue queue_;
  mutable std::mutex mutex_;  // guards the members below, which the task manager's queue reads too
  SnapshotMap activatedSnapshotsBySDKName_;
  SnapshotMap pendingSnapshotsBySDKName_;
  SnapshotMap launchedSnapshotsBySDKName_;
  std::map<std::string, Registration> registrationsBySDKName_;
  int startsAwaited_ = 0;  // starts whose report the serial queue waits for
  bool declinedForWantOfClient_ = false;  // the last fetch decision was "no" because no SDK had registered
};

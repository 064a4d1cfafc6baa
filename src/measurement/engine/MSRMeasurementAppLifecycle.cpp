// The engine's ties to the application's life: what its launch sets going, the configuration refresh when
// the application comes to the front, saving state and sending data when it leaves it, the network client's
// log lines, the duplicate filter for store purchases, and the accessors whose state lives in the upload.
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/purchases/MSRPurchaseTransactionFilter.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/runtime/Runtime.h"

namespace notifications = platform::notifications;

// ---- application notifications ----------------------------------------------------------------------------

namespace {

// Holds the launch handed over at registration and the one observer token; the mutex guards both
// because registration and the launch notification can arrive on different threads.
struct LaunchState {
  std::mutex mutex;
  std::shared_ptr<MSRMeasurementLaunch> launch;
  notifications::ObserverToken observer;
};

LaunchState& launchState() {
  // Allocated once and never deleted, so the state stays valid for a notification posted while
  // statics are being destroyed.
  static auto* state = new LaunchState;
  return *state;
}

}  // namespace

// A later call replaces the stored launch but keeps the first observer, so the handler always uses
// the most recent launch.
void MSRMeasurement::subscribeForAppDidFinishLaunchingNotifications(std::shared_ptr<MSRMeasurementLaunch> launch) {
  auto& state = launchState();
  std::lock_guard lock(state.mutex);
  state.launch = std::move(launch);
  // Only one observer per process; a second one would handle the same launch twice.
  if (state.observer) return;
  // Subscribes on the default centre, not the engine's own centre, because this runs before any
  // engine need exist.
  state.observer = notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(kMSRMeasurementAppDidFinishLaunchingNotification), nullptr,
      [](const notifications::Notification& notification) { handleAppDidFinishLaunching(notification); });
}

// The launch is copied under the lock and used outside it, so launch code that registers again
// does not block on the non-recursive mutex.
void MSRMeasurement::handleAppDidFinishLaunching(const notifications::Notification& notification) {
  std::shared_ptr<MSRMeasurementLaunch> launch;
  {
    auto& state = launchState();
    std::lock_guard lock(state.mutex);
    launch = state.launch;
  }
  // No launch registered: the notification is ignored.
  if (!launch) return;
  launch->makeScreenViewReporter();
  // Empty user info is the platform's "none".
  if (!notification.userInfo.empty()) launch->handleStoredURLAfterAppLaunch(notification.userInfo);
}

void MSRMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  // Start-up may run again after the engine was switched off and on; one subscription is enough.
  if (!lifecycleObservers_.empty()) return;
  // The observers capture only a weak pointer, so they keep no engine alive and do nothing once it
  // is gone.
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // These use the engine's notificationCenter_, which may be an injected centre rather than the
  // default one.
  lifecycleObservers_.push_back(notificationCenter_->addObserver(
      std::string(kMSRMeasurementAppDidBecomeActiveNotification), nullptr, [weak](const notifications::Notification&) {
        if (auto engine = weak.lock()) engine->handleAppDidBecomeActiveEvent();
      }));
  lifecycleObservers_.push_back(notificationCenter_->addObserver(
      std::string(kMSRMeasurementAppWillResignActiveNotification), nullptr,
      [weak](const notifications::Notification&) {
        if (auto engine = weak.lock()) engine->handleAppWillResignActiveEvent();
      }));
}

void MSRMeasurement::handleAppDidBecomeActiveEvent() {
  // The refresh is decided on the posting thread and is skipped entirely when blocklistInternal is
  // false.
  if (!settings().blocklistInternal()) return;
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:3744", [weak] {
    auto engine = weak.lock();
    if (!engine) return;
    auto config = engine->publishedRemoteConfig();
    if (!config) return;  // not started: the start-up fetches what it needs
    const double age = platform::clock::wallTime() - config->lastRemoteConfigUpdateTimestamp();
    // Wall time is used, and the absolute value means a clock set back by a week or more also
    // triggers a fetch; for example, a last update 700000 s ago gives 700000 ≥ 604800 and fetches,
    // while one 86400 s ago returns.
    if (std::abs(age) < kMSRRemoteConfigRefreshOnActivationInterval) return;
    auto& upload = engine->peers_.uploadScheduler;
    // A missing upload peer or an unready network only logs 23143; nothing retries until the next
    // activation.
    if (upload && upload->isNetworkReadyForRequest()) {
      upload->fetchRemoteConfig();
    } else {
      engine->monitor_->logWithLevel(8, 23143, "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void MSRMeasurement::handleAppWillResignActiveEvent() {
  // Flushed synchronously on the posting thread, before the application leaves the front, rather
  // than on the worker queue.
  persistedConfig_->synchronizeToDisk();
  monitor_->logWithLevel(8, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  auto scheduleUpload = [weak] {
    auto engine = weak.lock();
    if (!engine) return;
    // The upload takes two hops (the facade's queue when there is a facade, then the worker
    // queue), and each hop locks the weak pointer again, so a destroyed engine stops the chain.
    engine->scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:3788", [weak] {
      auto engine = weak.lock();
      if (engine && engine->peers_.uploadScheduler) engine->peers_.uploadScheduler->uploadData();
    });
  };
  if (peers_.facade) {
    peers_.facade->queueOperation(std::move(scheduleUpload));
  } else {
    scheduleUpload();
  }
}

// Nothing subscribes to it here: activation already covers the return to the foreground.
void MSRMeasurement::handleAppWillEnterForegroundNotification() { terminateBackgroundTask(); }

// Only flushes the persisted configuration; no upload is started here.
void MSRMeasurement::terminateBackgroundTask() { persistedConfig_->synchronizeToDisk(); }

bool MSRMeasurement::isDazozovaRemoteConfigSDKPresent() {
  // Presence is a runtime class lookup by name, so it is true only when that library is linked
  // into the process.
  return platform::runtime::lookUpClass(kMSRRemoteConfigSDKClassName) != nullptr;
}

// ---- the network client's log lines -------------------------------------------------------------------------

std::int64_t MSRMeasurement::monitorLevelForNetworkLevel(std::int64_t level) {
  // 3→1, 5→3, 4 stays 4, and 6 and 7 are unchanged; any other level, for example 1 or 8, becomes
  // 3.
  switch (level) {
    case 3: return 1;
    case 4: return 4;
    case 5: return 3;
    case 6: return 6;
    case 7: return 7;
    default: return 3;
  }
}

void MSRMeasurement::DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                                             const std::vector<DUUNetworkLogContext>& contexts) {
  std::vector<MSRMonitorContext> monitorContexts;
  monitorContexts.reserve(contexts.size());
  // Each context is converted one for one in the same order; the code and the message are passed
  // through unchanged.
  for (const auto& context : contexts) monitorContexts.emplace_back(context);
  monitor_->logWithLevel(monitorLevelForNetworkLevel(level), messageCode, message, std::move(monitorContexts));
}

// ---- purchases ------------------------------------------------------------------------------------------------

void MSRMeasurement::filterPurchaseTransactions(std::vector<MSRStoreTransaction> transactions,
                                                PurchaseTransactionsCallback callback) {
  // An empty callback means nothing is scheduled and the transactions are dropped.
  if (!callback) return;
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "MSRMeasurement:3610", [weak, transactions = std::move(transactions), callback = std::move(callback)]() mutable {
        auto engine = weak.lock();
        if (!engine) return;
        std::vector<MSRStoreTransaction> kept;
        if (engine->database_) {
          // With a database, the duplicate check against earlier reports is done by the filter.
          kept = MSRFilterPurchaseTransactions(*engine->database_, transactions, engine->monitor_);
        } else {
          // Before the database exists nothing can be checked for duplicates; purchases still count.
          for (auto& transaction : transactions) {
            // Only the purchased state is kept here; every other state is dropped.
            if (transaction.transactionState == kMSRStoreTransactionStatePurchased) kept.push_back(std::move(transaction));
          }
        }
        // The result is posted to the global default queue, so the callback never runs on the
        // worker queue; it runs only if the engine was still alive when the block ran.
        platform::dispatch::Queue::global(platform::dispatch::QoS::Default)
            .async([callback = std::move(callback), kept = std::move(kept)]() mutable { callback(std::move(kept)); });
      });
}

// ---- state kept by the upload ------------------------------------------------------------------------------------

bool MSRMeasurement::isNetworkRequestPending() const {
  // False when there is no upload peer.
  return peers_.uploadScheduler && peers_.uploadScheduler->isNetworkRequestPending();
}

void MSRMeasurement::setIsNetworkRequestPending(bool pending) {
  // Without an upload peer, this setter and the next one do nothing.
  if (peers_.uploadScheduler) peers_.uploadScheduler->setNetworkRequestPending(pending);
}

void MSRMeasurement::setSuspendedUploadTimestamp(double secondsSinceBoot) {
  if (peers_.uploadScheduler) peers_.uploadScheduler->setSuspendedUploadTimestamp(secondsSinceBoot);
}

std::shared_ptr<MSRMeasurementDelegate> MSRMeasurement::measurementDelegate() const {
  std::lock_guard lock(measurementDelegateLock_);
  // Returns an empty pointer once the delegate is destroyed; the lock also makes replacing the
  // delegate safe against concurrent reads.
  return measurementDelegate_.lock();
}

void MSRMeasurement::setMeasurementDelegate(std::weak_ptr<MSRMeasurementDelegate> delegate) {
  std::lock_guard lock(measurementDelegateLock_);
  measurementDelegate_ = std::move(delegate);
}

/*
 * Implements the SDK-facing client and the manager that holds each SDK's registration and its
 * activated, pending and launched snapshots. Clients keep only a weak link to the manager and
 * forward every call to it by SDK name. State changes and reads all pass through one serial queue:
 * reads wait on it, or run inline when the thread is already inside one of its blocks. That queue
 * stays suspended until the task manager reports the snapshots stored earlier. A mutex also guards
 * the maps, because the task manager's callbacks reach them from its own queue; the manager stores
 * what those callbacks report and notifies each SDK's delegate.
 */
#include "measurement/experiments/MSREManager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "measurement/experiments/MSREMonitor.h"
#include "measurement/messages/MSRPBFlag.h"
#include "measurement/storage/MSRError.h"
#include "platform/clock/Clock.h"

using platform::Value;
using platform::dispatch::Queue;

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

void logLine(int level, std::int64_t code, std::string message, std::vector<std::string> contexts = {}) {
  MSREMonitor::shared().logWithLevel(level, code, std::move(message), std::move(contexts));
}

std::string describe(const std::optional<Value>& value) { return value ? value->description() : "(null)"; }

// Renders a snapshot as its SDK name followed by its experiment identifiers, so an SDK "a" with
// experiments 4 and 9 gives "a: 4 9".
std::string describe(const std::shared_ptr<MSRESnapshot>& snapshot) {
  if (!snapshot) return "(null)";
  std::string text = snapshot->SDKName() + ":";
  for (const auto& experiment : snapshot->experiments()) text += " " + std::to_string(experiment->experimentID());
  return text;
}

// The manager whose serial queue runs the current block on this thread, so reads from inside it run
// inline instead of waiting for themselves.
thread_local const MSREManager* tlsManagerOnQueue = nullptr;

// Marks the thread as running inside a manager's block for the marker's lifetime and restores the
// previous mark on exit, so nested markers for different managers unwind correctly.
class QueueMarker {
 public:
  explicit QueueMarker(const MSREManager* manager) : previous_(tlsManagerOnQueue) { tlsManagerOnQueue = manager; }
  ~QueueMarker() { tlsManagerOnQueue = previous_; }

 private:
  const MSREManager* previous_;
};

}  // namespace

// ---- MSREClient -------------------------------------------------------------------------------------

MSREClient::MSREClient(std::shared_ptr<MSRESDKProperty> property, MSREFlagList defaultFlags,
                       std::weak_ptr<MSREManager> manager)
    : property_(std::move(property)), defaultFlags_(std::move(defaultFlags)), manager_(std::move(manager)) {}

// Refuses a null property up front, since SDKName() dereferences it on every later call.
std::shared_ptr<MSREClient> MSREClient::initWithSDKProperty(const std::shared_ptr<MSRESDKProperty>& property,
                                                            const MSREFlagList& defaultFlags,
                                                            const std::weak_ptr<MSREManager>& manager) {
  if (!property) {
    logLine(0, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  return std::make_shared<MSREClient>(property, defaultFlags, manager);
}

// Empty once the manager is gone, because the client holds it only weakly and never keeps it
// alive; an empty flag name is not checked here but is rejected by the manager.
std::optional<Value> MSREClient::objectForKeyedSubscript(const std::string& flagName) const {
  auto manager = manager_.lock();
  return manager ? manager->flagValueForFlagName(flagName, SDKName()) : std::nullopt;
}

std::optional<Value> MSREClient::valueForFlag(const std::string& flagName) const {
  if (flagName.empty()) {
    logLine(0, 830002, "Cannot get value for empty flag name");
    return std::nullopt;
  }
  return objectForKeyedSubscript(flagName);
}

platform::Result<bool> MSREClient::activateLatestSnapshot() {
  auto manager = manager_.lock();
  return manager ? manager->activateSnapshotOfSDK(SDKName()) : platform::Result<bool>(false);
}

// Only status 1 counts: an unregistered SDK (-1), no activated snapshot (-2) or a missing manager
// all give false.
bool MSREClient::hasStaleSnapshot() const {
  auto manager = manager_.lock();
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == 1;
}

void MSREClient::resetToDefaults() {
  if (auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

// Locked because the delegate may be set on one thread while the serial queue reads it on another;
// empty once the delegate object is destroyed.
std::shared_ptr<MSREExperimentObserverDelegate> MSREClient::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void MSREClient::setDelegate(std::weak_ptr<MSREExperimentObserverDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// ---- MSREManager: life ------------------------------------------------------------------------------

std::shared_ptr<MSREManager> MSREManager::sharedInstance() {
  // Heap-allocated and never freed, so the shared manager survives static destruction; the lambda
  // runs once and starts the task manager before any caller receives the manager.
  static auto* shared = new std::shared_ptr<MSREManager>([] {
    auto manager = initWithTaskManager(MSRETaskManager::init());
    manager->startTaskManager();
    return manager;
  }());
  return *shared;
}

MSREMonitor& MSREManager::monitor() { return MSREMonitor::shared(); }

MSREManager::MSREManager(std::shared_ptr<MSRETaskManager> taskManager,
                         std::shared_ptr<MSREExperimentRequestBuilder> builder)
    : taskManager_(std::move(taskManager)),
      requestBuilder_(std::move(builder)),
      queue_(Queue::serial("MSREExperimentSerialQueue", platform::dispatch::QoS::Background)) {}

// The delegate link needs the shared pointer, so it is set after construction; every task-manager
// call in this class checks for null, so a null task manager just disables them.
std::shared_ptr<MSREManager> MSREManager::initWithTaskManager(const std::shared_ptr<MSRETaskManager>& taskManager,
                                                              std::shared_ptr<MSREExperimentRequestBuilder> builder) {
  auto manager = std::make_shared<MSREManager>(taskManager, std::move(builder));
  if (taskManager) taskManager->setDelegate(manager);
  return manager;
}

void MSREManager::startTaskManager() {
  if (!taskManager_) return;
  // The serial queue answers about snapshots, so it waits for the ones stored by earlier runs: until the
  // start has reported, registrations, activations and reads queue up behind it (the first activation
  // comes microseconds after the first registration, long before a database is open).
  {
    // Counted before suspending and before starting, so even an immediate report finds a start to
    // match and resumes the queue.
    std::lock_guard lock(mutex_);
    ++startsAwaited_;
  }
  queue_.suspend();
  taskManager_->startTaskManager();
}

void MSREManager::dispatchAsyncOnSerialQueue(std::function<void(MSREManager&)> block) {
  // Queued work holds the manager weakly, so it never keeps a released manager alive and is
  // dropped if the manager is gone when it runs.
  std::weak_ptr<MSREManager> weak = weak_from_this();
  queue_.async([weak, block = std::move(block)] {
    auto self = weak.lock();
    if (!self) return;
    QueueMarker marker(self.get());
    try {
      block(*self);
    } catch (const std::exception& exception) {
      logLine(1, 800017, "Exception on async Experimentation serial queue", {exception.what()});
    } catch (...) {
      logLine(1, 800017, "Exception on async Experimentation serial queue");
    }
  });
}

// An exception in the block is logged and swallowed, so callers get whatever values their captured
// results started with.
void MSREManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
  auto run = [&] {
    QueueMarker marker(this);
    try {
      block();
    } catch (const std::exception& exception) {
      logLine(1, 800018, "Exception on sync Experimentation serial queue", {exception.what()});
    } catch (...) {
      logLine(1, 800018, "Exception on sync Experimentation serial queue");
    }
  };
  // Running inline avoids waiting on the queue from inside itself, as when a delegate called on
  // the queue (a fetch error, say) reads a flag from there.
  if (tlsManagerOnQueue == this) {
    run();
  } else {
    queue_.sync(run);
  }
}

std::shared_ptr<MSREClient> MSREManager::registeredClient(const std::string& SDKName) const {
  std::lock_guard lock(mutex_);
  auto found = registrationsBySDKName_.find(SDKName);
  return found == registrationsBySDKName_.end() ? nullptr : found->second.client;
}

// ---- registration and reads -------------------------------------------------------------------------

std::shared_ptr<MSREClient> MSREManager::registerSDKProperty(const std::shared_ptr<MSRESDKProperty>& property,
                                                             const Value::Dict& defaultFlags) {
  if (!property) {
    logLine(0, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string SDKName = property->name();
  if (SDKName.empty()) {
    logLine(0, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  // Defaults are checked and converted before anything is queued, so one invalid pair fails the
  // whole registration and nothing is stored.
  MSREFlagList flags;
  std::map<std::string, std::shared_ptr<MSRPBFlag>> flagsByName;
  for (const auto& [name, value] : defaultFlags) {
    Value nameValue(name);
    auto flag = MSRPBFlagCreate(&nameValue, &value, [](int level, std::int64_t code, const std::string& text,
                                                      const std::string& context) {
      logLine(level, code, text, {context});
    });
    if (!flag) {
      logLine(0, 800002, "Cannot register experiment client invalid flags. Flag name, value", {name, value.description()});
      return nullptr;
    }
    flags.push_back(flag);
    flagsByName[name] = flag;
  }
  auto client = MSREClient::initWithSDKProperty(property, flags, weak_from_this());
  if (!client) {
    logLine(1, 800004, "Cannot register client. SDK name", {SDKName});
    return nullptr;
  }
  // The registration is only queued, yet the client is usable at once: reads pass through the same
  // serial queue and so run after this block.
  dispatchAsyncOnSerialQueue([client, flagsByName, property, SDKName](MSREManager& self) {
    bool declinedForWantOfClient = false;
    {
      std::lock_guard lock(self.mutex_);
      // A repeated registration replaces the earlier client and defaults; the earlier client still
      // resolves by name, so it reads the new defaults.
      if (self.registrationsBySDKName_.count(SDKName) != 0) {
        logLine(3, 800003, "Registered an SDK that has already registered. Default flags will be overwritten. SDK name",
                {SDKName});
      }
      self.registrationsBySDKName_[SDKName] = Registration{client, flagsByName};
      // Read and cleared under the lock so only one registration asks for the re-decision, which
      // runs after mutex_ is released.
      declinedForWantOfClient = std::exchange(self.declinedForWantOfClient_, false);
    }
    if (self.requestBuilder_) self.requestBuilder_->addSDKProperty(property);
    logLine(8, 800005, "Registered client", {SDKName});
    if (declinedForWantOfClient && self.taskManager_) self.taskManager_->decideArmedFetchAgain();
  });
  return client;
}

std::shared_ptr<MSREClient> MSREManager::clientForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  std::shared_ptr<MSREClient> client;
  dispatchSyncOnSerialQueue([&] { client = registeredClient(SDKName); });
  return client;
}

std::optional<Value> MSREManager::flagValueForFlagName(const std::string& flagName, const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800010, "Cannot retrieve flag value for empty SDK name");
    return std::nullopt;
  }
  if (flagName.empty()) {
    logLine(0, 800011, "Cannot retrieve flag value for empty flag name");
    return std::nullopt;
  }
  std::optional<Value> answer;
  // Shared pointers are copied under the lock and resolved after it, so logging and flag lookups
  // run without mutex_ held.
  dispatchSyncOnSerialQueue([&] {
    std::shared_ptr<MSRPBFlag> defaultFlag;
    std::shared_ptr<MSRESnapshot> activated, launched;
    {
      std::lock_guard lock(mutex_);
      auto registration = registrationsBySDKName_.find(SDKName);
      // An unknown SDK or a flag without a registered default leaves the answer empty even when a
      // snapshot carries that flag.
      if (registration == registrationsBySDKName_.end()) {
        logLine(3, 800012, "SDK is not registered yet", {SDKName});
        return;
      }
      auto found = registration->second.defaultFlags.find(flagName);
      if (found == registration->second.defaultFlags.end()) {
        logLine(3, 800014, "Cannot get flag for unregistered flag. SDK name, flag name", {SDKName, flagName});
        return;
      }
      defaultFlag = found->second;
      if (auto a = activatedSnapshotsBySDKName_.find(SDKName); a != activatedSnapshotsBySDKName_.end()) activated = a->second;
      if (auto l = launchedSnapshotsBySDKName_.find(SDKName); l != launchedSnapshotsBySDKName_.end()) launched = l->second;
    }
    logLine(8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot",
            {SDKName, flagName, describe(activated)});
    // A snapshot that yields no value for the flag passes to the next source, so a flag present
    // only in the launched snapshot returns its launched value even while an activated snapshot
    // exists.
    if (activated) {
      if (auto value = MSRPBFlagGetValue(activated->flagByName(flagName))) {
        answer = value;
        return;
      }
    }
    logLine(8, 800016, "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag",
            {SDKName, flagName, describe(launched)});
    if (launched) {
      if (auto value = MSRPBFlagGetValue(launched->flagByName(flagName))) {
        answer = value;
        return;
      }
    }
    answer = MSRPBFlagGetValue(defaultFlag);
    logLine(8, 800019, "Cannot find launched flag. Returned the default flag value. SDK name, flag name, default flag",
            {SDKName, flagName, describe(answer)});
  });
  return answer;
}

// ---- activation, status, reset ----------------------------------------------------------------------

platform::Result<bool> MSREManager::activateSnapshotOfSDK(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
    return msr_errorWithCode(MSRErrorCodeBadArgument, "SDK name cannot be empty");
  }
  bool activatedOne = false;
  // The pending snapshot is removed under the lock, so of two activations in a row only the first
  // finds it; the second returns false.
  dispatchSyncOnSerialQueue([&] {
    std::shared_ptr<MSRESnapshot> pending;
    {
      std::lock_guard lock(mutex_);
      auto found = pendingSnapshotsBySDKName_.find(SDKName);
      if (found != pendingSnapshotsBySDKName_.end()) {
        pending = found->second;
        pendingSnapshotsBySDKName_.erase(found);
      }
    }
    if (!pending) {
      logLine(3, 800023, "No pending snapshot to activate. SDK name", {SDKName});
      return;
    }
    const double now = platform::clock::wallTime();
    // A fresh activated snapshot replaces the previous one entirely and carries the same time that
    // is passed to the task manager.
    auto activated = MSRESnapshot::initWithSDKName(SDKName, {});
    activated->setTimestamp(now);
    std::shared_ptr<MSRESnapshot> launched;
    // Experiment 0 becomes the launched snapshot on its own; every other experiment's flags merge
    // into the activated one under its ID. With experiments 0, 7 and 9, launched holds 0 and
    // activated holds the flags of 7 and 9; without an experiment 0 the old launched snapshot
    // stays.
    for (const auto& experiment : pending->experiments()) {
      if (experiment->experimentID() == 0) {
        launched = MSRESnapshot::initWithSDKName(SDKName, {experiment});
      } else {
        activated->addFlags(experiment->flags(), experiment->experimentID());
      }
    }
    {
      std::lock_guard lock(mutex_);
      activatedSnapshotsBySDKName_[SDKName] = activated;
      if (launched) launchedSnapshotsBySDKName_[SDKName] = launched;
    }
    if (taskManager_) taskManager_->activatePendingSnapshot(pending, now);
    logLine(8, 800028, "Successfully activated a snapshot of SDK", {SDKName});
    activatedOne = true;
  });
  return activatedOne;
}

int MSREManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800024, "Cannot check activated snapshot for empty SDK Name");
    return -1;
  }
  int status = -1;
  dispatchSyncOnSerialQueue([&] {
    std::lock_guard lock(mutex_);
    if (registrationsBySDKName_.count(SDKName) == 0) return;
    auto found = activatedSnapshotsBySDKName_.find(SDKName);
    // A timestamp at or below machine epsilon counts as never activated and gives -2.
    if (found == activatedSnapshotsBySDKName_.end() || found->second->timestamp() <= kEpsilon) {
      status = -2;
      return;
    }
    // The absolute difference makes a future timestamp as stale as a past one: with stored time T,
    // any now farther than kMSREStaleSnapshotInterval from T in either direction gives 1.
    status = std::fabs(found->second->timestamp() - platform::clock::wallTime()) > kMSREStaleSnapshotInterval ? 1 : 0;
  });
  return status;
}

void MSREManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  // Only the activated snapshot is dropped; launched and pending stay, so later reads fall back to
  // the launched value before the default. Without an activated snapshot the task manager is not
  // told.
  dispatchSyncOnSerialQueue([&] {
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      removed = activatedSnapshotsBySDKName_.erase(SDKName) != 0;
    }
    if (!removed) {
      logLine(0, 800026, "Cannot reset to defaults for unregistered SDK name", {SDKName});
      return;
    }
    if (taskManager_) taskManager_->resetToDefaultsForSDKName(SDKName);
    logLine(8, 800027, "Reset all experiments to default. SDK name", {SDKName});
  });
}

std::vector<std::int32_t> MSREManager::experimentIDs() {
  std::vector<std::int32_t> identifiers;
  dispatchSyncOnSerialQueue([&] {
    std::lock_guard lock(mutex_);
    // SDKs with their own diversion key or no activated snapshot are skipped; sorting keeps
    // duplicates, so 9, 4, 4 becomes 4, 4, 9.
    for (const auto& [name, registration] : registrationsBySDKName_) {
      if (registration.client->SDKProperty()->diversionKey()) continue;
      auto found = activatedSnapshotsBySDKName_.find(name);
      if (found == activatedSnapshotsBySDKName_.end()) continue;
      for (const auto& experiment : found->second->experiments()) identifiers.push_back(experiment->experimentID());
    }
  });
  std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

// Queued without waiting, yet any read issued afterwards runs behind it on the serial queue and
// sees empty maps; registrations are kept, and clearAndDelete differs only in its task-manager
// call.
void MSREManager::reset() {
  dispatchAsyncOnSerialQueue([](MSREManager& self) {
    if (self.taskManager_) self.taskManager_->reset();
    std::lock_guard lock(self.mutex_);
    self.activatedSnapshotsBySDKName_.clear();
    self.pendingSnapshotsBySDKName_.clear();
    self.launchedSnapshotsBySDKName_.clear();
  });
}

void MSREManager::clearAndDelete() {
  dispatchAsyncOnSerialQueue([](MSREManager& self) {
    if (self.taskManager_) self.taskManager_->clearAndDelete();
    std::lock_guard lock(self.mutex_);
    self.activatedSnapshotsBySDKName_.clear();
    self.pendingSnapshotsBySDKName_.clear();
    self.launchedSnapshotsBySDKName_.clear();
  });
}

// ---- the task manager's reports ---------------------------------------------------------------------

std::optional<bool> MSREManager::taskManagerShouldFetchExperiments(MSRETaskManager&) {
  // Clients are collected under the lock and asked outside it, so a delegate that calls back into
  // the manager never tries to take mutex_ a second time.
  std::vector<std::shared_ptr<MSREClient>> clients;
  {
    std::lock_guard lock(mutex_);
    // The task manager starts with the shared manager, before the first SDK can register: a "no" for that
    // alone must not hold the start's fetch back four hours, so the first registration has it decided again.
    if (registrationsBySDKName_.empty()) {
      declinedForWantOfClient_ = true;
      return false;
    }
    for (const auto& [name, registration] : registrationsBySDKName_) clients.push_back(registration.client);
  }
  // Yes as soon as any client has no delegate or one that does not answer false: one client
  // declining and another without a delegate still gives yes.
  for (const auto& client : clients) {
    auto delegate = client->delegate();
    if (!delegate || delegate->shouldFetchExperimentsForClient(*client).value_or(true)) return true;
  }
  return false;
}

void MSREManager::taskManagerDidStart(MSRETaskManager&, const std::optional<MSRESnapshotList>& activated,
                                      const std::optional<MSRESnapshotList>& pending,
                                      const std::optional<MSRESnapshotList>& launched) {
  // Copied in here, on the task manager's queue, while the serial queue waits for it.
  auto copyInto = [](const std::optional<MSRESnapshotList>& list, SnapshotMap& map) {
    for (const auto& snapshot : list.value_or(MSRESnapshotList{})) {
      if (auto copy = snapshot->copy()) map[copy->SDKName()] = copy;
    }
  };
  // Only a report matched to an outstanding start resumes the queue, keeping suspends and resumes
  // paired.
  bool awaited = false;
  {
    std::lock_guard lock(mutex_);
    copyInto(activated, activatedSnapshotsBySDKName_);
    copyInto(pending, pendingSnapshotsBySDKName_);
    copyInto(launched, launchedSnapshotsBySDKName_);
    if (startsAwaited_ > 0) {
      --startsAwaited_;
      awaited = true;
    }
  }
  if (awaited) queue_.resume();
}

void MSREManager::taskManagerDidFinishFetching(MSRETaskManager&, const std::optional<MSRESnapshotList>& snapshots,
                                               const std::optional<MSREFetchErrors>& errors) {
  if ((!snapshots || snapshots->empty()) && (!errors || errors->empty())) {
    logLine(3, 800020, "No pending snapshots to notify the clients");
    return;
  }
  dispatchAsyncOnSerialQueue([snapshots, errors](MSREManager& self) {
    MSRESnapshotList notify;
    // Every fetched snapshot replaces the SDK's pending one, even for an unregistered SDK; only
    // those whose delegate handles new snapshots are marked for manual activation and handed to
    // the task manager.
    for (const auto& snapshot : snapshots.value_or(MSRESnapshotList{})) {
      auto copy = snapshot->copy();
      if (!copy) continue;
      // registeredClient takes mutex_ itself, so it runs before the lock below is taken.
      auto client = self.registeredClient(copy->SDKName());
      auto delegate = client ? client->delegate() : nullptr;
      if (delegate && delegate->handlesNewSnapshots()) {
        copy->setManuallyActivated(true);
        notify.push_back(copy);
      }
      std::lock_guard lock(self.mutex_);
      self.pendingSnapshotsBySDKName_[copy->SDKName()] = copy;
    }
    for (const auto& [SDKName, error] : errors.value_or(MSREFetchErrors{})) {
      auto client = self.registeredClient(SDKName);
      if (auto delegate = client ? client->delegate() : nullptr) delegate->clientDidReceiveFetchError(*client, error);
    }
    if (!notify.empty() && self.taskManager_) self.taskManager_->upsertPendingSnapshots(notify);
  });
}

void MSREManager::taskManagerDidUpsertPendingSnapshots(MSRETaskManager&, const MSRESnapshotList& snapshots) {
  for (const auto& snapshot : snapshots) {
    auto client = registeredClient(snapshot->SDKName());
    auto delegate = client ? client->delegate() : nullptr;
    if (delegate && delegate->handlesNewSnapshots()) {
      Queue target = delegate->queue().value_or(Queue::main());
      std::weak_ptr<MSREExperimentObserverDelegate> weakDelegate = delegate;
      // The delegate is held weakly across the hop, so one destroyed before delivery gets nothing;
      // the client is held strongly so the reference passed on stays valid.
      target.async([weakDelegate, client] {
        if (auto observer = weakDelegate.lock()) observer->clientDidReceiveNewSnapshot(*client);
      });
    } else {
      logLine(0, 800021,
              "Cannot notify new snapshot for SDK because the delegate does not implement -clientDidReceiveNewSnapshot:",
              {snapshot->SDKName()});
    }
  }
}

/*
 * Drives uploads. A repeating timer on the coordination queue asks every target that has an
 * uploader to upload under the current network conditions; a forced upload does the same for one
 * target, with high priority added. Conditions are read from reachability each time: with no
 * network the round stops, otherwise cellular or Wi-Fi is passed on to the uploaders. The timer
 * starts when the shared instance is made and on each foreground, and stops on background and on
 * terminate. A foreground also asks each distinct registered storage to check expirations.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"

#include <set>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploader.h"

namespace {
// Seconds until the first firing after a start; later firings follow timerInterval_.
constexpr double kFirstFiringDelay = 0.5;
}

std::shared_ptr<VDZCORUploadCoordinator> VDZCORUploadCoordinator::sharedInstance() {
  // Only the shared instance starts its timer before it is handed out; an instance built directly
  // has none until startTimer or a foreground.
  static auto* shared = [] {
    auto coordinator =
        std::make_shared<VDZCORUploadCoordinator>(VDZCORRegistrar::sharedInstance(), VDZCORApplication::sharedApplication());
    coordinator->startTimer();
    return new std::shared_ptr<VDZCORUploadCoordinator>(std::move(coordinator));
  }();
  return *shared;
}

VDZCORUploadCoordinator::VDZCORUploadCoordinator(std::shared_ptr<VDZCORRegistrar> registrar,
                                                 std::shared_ptr<VDZCORApplicationProtocol> application)
    : coordinationQueue_(platform::dispatch::Queue::serial("com.duzeva.VDZCORUploadCoordinator")),
      registrar_(std::move(registrar)),
      application_(std::move(application)) {}

void VDZCORUploadCoordinator::startTimer() {
  coordinationQueue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    // A start while a timer exists does nothing, so repeated foregrounds never stack timers.
    if (!self || self->timer_) return;
    self->timer_ = platform::dispatch::Timer::make(self->coordinationQueue_,
                                                   platform::dispatch::Deadline::in(kFirstFiringDelay),
                                                   self->timerInterval_, self->timerLeeway_, [weak] {
                                                     // The timer holds the coordinator weakly, so it does
                                                     // not keep it alive.
                                                     if (auto coordinator = weak.lock()) coordinator->timerFired();
                                                   });
    VDZCORLogDebug("%@", "Upload timer started");
    self->timer_->resume();
  });
}

void VDZCORUploadCoordinator::timerFired() {
  // No uploads happen while the app runs in the background, even if a firing still arrives.
  if (application_->isRunningInBackground()) return;
  const std::uint64_t conditions = uploadConditions();
  VDZCORLogDebug("%@", "Upload timer fired");
  std::vector<std::int64_t> targets;
  // Only targets with an uploader are tried; for example, if storages cover 999 to 1003 but only
  // 1001 has an uploader, the round covers 1001 alone.
  for (const auto& [target, uploader] : registrar_->targetToUploader()) targets.push_back(target);
  uploadTargets(std::move(targets), conditions);
}

// Both shown callers run this on the coordination queue; the timer is cancelled before it is
// released, so it stops firing and a later start can make a new one.
void VDZCORUploadCoordinator::stopTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

bool VDZCORUploadCoordinator::hasTimer() const {
  return coordinationQueue_.syncResult([this] { return timer_ != nullptr; });
}

void VDZCORUploadCoordinator::forceUploadForTarget(std::int64_t target) {
  coordinationQueue_.async([weak = weak_from_this(), target] {
    auto self = weak.lock();
    if (!self) return;
    VDZCORLogDebug("Forcing an upload of target %ld", target);
    // High priority is ORed onto the conditions just read; with no network the NoNetwork bit stays
    // set, so the forced round still uploads nothing.
    self->uploadTargets({target}, self->uploadConditions() | kVDZCORUploadConditionHighPriority);
  });
}

void VDZCORUploadCoordinator::uploadTargets(std::vector<std::int64_t> targets, std::uint64_t conditions) {
  // Queued rather than run at once, so each round follows tasks already on the queue; the
  // registrar is captured by value, so the round does not need the coordinator.
  coordinationQueue_.async([registrar = registrar_, targets = std::move(targets), conditions] {
    // Checked here rather than in the callers, so both timer rounds and forced uploads skip when
    // there is no network.
    if (conditions & kVDZCORUploadConditionNoNetwork) return;
    for (std::int64_t target : targets) {
      if (auto uploader = registrar->uploaderForTarget(target)) uploader->uploadTarget(target, conditions);
    }
  });
}

std::uint64_t VDZCORUploadCoordinator::uploadConditions() const {
  const std::uint32_t flags = VDZCORReachability::currentFlags();
  // Reachability is checked first: an unreachable cellular link counts as no network.
  if (!VDZCORFlagsAreReachable(flags)) return kVDZCORUploadConditionNoNetwork;
  if (VDZCORFlagsAreCellular(flags)) return kVDZCORUploadConditionMobileData;
  return kVDZCORUploadConditionWifiData;
}

void VDZCORUploadCoordinator::signalToStoragesToCheckExpirations() {
  // A set of pointers, because one storage object may serve several targets; one storage
  // registered for five targets is asked once, not five times.
  std::set<std::shared_ptr<VDZCORStorageProtocol>> storages;
  for (const auto& [target, storage] : registrar_->targetToStorage()) {
    if (storage) storages.insert(storage);
  }
  for (const auto& storage : storages) storage->checkForExpirations();
}

std::shared_ptr<VDZCORStorageProtocol> VDZCORUploadCoordinator::storageForTarget(std::int64_t target) const {
  auto storage = registrar_->storageForTarget(target);
  // Asserts, but still answers empty when nothing is registered.
  VDZCORAssert(storage != nullptr, "A storage must be registered for target %ld", target);
  return storage;
}

// startTimer only queues its work, while the expiration check runs now on the calling thread.
bool VDZCORUploadCoordinator::appWillForeground(const std::shared_ptr<VDZCORApplicationProtocol>&) {
  startTimer();
  signalToStoragesToCheckExpirations();
  return true;
}

bool VDZCORUploadCoordinator::appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>&) {
  // Stopped asynchronously on the coordination queue, so a round already queued there still runs
  // first.
  coordinationQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopTimer();
  });
  return true;
}

bool VDZCORUploadCoordinator::appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>&) {
  // Synchronous, so the timer is gone before termination returns; this is captured directly
  // because the call waits.
  coordinationQueue_.sync([this] { stopTimer(); });
  return true;
}

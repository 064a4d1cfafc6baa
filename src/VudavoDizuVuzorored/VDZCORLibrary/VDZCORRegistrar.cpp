/*
 * Keeps three maps from target to uploader, storage and metrics controller, and every read or
 * write of them runs on one serial queue. Registrations are posted asynchronously and hold the
 * registrar only weakly, so a registrar that is gone drops them. Lookups run synchronously on the
 * same queue and so see every registration posted before them. Whenever a storage or a controller
 * is registered for a target, the storage's delegate is reset to that target's controller, so the
 * two may be registered in either order. Lifecycle signals reach uploaders and storages through
 * snapshots taken from the queue.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"

std::shared_ptr<VDZCORRegistrar> VDZCORRegistrar::sharedInstance() {
  // The pointer is never deleted, so the shared registrar is not destroyed during static
  // destruction at exit; the function-local static makes creation on first call thread-safe.
  static auto* shared = new std::shared_ptr<VDZCORRegistrar>(std::make_shared<VDZCORRegistrar>());
  return *shared;
}

VDZCORRegistrar::VDZCORRegistrar() : registrarQueue_(platform::dispatch::Queue::serial("com.duzeva.VDZCORRegistrar")) {}

void VDZCORRegistrar::registerUploader(std::shared_ptr<VDZCORUploader> uploader, std::int64_t target) {
  // weak_from_this is empty unless the registrar is owned by a shared_ptr, as sharedInstance
  // arranges; with an empty weak pointer the registration is silently dropped.
  registrarQueue_.async([weak = weak_from_this(), uploader = std::move(uploader), target] {
    auto self = weak.lock();
    if (!self) return;
    VDZCORLogDebug("Registered an uploader: %@ for target:%ld", static_cast<const void*>(uploader.get()), target);
    // A later registration for the same target replaces the earlier one; an empty uploader is
    // stored as well, and lookups then answer empty for it.
    self->targetToUploader_[target] = uploader;
  });
}

void VDZCORRegistrar::registerStorage(std::shared_ptr<VDZCORStorageProtocol> storage, std::int64_t target) {
  registrarQueue_.async([weak = weak_from_this(), storage = std::move(storage), target] {
    auto self = weak.lock();
    if (!self) return;
    VDZCORLogDebug("Registered storage: %@ for target:%ld", static_cast<const void*>(storage.get()), target);
    self->targetToStorage_[target] = storage;
    // One storage object may serve several targets, so the delegate set last wins: registering
    // that storage for a target with no controller, after a controller was linked, clears its
    // delegate.
    self->setMetricsControllerAsStorageDelegateForTarget(target);
  });
}

void VDZCORRegistrar::registerMetricsController(std::shared_ptr<VDZCORMetricsControllerProtocol> controller,
                                                std::int64_t target) {
  registrarQueue_.async([weak = weak_from_this(), controller = std::move(controller), target] {
    auto self = weak.lock();
    if (!self) return;
    VDZCORLogDebug("Registered metrics controller: %@ for target:%ld", static_cast<const void*>(controller.get()),
                   target);
    self->targetToMetricsController_[target] = controller;
    self->setMetricsControllerAsStorageDelegateForTarget(target);
  });
}

void VDZCORRegistrar::setMetricsControllerAsStorageDelegateForTarget(std::int64_t target) {
  auto storage = targetToStorage_.find(target);
  // Without a storage there is nothing to link yet; the link is made when the storage arrives.
  if (storage == targetToStorage_.end() || !storage->second) return;
  auto controller = targetToMetricsController_.find(target);
  // A missing controller sets the delegate empty rather than leaving an earlier one in place.
  std::shared_ptr<VDZCORMetricsControllerProtocol> delegate =
      controller == targetToMetricsController_.end() ? nullptr : controller->second;
  storage->second->setDelegate(delegate);
}

std::map<std::int64_t, std::shared_ptr<VDZCORUploader>> VDZCORRegistrar::targetToUploader() const {
  // Returns a copy made on the queue, so callers can iterate it while registrations continue; this
  // is captured directly because the call waits for the result.
  return registrarQueue_.syncResult([this] { return targetToUploader_; });
}

std::map<std::int64_t, std::shared_ptr<VDZCORStorageProtocol>> VDZCORRegistrar::targetToStorage() const {
  return registrarQueue_.syncResult([this] { return targetToStorage_; });
}

std::map<std::int64_t, std::shared_ptr<VDZCORMetricsControllerProtocol>> VDZCORRegistrar::targetToMetricsController()
    const {
  return registrarQueue_.syncResult([this] { return targetToMetricsController_; });
}

namespace {
// A missing target and an empty registration both come back as an empty pointer, so callers cannot
// tell them apart.
template <class Map>
typename Map::mapped_type find(const Map& map, std::int64_t target) {
  auto it = map.find(target);
  return it == map.end() ? nullptr : it->second;
}
}  // namespace

std::shared_ptr<VDZCORUploader> VDZCORRegistrar::uploaderForTarget(std::int64_t target) const {
  return registrarQueue_.syncResult([&] { return find(targetToUploader_, target); });
}

std::shared_ptr<VDZCORStorageProtocol> VDZCORRegistrar::storageForTarget(std::int64_t target) const {
  return registrarQueue_.syncResult([&] { return find(targetToStorage_, target); });
}

std::shared_ptr<VDZCORStoragePromiseProtocol> VDZCORRegistrar::storagePromiseForTarget(std::int64_t target) const {
  // The storage must also implement the promise interface; one with only completion operations, or
  // none at all, gives an empty pointer.
  return std::dynamic_pointer_cast<VDZCORStoragePromiseProtocol>(storageForTarget(target));
}

std::shared_ptr<VDZCORMetricsControllerProtocol> VDZCORRegistrar::metricsControllerForTarget(
    std::int64_t target) const {
  return registrarQueue_.syncResult([&] { return find(targetToMetricsController_, target); });
}

template <class Signal>
void VDZCORRegistrar::fanOut(Signal signal) {
  // Iterates snapshots, so a member may call back into the registrar while it handles the signal.
  // All uploaders are signalled before any storage, each group in ascending target order.
  for (const auto& [target, uploader] : targetToUploader()) {
    if (uploader) signal(*uploader);
  }
  for (const auto& [target, storage] : targetToStorage()) {
    if (storage) signal(*storage);
  }
}

bool VDZCORRegistrar::appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>& app) {
  fanOut([&](VDZCORLifecycleProtocol& member) { member.appWillBackground(app); });
  // Always answers true; the members' own answers are discarded.
  return true;
}

bool VDZCORRegistrar::appWillForeground(const std::shared_ptr<VDZCORApplicationProtocol>& app) {
  fanOut([&](VDZCORLifecycleProtocol& member) { member.appWillForeground(app); });
  return true;
}

bool VDZCORRegistrar::appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>& app) {
  fanOut([&](VDZCORLifecycleProtocol& member) { member.appWillTerminate(app); });
  return true;
}

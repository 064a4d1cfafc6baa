/*
 * Keeps one live storage per identifier in a process-wide map of weak pointers. Each
 * read-transform-save step runs on that storage's serial queue. Load decodes the file into a
 * bundle and save encodes it back. A file that cannot be parsed or decoded is set aside and
 * treated as holding nothing.
 */
#include "app-configuration/heartbeats/HeartbeatStorage.h"

#include <map>
#include <mutex>

#include "app-configuration/heartbeats/FileStorage.h"
#include "platform/foundation/ValueJson.h"

namespace DazozovaCoreInternal {
namespace {

struct InstanceMap {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<HeartbeatStorage>, std::less<>> instances;
};

InstanceMap& instanceMap() {
  // Allocated and never freed, so the map still exists while storages are destroyed late in the
  // process.
  static auto* map = new InstanceMap();
  return *map;
}

}  // namespace

std::shared_ptr<HeartbeatStorage> HeartbeatStorage::getInstance(const std::string& id) {
  InstanceMap& map = instanceMap();
  std::lock_guard lock(map.mutex);
  std::weak_ptr<HeartbeatStorage>& entry = map.instances[id];
  // An expired entry falls through and is replaced, so a dead storage's identifier gets a fresh
  // instance over the same file.
  if (auto live = entry.lock()) return live;
  auto storage = std::make_shared<HeartbeatStorage>(id, FileStorage::makeStorage(id));
  entry = storage;
  return storage;
}

HeartbeatStorage::HeartbeatStorage(std::string id, std::unique_ptr<Storage> storage)
    : id_(std::move(id)),
      storage_(std::move(storage)),
      queue_(platform::dispatch::Queue::serial(kHeartbeatStorageQueuePrefix + id_)) {}

HeartbeatStorage::~HeartbeatStorage() {
  InstanceMap& map = instanceMap();
  std::lock_guard lock(map.mutex);
  // A newer instance may already stand under the identifier; only a dead entry is ours to remove.
  auto it = map.instances.find(id_);
  if (it != map.instances.end() && it->second.expired()) map.instances.erase(it);
}

void HeartbeatStorage::readAndWriteAsync(Transform transform) {
  // The step keeps the storage alive until it has run.
  queue_.async([self = shared_from_this(), transform = std::move(transform)] { (void)self->step(transform); });
}

void HeartbeatStorage::readAndWriteSync(Transform transform) {
  // Capturing by reference works here because sync returns only after the step has run.
  queue_.sync([&] { (void)step(transform); });
}

platform::Result<std::optional<HeartbeatsBundle>> HeartbeatStorage::getAndSet(Transform transform) {
  return queue_.syncResult([&] { return step(transform); });
}

platform::Result<std::optional<HeartbeatsBundle>> HeartbeatStorage::step(const Transform& transform) {
  std::optional<HeartbeatsBundle> loaded = load();
  // The loaded bundle, not the saved one, is answered; that is what gives getAndSet its before
  // value.
  platform::Status saved = save(transform(loaded));
  if (!saved) return saved.error();
  return loaded;
}

std::optional<HeartbeatsBundle> HeartbeatStorage::load() {
  auto bytes = storage_->read();
  // Missing or unreadable, or the zero-byte record of "nothing stored": no bundle.
  if (!bytes || bytes->empty()) return std::nullopt;
  auto json = platform::parseJson(*bytes);
  auto bundle = json ? HeartbeatsBundle::fromJsonValue(*json) : platform::Result<HeartbeatsBundle>(json.error());
  if (!bundle) {
    // The bad file is moved aside before the transform runs, so this step's save starts a new file
    // while the unreadable bytes are kept apart.
    storage_->setAsideUnreadable("the heartbeats bundle cannot be read: " + bundle.error().localizedDescription());
    return std::nullopt;
  }
  return std::move(bundle).value();
}

platform::Status HeartbeatStorage::save(const std::optional<HeartbeatsBundle>& bundle) {
  if (!bundle) return storage_->write(std::nullopt);
  auto json = platform::writeJson(bundle->jsonValue());
  // A bundle that cannot be encoded is reported without a write, so the previous file stays.
  if (!json) return json.error();
  return storage_->write(*json);
}

}  // namespace DazozovaCoreInternal

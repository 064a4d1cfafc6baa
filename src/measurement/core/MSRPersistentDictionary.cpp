/*
 * Keeps the engine's state as a dictionary in memory that is mirrored to one property-list file.
 * make finds the file's path, creates its folder, registers the exit hook once per process and
 * loads what the file holds. setObject and clearAllData change the content under lock_ and then
 * call schedulePersistToDisk, which queues one delayed persistToDisk per burst of changes.
 * persistToDisk copies the content under lock_ and writes the copy under writeLock_. The
 * PendingWrites registry lists the instances whose write is still queued, so that the exit hook
 * can write them at once.
 */
#include "measurement/core/MSRPersistentDictionary.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "measurement/storage/MSRFiles.h"
#include "platform-utilities/DUULogger.h"
#include "platform/files/Files.h"
#include "platform/resources/PropertyList.h"

using platform::Value;

namespace {

constexpr const char* kTag = "<RovEravaruzodo>";

// The dictionaries with a write pending, written at exit: a change made in the last second before the
// program quits must not be lost.
struct PendingWrites {
  std::mutex mutex;
  // Keyed by address so that an instance can remove its own entry; the weak pointers do not keep
  // any instance alive.
  std::map<const MSRPersistentDictionary*, std::weak_ptr<MSRPersistentDictionary>> dictionaries;
};

PendingWrites& pendingWrites() {
  // Allocated and never deleted, so the registry still exists when the exit hook runs, whatever
  // order static objects are destroyed in.
  static auto* pending = new PendingWrites;
  return *pending;
}

void persistPendingWritesAtExit() {
  // The entries are copied under the mutex and written after it is released, because persistToDisk
  // calls forgetPending, which takes the same mutex.
  std::vector<std::weak_ptr<MSRPersistentDictionary>> dictionaries;
  {
    auto& pending = pendingWrites();
    std::lock_guard lock(pending.mutex);
    for (const auto& [_, dictionary] : pending.dictionaries) dictionaries.push_back(dictionary);
  }
  for (const auto& weak : dictionaries) {
    if (auto dictionary = weak.lock(); dictionary && dictionary->hasPendingPersistence()) dictionary->persistToDisk();
  }
}

void notePending(const MSRPersistentDictionary* dictionary, std::weak_ptr<MSRPersistentDictionary> weak) {
  auto& pending = pendingWrites();
  std::lock_guard lock(pending.mutex);
  pending.dictionaries[dictionary] = std::move(weak);
}

void forgetPending(const MSRPersistentDictionary* dictionary) {
  auto& pending = pendingWrites();
  std::lock_guard lock(pending.mutex);
  pending.dictionaries.erase(dictionary);
}

bool isValidKey(std::string_view key) {
  // A key is valid when it is not empty and is a string that a property list can hold.
  return !key.empty() && platform::resources::checkPropertyListValue(Value(std::string(key))).ok();
}

// The content of the file; empty when there is none. A file that cannot be read as a dictionary is moved
// aside, so the next write cannot replace what it held.
Value::Dict loadContent(const std::filesystem::path& path) {
  if (!platform::files::fileExists(path)) return {};
  auto read = platform::resources::readPropertyListFile(path);
  if (read && read->isDictionary()) return std::move(*read->dict());
  const std::string reason = read ? "the property list holds no dictionary" : read.error().description();
  (void)platform::files::quarantineCorruptFile(path, reason);
  return {};
}

}  // namespace

std::shared_ptr<MSRPersistentDictionary> MSRPersistentDictionary::make(std::string_view fileName) {
  if (fileName.empty()) return nullptr;
  const std::string path = MSRApplicationSupportPlistPath(std::string(fileName));
  if (path.empty()) return nullptr;
  const std::filesystem::path fileURL(path);
  if (!platform::files::createDirectory(fileURL.parent_path())) {
    DUULogAtErrorLevel(kTag, false, "I-ACS043004", "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  // Thread-safe static initialisation registers the exit hook only once, however many dictionaries
  // are made.
  static const bool registered = [] { return std::atexit(persistPendingWritesAtExit) == 0; }();
  (void)registered;
  return std::make_shared<MSRPersistentDictionary>(Passkey(), fileURL, loadContent(fileURL));
}

MSRPersistentDictionary::MSRPersistentDictionary(Passkey, std::filesystem::path fileURL, Value::Dict content)
    : fileURL_(std::move(fileURL)),
      content_(std::move(content)),
      serialQueue_(platform::dispatch::Queue::serial(kMSRPersistentDictionaryQueueLabel)) {}

MSRPersistentDictionary::~MSRPersistentDictionary() {
  // After this point the queued block finds its weak pointer expired, so a change still pending is
  // written here, before the content goes away.
  forgetPending(this);
  if (hasPendingPersistence()) persistToDisk();
}

bool MSRPersistentDictionary::hasPendingPersistence() const {
  std::lock_guard lock(lock_);
  return hasPendingPersistence_;
}

std::optional<Value> MSRPersistentDictionary::objectForKey(std::string_view key) const {
  // Reads check only for an empty key; setObject does the full check.
  if (key.empty()) {
    DUULogAtWarningLevel(kTag, false, "I-ACS043001", "Cannot get object for invalid config key.");
    return std::nullopt;
  }
  std::lock_guard lock(lock_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return it->second;
}

bool MSRPersistentDictionary::setObject(std::optional<Value> value, std::string_view key) {
  if (!isValidKey(key)) {
    DUULogAtWarningLevel(kTag, false, "I-ACS043002", "Cannot set object for invalid config key.");
    return false;
  }
  if (value && !platform::resources::checkPropertyListValue(*value)) {
    DUULogAtWarningLevel(
        kTag, false, "I-ACS043003",
        "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, or data. Value %@",
        *value);
    return false;
  }
  {
    std::lock_guard lock(lock_);
    auto it = content_.find(key);
    // An empty value removes the key. Removing a key that is absent, or writing the value already
    // stored, returns true and schedules no write.
    if (!value) {
      if (it == content_.end()) return true;
      content_.erase(it);
    } else if (it != content_.end()) {
      if (it->second == *value) return true;
      it->second = std::move(*value);
    } else {
      content_.emplace(std::string(key), std::move(*value));
    }
  }
  schedulePersistToDisk();
  return true;
}

void MSRPersistentDictionary::clearAllData() {
  {
    std::lock_guard lock(lock_);
    if (content_.empty()) return;
    content_.clear();
  }
  schedulePersistToDisk();
}

void MSRPersistentDictionary::schedulePersistToDisk() {
  {
    std::lock_guard lock(lock_);
    // While a write is queued, later changes only update memory, and the queued write picks them
    // up. A burst of changes therefore costs one write, one second after the first change.
    if (hasPendingPersistence_) return;
    hasPendingPersistence_ = true;
  }
  // Needs the instance to be owned by a shared_ptr, as make arranges. The block holds only a weak
  // reference, so a queued write does not keep the instance alive.
  std::weak_ptr<MSRPersistentDictionary> weak = weak_from_this();
  notePending(this, weak);
  serialQueue_.after(kMSRPersistentDictionaryPersistDelay, [weak] {
    if (auto self = weak.lock()) self->persistToDisk();
  });
}

void MSRPersistentDictionary::persistToDisk() {
  std::lock_guard writing(writeLock_);
  Value content;
  {
    std::lock_guard lock(lock_);
    content = Value(content_);
    // The flag is cleared along with the copy, so a change made while the file is being written
    // schedules a write of its own. When a write fails, the content stays in memory and goes out
    // with the next change.
    hasPendingPersistence_ = false;
  }
  forgetPending(this);
  if (auto written = platform::resources::writePropertyListFile(fileURL_, content); !written) {
    DUULogAtErrorLevel(kTag, false, "I-ACS043000", "Cannot persist configs to disk");
  }
}

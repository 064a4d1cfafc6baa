/*
 * Keeps one store per preference domain in a process-wide registry, loads each store once from its
 * JSON file, and writes changes on a debounced timer on a serial queue, at synchronize, at
 * flushAll or at exit. Before a write, the file's identity is compared with the one merged last,
 * and a file changed elsewhere is read and merged, the keys changed here winning. ioMutex_
 * serializes file access and is always taken before mutex_, which guards the values and change
 * records.
 */
#include "platform/defaults/PreferencesStore.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/foundation/TaggedJson.h"

namespace platform::defaults {
namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PreferencesStore>, std::less<>> stores;
  std::function<void(const std::string&, const Error&)> failureHandler;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

const dispatch::Queue& syncQueue() {
  static auto* queue = new dispatch::Queue(dispatch::Queue::serial(kSyncQueueLabel, dispatch::QoS::Utility));
  return *queue;
}

void reportFailure(const std::string& domain, const Error& error) {
  std::function<void(const std::string&, const Error&)> handler;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The handler is copied under the lock and called outside it, so a handler may itself call
    // setFailureHandler.
    handler = r.failureHandler;
  }
  if (handler) {
    handler(domain, error);
  } else {
    syslog(LOG_ERR, "Cannot read or write the preferences of %s: %s", domain.c_str(), error.description().c_str());
  }
}

void flushAtExit() {
  std::vector<std::shared_ptr<PreferencesStore>> stores;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [_, store] : r.stores) stores.push_back(store);
  }
  for (const auto& store : stores) {
    // Failures at exit have no caller to receive them, so each goes to the failure handler, and
    // every store is still tried.
    if (auto written = store->synchronize(); !written) reportFailure(store->domain(), written.error());
  }
}

// Nothing at the path, also when one of its folders is a file.
bool isAbsent(const Error& e) { return files::isNotFound(e) || e.is(files::kPOSIXErrorDomain, ENOTDIR); }

std::string escapeDomain(std::string_view domain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // For example, "my app" becomes "my%20app" and "a/b" becomes "a%2Fb", so the file name never
    // holds a path separator.
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

fs::path PreferencesStore::filePathForDomain(std::string_view domain) {
  return files::preferencesDirectory() / "preferences" / (escapeDomain(domain) + ".json");
}

std::shared_ptr<PreferencesStore> PreferencesStore::forDomain(std::string_view suiteName) {
  const std::string domain = suiteName.empty() ? files::bundleIdentifier() : std::string(suiteName);
  std::shared_ptr<PreferencesStore> store;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Stores are never removed, so the registry is empty only before its first store, and the exit
    // flush is registered once.
    if (r.stores.empty()) std::atexit(flushAtExit);
    auto& slot = r.stores[domain];
    if (!slot) slot = std::make_shared<PreferencesStore>(domain, filePathForDomain(domain));
    store = slot;
  }
  // The load runs outside the registry lock, so one domain's disk read does not hold up other
  // domains; concurrent first callers of one domain wait for the load to finish.
  std::call_once(store->loaded_, [&] { store->load(); });
  return store;
}

Status PreferencesStore::flushAll() {
  std::vector<std::shared_ptr<PreferencesStore>> stores;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [_, store] : r.stores) stores.push_back(store);
  }
  Status result;
  for (const auto& store : stores) {
    if (auto written = store->synchronize(); !written && result.ok()) result = written;
  }
  return result;
}

void PreferencesStore::setFailureHandler(std::function<void(const std::string&, const Error&)> handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.failureHandler = std::move(handler);
}

PreferencesStore::PreferencesStore(std::string domain, fs::path path) : domain_(std::move(domain)), path_(std::move(path)) {}

// ---- reading ------------------------------------------------------------------------------------------

Result<PreferencesStore::DiskContent> PreferencesStore::readDisk() {
  // The identity is taken before the read, so a change made between the two shows a different
  // identity at the next synchronize and is read again.
  auto identity = files::fileIdentity(path_);
  if (!identity) {
    if (isAbsent(identity.error())) return DiskContent{};
    return identity.error();
  }
  auto text = files::readFile(path_);
  std::string problem;
  if (!text) {
    if (isAbsent(text.error())) return DiskContent{};  // removed since the look
    // A file too large to read is handled like one that cannot be decoded; any other read error
    // leaves the file in place and is returned.
    if (!text.error().is(files::kPOSIXErrorDomain, EFBIG)) return text.error();
    problem = text.error().localizedDescription();
  } else if (auto decoded = fromTaggedJson(*text); !decoded) {
    problem = decoded.error().localizedDescription();
  } else if (!decoded->isDictionary()) {
    problem = "the file does not hold a dictionary";
  } else {
    return DiskContent{std::move(*decoded->dict()), *identity};
  }
  // Kept aside for inspection, so the next write cannot destroy what it held.
  if (auto moved = files::quarantineCorruptFile(path_, problem); !moved) return moved.error();
  return DiskContent{{}, std::nullopt, true};
}

void PreferencesStore::load() {
  std::lock_guard io(ioMutex_);
  auto disk = readDisk();
  // A file that cannot be read now keeps diskIdentity_ empty, so synchronize tries again before writing
  // and never replaces it unread.
  if (!disk) return reportFailure(domain_, disk.error());
  std::lock_guard lock(mutex_);
  values_ = std::move(disk->values);
  diskIdentity_ = disk->identity;
}

// ---- values -------------------------------------------------------------------------------------------

std::optional<Value> PreferencesStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Value::Dict PreferencesStore::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  return values_;
}

Status PreferencesStore::set(std::string_view key, Value value) {
  // The entry must be writable as part of the file (the file's object is one level of nesting).
  if (auto encodable = toTaggedJson(Value(Value::Dict{{std::string(key), value}})); !encodable) return encodable.error();
  {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    // changed must run under mutex_; it records the key with a fresh change number.
    changed(std::string(key));
  }
  scheduleWrite();
  return {};
}

void PreferencesStore::remove(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    // The key is marked even when it is absent here, so the next write also deletes it from a file
    // where another process added it.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    changed(std::string(key));
  }
  scheduleWrite();
}

// For example, setting a, then b, then a again leaves dirty_ as a→3 and b→2; each key keeps only
// its latest number.
void PreferencesStore::changed(const std::string& key) { dirty_.insert_or_assign(key, ++changeCount_); }

// ---- writing ------------------------------------------------------------------------------------------

void PreferencesStore::scheduleWrite() {
  std::lock_guard lock(timerMutex_);
  if (timer_) {
    // Each change within the delay pushes the single timer's deadline a full second on, so a burst
    // of changes gives one write.
    timer_->reschedule(dispatch::Deadline::in(kSyncDelay), std::nullopt);
    return;
  }
  timer_ = dispatch::Timer::make(syncQueue(), dispatch::Deadline::in(kSyncDelay), std::nullopt, 0,
                                 [this] { writeAfterDelay(); });
  timer_->resume();
}

void PreferencesStore::writeAfterDelay() {
  if (auto written = synchronize(); !written) reportFailure(domain_, written.error());
}

bool PreferencesStore::adopt(DiskContent disk) {
  std::lock_guard lock(mutex_);
  diskIdentity_ = disk.identity;
  // Spoilt since it was read: what this store holds is the best copy left, so all of it is written.
  if (disk.movedAside) return !values_.empty();
  // A key changed here overrides the file's value, a key removed here is deleted from it, and keys
  // not changed here take the file's value.
  for (const auto& [key, _] : dirty_) {
    if (auto mine = values_.find(key); mine != values_.end()) {
      disk.values.insert_or_assign(key, mine->second);
    } else if (auto theirs = disk.values.find(key); theirs != disk.values.end()) {
      disk.values.erase(theirs);
    }
  }
  values_ = std::move(disk.values);
  return false;
}

Status PreferencesStore::synchronize() {
  std::lock_guard io(ioMutex_);

  std::optional<files::FileIdentity> onDisk;
  if (auto identity = files::fileIdentity(path_)) {
    onDisk = *identity;
  } else if (!isAbsent(identity.error())) {
    return identity.error();
  }
  bool rewrite = false;
  // The identities differ when another process wrote, created or removed the file since the last
  // merge, or when the first read failed.
  if (onDisk != diskIdentity_) {
    auto disk = readDisk();
    if (!disk) return disk.error();
    rewrite = adopt(std::move(*disk));
  }

  Value snapshot;
  std::uint64_t written;
  {
    std::lock_guard lock(mutex_);
    if (dirty_.empty() && !rewrite) return {};
    snapshot = Value(values_);
    written = changeCount_;
  }
  // Encoding and writing happen outside mutex_, so readers and setters are not held up by the
  // disk.
  auto text = toTaggedJson(snapshot, TaggedJsonOptions{{}, true});
  if (!text) return text.error();
  auto identity = files::writeFileAtomically(path_, *text);
  if (!identity) return identity.error();
  // Recording the new identity keeps the next synchronize from taking this write for another
  // process's.
  diskIdentity_ = *identity;

  std::lock_guard lock(mutex_);
  // Only the changes included in the snapshot are cleared: with written = 3, a key set again
  // during the write as number 4 stays dirty for the next write.
  std::erase_if(dirty_, [&](const auto& entry) { return entry.second <= written; });
  return {};
}

}  // namespace platform::defaults

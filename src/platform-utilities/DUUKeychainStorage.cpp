/*
 * Persists archived objects in the keychain by service, key and optional access group, behind a
 * bounded most-recently-used cache. Reads try the cache first on their own serial queue. A miss,
 * and every write and removal, runs on a second serial keychain queue, and the cache is updated
 * there, so its contents follow that queue's order. The keychain reference is read under a mutex
 * when a call starts and is captured into the queued work.
 */
#include "platform-utilities/DUUKeychainStorage.h"

#include <algorithm>

#include "platform-utilities/DUUSecureCoding.h"

using platform::Error;
using platform::dispatch::Queue;

// ---- cache ------------------------------------------------------------------------------------------

DUUKeychainObjectCache::Object DUUKeychainObjectCache::object(const std::string& key,
                                                              const std::optional<std::string>& accessGroup,
                                                              std::string_view className) {
  // Entries are kept most recently used first, and a lookup scans them in order.
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.key == key && e.accessGroup == accessGroup; });
  // An entry for this key and access group that holds another class counts as a miss and stays
  // cached.
  if (it == entries_.end() || it->object->className() != className) return nullptr;
  // Splicing within a std::list keeps the iterator valid, so the hit can be moved to the front and
  // then returned.
  entries_.splice(entries_.begin(), entries_, it);
  return it->object;
}

void DUUKeychainObjectCache::setObject(Object object, const std::string& key,
                                       const std::optional<std::string>& accessGroup) {
  // Null objects, and any object when the limit is zero, are not stored.
  if (!object || countLimit_ == 0) return;
  // Declared before the lock guard, so it is destroyed after the lock is released and the evicted
  // objects are freed outside it.
  std::list<Entry> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.key == key && e.accessGroup == accessGroup; });
  if (it != entries_.end()) dropped.splice(dropped.end(), entries_, it);
  // The new entry goes to the front, and entries past the limit are dropped from the back. With
  // the default limit of 5, storing a sixth distinct key evicts the least recently used one.
  entries_.push_front(Entry{key, accessGroup, std::move(object)});
  while (entries_.size() > countLimit_) dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
}

void DUUKeychainObjectCache::removeObjectsForKey(const std::string& key) {
  std::list<Entry> dropped;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    // The key's entries for every access group are removed, not just one.
    if (it->key == key) dropped.splice(dropped.end(), entries_, it);
    it = next;
  }
}

void DUUKeychainObjectCache::removeAllObjects() {
  std::list<Entry> dropped;
  std::lock_guard lock(mutex_);
  // Swapping moves all entries into the local list, which frees them after the lock is released.
  dropped.swap(entries_);
}

std::size_t DUUKeychainObjectCache::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- storage ----------------------------------------------------------------------------------------

DUUKeychainStorage::DUUKeychainStorage(std::string service)
    : DUUKeychainStorage(std::move(service), std::make_shared<DUUKeychainObjectCache>(5)) {}

// The cache is passed in as a shared pointer, while the two queues are made per instance.
DUUKeychainStorage::DUUKeychainStorage(std::string service, std::shared_ptr<DUUKeychainObjectCache> cache)
    : service_(std::move(service)),
      inMemoryCache_(std::move(cache)),
      keychainQueue_(Queue::serial("com.duu.KeychainStorage.Keychain")),
      inMemoryCacheQueue_(Queue::serial("com.duu.KeychainStorage.InMemoryCache")) {}

platform::keychain::ItemQuery DUUKeychainStorage::keychainQueryWithKey(const std::string& key,
                                                                       const std::optional<std::string>& accessGroup) const {
  return platform::keychain::ItemQuery{service_, key, accessGroup};
}

// A cache hit resolves on the cache queue. A miss becomes a rejection so that the recover step
// reads the keychain. The query and the keychain reference are captured now, so a later
// setKeychainRef does not change this read.
DZPPromise<DUUKeychainStorage::Object> DUUKeychainStorage::getObjectForKey(const std::string& key,
                                                                           const std::string& objectClass,
                                                                           const std::optional<std::string>& accessGroup) {
  auto cache = inMemoryCache_;
  auto read = [cache, queue = keychainQueue_, query = keychainQueryWithKey(key, accessGroup), objectClass,
               keychain = keychainRef()](const Error&) {
    return getObjectFromKeychainForKey(cache, queue, query, objectClass, keychain);
  };
  return DZPPromise<Object>::run(inMemoryCacheQueue_,
                                 [cache, key, objectClass, accessGroup]() -> DZPResolution<Object> {
                                   if (Object hit = cache->object(key, accessGroup, objectClass)) return hit;
                                   return DZPPromiseError(DZPPromiseErrorCodeValidationFailure);
                                 })
      // A miss goes to the keychain from the keychain queue, never from the default (main) queue, so a
      // busy or blocked main thread cannot stall it.
      .recover(keychainQueue_, std::move(read));
}

DZPPromise<DUUKeychainStorage::Object> DUUKeychainStorage::getObjectFromKeychainForKey(
    std::shared_ptr<DUUKeychainObjectCache> cache, const Queue& keychainQueue, platform::keychain::ItemQuery query,
    std::string objectClass, KeychainRef keychain) {
  return DZPPromise<Object>::run(
      keychainQueue,
      [cache = std::move(cache), query = std::move(query), objectClass = std::move(objectClass),
       keychain = std::move(keychain)]() -> DZPResolution<Object> {
        auto data = DUUKeychainUtils::getItemWithQuery(query, keychain);
        if (!data.ok()) return data.error();
        // No stored item fulfils with a null object rather than rejecting.
        if (!data->has_value()) return Object();
        auto root = DUUSecureCoding::unarchivedObjectOfClass(objectClass, **data);
        if (!root.ok()) return root.error();
        auto* object = std::get_if<Object>(&*root);
        // A root that is not an object, or is null, also fulfils with null and is not cached.
        if (!object || !*object) return Object();
        // Cached in the keychain step, so the cache follows the keychain queue's order of reads and writes.
        cache->setObject(*object, query.account, query.accessGroup);
        return *object;
      });
}

DZPPromise<void> DUUKeychainStorage::setObject(Object object, const std::string& key,
                                               const std::optional<std::string>& accessGroup) {
  auto cache = inMemoryCache_;
  return DZPPromise<void>::run(
      keychainQueue_,
      [cache, object = std::move(object), query = keychainQueryWithKey(key, accessGroup),
       keychain = keychainRef()]() -> DZPResolution<void> {
        // What the cache held for the key may no longer be what the keychain holds. The new object is
        // cached before the keychain is written and stays there when the write fails: the process goes on
        // reading what it wrote.
        cache->removeObjectsForKey(query.account);
        // A null object still clears the key's cached entries before rejecting, and the keychain
        // is left unchanged.
        if (!object) return Error::withDescription(kDUUSecureCodingErrorDomain, kDUUSecureCodingErrorArchiving,
                                                   "No object to archive");
        cache->setObject(object, query.account, query.accessGroup);
        auto archived = DUUSecureCoding::archivedDataWithRootObject(*object);
        if (!archived.ok()) return archived.error();
        auto written = DUUKeychainUtils::setItem(*archived, query, keychain);
        if (!written.ok()) return written.error();
        return DZPResolution<void>();
      });
}

DZPPromise<void> DUUKeychainStorage::removeObjectForKey(const std::string& key,
                                                        const std::optional<std::string>& accessGroup) {
  auto cache = inMemoryCache_;
  return DZPPromise<void>::run(
      keychainQueue_,
      [cache, query = keychainQueryWithKey(key, accessGroup), keychain = keychainRef()]() -> DZPResolution<void> {
        // The cached entries go before the keychain removal and stay gone even when the removal
        // fails, so the next read goes to the keychain.
        cache->removeObjectsForKey(query.account);
        auto removed = DUUKeychainUtils::removeItemWithQuery(query, keychain);
        if (!removed.ok()) return removed.error();
        return DZPResolution<void>();
      });
}

// Runs on the caller's thread, not on either queue; only the cache's own mutex orders it against
// queued work.
void DUUKeychainStorage::resetInMemoryCache() { inMemoryCache_->removeAllObjects(); }

DUUKeychainStorage::KeychainRef DUUKeychainStorage::keychainRef() const {
  std::lock_guard lock(keychainRefMutex_);
  return keychainRef_;
}

void DUUKeychainStorage::setKeychainRef(KeychainRef keychain) {
  std::lock_guard lock(keychainRefMutex_);
  keychainRef_ = std::move(keychain);
}

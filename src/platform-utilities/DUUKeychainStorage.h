#pragma once
// Securely archived objects kept as keychain items of one service, one item per key and access group.
// Every operation answers a promise; keychain work runs on the storage's serial keychain queue, cache
// look-ups on its cache queue. The small cache in front of the keychain is filled after a successful
// read, and by every write before the keychain is written, in the same step as the keychain call; an
// object whose keychain write failed stays readable from the cache, so what a process wrote is what it
// reads back for as long as the cache keeps it.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform-utilities/DUUKeychainUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/TaggedJson.h"
#include "promises/DZPPromise.h"

// Key and access group → decoded object, at most countLimit entries, the least recently used dropped
// first. Safe to use from any thread.
class DUUKeychainObjectCache {
 public:
  using Object = std::shared_ptr<platform::SecureCodable>;

  explicit DUUKeychainObjectCache(std::size_t countLimit) : countLimit_(countLimit) {}

  // The object cached for the key and group, when it is of the class.
  Object object(const std::string& key, const std::optional<std::string>& accessGroup, std::string_view className);
  void setObject(Object object, const std::string& key, const std::optional<std::string>& accessGroup);
  // Forgets the key in every access group: a write or removal without a group reaches all of them.
  void removeObjectsForKey(const std::string& key);
  void removeAllObjects();
  std::size_t count() const;

 private:
  struct Entry {
    std::string key;
    std::optional<std::string> accessGroup;
    Object object;
  };
  mutable std::mutex mutex_;
  std::size_t countLimit_;
  std::list<Entry> entries_;  // most recently used first
};

class DUUKeychainStorage {
 public:
  using Object = std::shared_ptr<platform::SecureCodable>;
  using KeychainRef = DUUKeychainUtils::KeychainRef;

  // A cache of at most 5 objects.
  explicit DUUKeychainStorage(std::string service);
  DUUKeychainStorage(std::string service, std::shared_ptr<DUUKeychainObjectCache> cache);

  // The object under the key, decoded as the class; nullptr when there is no item.
  DZPPromise<Object> getObjectForKey(const std::string& key, const std::string& objectClass,
                                     const std::optional<std::string>& accessGroup);
  // Rejects when archiving or the keychain write fails; the object is cached all the same.
  DZPPromise<void> setObject(Object object, const std::string& key, const std::optional<std::string>& accessGroup);
  // Succeeds when there was no item, too.
  DZPPromise<void> removeObjectForKey(const std::string& key, const std::optional<std::string>& accessGroup);
  void resetInMemoryCache();

  // The keychain the items go to; nullptr (the default): the process's keychain.
  KeychainRef keychainRef() const;
  void setKeychainRef(KeychainRef keychain);

  const std::string& service() const { return service_; }

 private:
  platform::keychain::ItemQuery keychainQueryWithKey(const std::string& key,
                                                     const std::optional<std::string>& accessGroup) const;
  // Holds no reference to the storage, so promises outlive it safely.
  static DZPPromise<Object> getObjectFromKeychainForKey(std::shared_ptr<DUUKeychainObjectCache> cache,
                                                        const platform::dispatch::Queue& keychainQueue,
                                                        platform::keychain::ItemQuery query, std::string objectClass,
                                                        KeychainRef keychain);

  const std::string service_;
  const std::shared_ptr<DUUKeychainObjectCache> inMemoryCache_;
  const platform::dispatch::Queue keychainQueue_;
  const platform::dispatch::Queue inMemoryCacheQueue_;
  mutable std::mutex keychainRefMutex_;
  KeychainRef keychainRef_;
};

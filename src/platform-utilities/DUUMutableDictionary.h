#pragma once
// A key-value dictionary that any thread may use. Every operation takes effect in the order it was
// issued: a read issued after a write on the same thread sees that write. One mutex guards the map
// (a critical section per operation), which gives that order without a queue hop per write and
// without the self-deadlock a synchronous queue read has when called from the queue itself.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

template <class Key = std::string, class Object = platform::Value>
class DUUMutableDictionary {
 public:
  using Map = std::map<Key, Object, std::less<>>;

  DUUMutableDictionary() = default;
  DUUMutableDictionary(const DUUMutableDictionary&) = delete;
  DUUMutableDictionary& operator=(const DUUMutableDictionary&) = delete;

  template <class K>
  std::optional<Object> objectForKey(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  template <class K>
  std::optional<Object> objectForKeyedSubscript(const K& key) const {
    return objectForKey(key);
  }

  void setObject(Object object, Key key) {
    std::optional<Object> replaced;  // destroyed outside the lock: its destructor may use this dictionary
    std::lock_guard lock(mutex_);
    auto [it, inserted] = objects_.try_emplace(std::move(key), std::move(object));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(object);
    }
  }
  // An empty object removes the key.
  void setObjectForKeyedSubscript(std::optional<Object> object, Key key) {
    if (object) {
      setObject(std::move(*object), std::move(key));
    } else {
      removeObjectForKey(key);
    }
  }

  template <class K>
  void removeObjectForKey(const K& key) {
    std::optional<Object> removed;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return;
    removed.emplace(std::move(it->second));
    objects_.erase(it);
  }
  void removeAllObjects() {
    Map old;
    {
      std::lock_guard lock(mutex_);
      old.swap(objects_);
    }  // the objects are destroyed outside the lock: their destructors may use this dictionary
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }
  std::vector<Key> allKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<Key> keys;
    keys.reserve(objects_.size());
    for (const auto& entry : objects_) keys.push_back(entry.first);
    return keys;
  }
  // A snapshot: later writes do not change it.
  Map dictionary() const {
    std::lock_guard lock(mutex_);
    return objects_;
  }
  // The description of the content as a dictionary value; only for dictionaries of values.
  std::string description() const {
    platform::Value::Dict dict;
    for (auto& [key, object] : dictionary()) dict.emplace(key, object);
    return platform::Value(std::move(dict)).description();
  }

 private:
  mutable std::mutex mutex_;
  Map objects_;
};

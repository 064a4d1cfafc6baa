/*
 * Stores per-tag heartbeat values in one dictionary under a single user-defaults key. The defaults
 * object's own lock is held around each read and each read-modify-write, so concurrent setters do
 * not drop each other's tags.
 */
#include "platform-utilities/DUUHeartbeatDateStorageUserDefaults.h"

using platform::Value;

DUUHeartbeatDateStorageUserDefaults::DUUHeartbeatDateStorageUserDefaults(std::shared_ptr<DUUUserDefaults> userDefaults,
                                                                         std::string key)
    : userDefaults_(std::move(userDefaults)), key_(std::move(key)) {}

Value::Dict DUUHeartbeatDateStorageUserDefaults::heartbeatDictionaryFromDefaults() const {
  // An absent key gives an empty dictionary.
  return userDefaults_->dictionaryForKey(key_).value_or(Value::Dict{});
}

std::optional<Value> DUUHeartbeatDateStorageUserDefaults::heartbeatDateForTag(const std::string& tag) {
  std::lock_guard lock(userDefaults_->objectLock());
  Value::Dict dictionary = heartbeatDictionaryFromDefaults();
  auto it = dictionary.find(tag);
  if (it == dictionary.end()) return std::nullopt;
  // The value is returned as stored, whether or not it is a date.
  return it->second;
}

bool DUUHeartbeatDateStorageUserDefaults::setHearbeatDate(Value::Date date, const std::string& tag) {
  std::lock_guard lock(userDefaults_->objectLock());
  Value::Dict dictionary = heartbeatDictionaryFromDefaults();
  dictionary.insert_or_assign(tag, Value(date));
  userDefaults_->setObject(Value(std::move(dictionary)), key_);
  return true;
}

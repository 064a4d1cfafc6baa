/*
 * Wraps one shared preferences store and one key: read copies the stored data value's bytes into a
 * string, and write copies a string's bytes back into a data value, so the bytes round-trip
 * unchanged.
 */
#include "app-configuration/heartbeats/UserDefaultsStorage.h"

#include "platform/defaults/PreferencesStore.h"

namespace DazozovaCoreInternal {

using platform::Value;

UserDefaultsStorage::UserDefaultsStorage(std::shared_ptr<platform::defaults::PreferencesStore> defaults,
                                         std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

platform::Result<std::string> UserDefaultsStorage::read() {
  const std::optional<Value> value = defaults_->get(key_);
  const Value::Data* data = value ? value->data() : nullptr;
  if (!data) return storageError(StorageError::readError);
  return std::string(data->begin(), data->end());
}

platform::Status UserDefaultsStorage::write(const std::optional<std::string>& data) {
  if (!data) {
    // Removal reports no outcome here, so clearing the record always succeeds.
    defaults_->remove(key_);
    return {};
  }
  // Only a set that the preferences store reports as failed becomes writeError.
  if (!defaults_->set(key_, Value(Value::Data(data->begin(), data->end())))) {
    return storageError(StorageError::writeError);
  }
  return {};
}

void UserDefaultsStorage::setAsideUnreadable(std::string_view) {}

}  // namespace DazozovaCoreInternal

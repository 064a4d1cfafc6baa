#pragma once
// The last date a heartbeat was sent, per tag, as a dictionary under one key of a user-defaults object.
#include <memory>
#include <optional>
#include <string>

#include "platform-utilities/DUUUserDefaults.h"

class DUUHeartbeatDateStorageUserDefaults {
 public:
  DUUHeartbeatDateStorageUserDefaults(std::shared_ptr<DUUUserDefaults> userDefaults, std::string key);

  // What is stored for the tag, whatever its kind.
  std::optional<platform::Value> heartbeatDateForTag(const std::string& tag);
  // Always true: the value is handed to the defaults, which write it later.
  bool setHearbeatDate(platform::Value::Date date, const std::string& tag);

 private:
  platform::Value::Dict heartbeatDictionaryFromDefaults() const;

  const std::shared_ptr<DUUUserDefaults> userDefaults_;
  const std::string key_;
};

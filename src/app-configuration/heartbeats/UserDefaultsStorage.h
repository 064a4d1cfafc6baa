#pragma once
// The heartbeat store's bytes as one data value under a key of a user-defaults domain. The store itself
// always keeps its bytes in a file (FileStorage); this back-end is for a caller that keeps them with its
// other preferences instead.
#include <memory>
#include <string>

#include "app-configuration/heartbeats/Storage.h"

namespace platform::defaults {
class PreferencesStore;
}

namespace DazozovaCoreInternal {

class UserDefaultsStorage : public Storage {
 public:
  UserDefaultsStorage(std::shared_ptr<platform::defaults::PreferencesStore> defaults, std::string key);

  // readError when the key holds nothing, or a value that is not data.
  platform::Result<std::string> read() override;
  // Data is stored under the key; none removes the key.
  platform::Status write(const std::optional<std::string>& data) override;
  // A value has no place beside it to be kept in, so the next write replaces it.
  void setAsideUnreadable(std::string_view reason) override;

  const std::string& key() const { return key_; }

 private:
  const std::shared_ptr<platform::defaults::PreferencesStore> defaults_;
  const std::string key_;
};

}  // namespace DazozovaCoreInternal

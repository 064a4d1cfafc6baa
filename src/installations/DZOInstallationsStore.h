#pragma once
// Keeps installation records across launches: the record's stored form as a keychain item, plus an
// existence marker in a user-defaults suite. A keychain record is read only while its marker exists;
// the marker is written after the keychain write succeeded and cleared after the keychain item is gone.
#include <memory>
#include <optional>
#include <string>

#include "installations/DZOInstallationsItem.h"
#include "platform-utilities/DUUKeychainStorage.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/dispatch/Dispatch.h"
#include "promises/DZPPromise.h"

inline constexpr const char* kDZOInstallationsStoreUserDefaultsID = "com.dazozova.DZOInstallations";
inline constexpr const char* kDZOInstallationsStoreQueueLabel = "com.dazozova.DZOInstallationsStore";

class DZOInstallationsStore {
 public:
  // The marker suite is the access group when one is given, else "com.dazozova.DZOInstallations".
  DZOInstallationsStore(std::shared_ptr<DUUKeychainStorage> secureStorage, std::optional<std::string> accessGroup);

  // Rejected with the not-found error (code 0) when there is no marker or no keychain record.
  DZPPromise<DZOInstallationsItem> installationForAppID(const std::string& appID, const std::string& appName);
  DZPPromise<void> saveInstallation(const DZOInstallationsItem& installationItem);
  DZPPromise<void> removeInstallationForAppID(const std::string& appID, const std::string& appName);
  DZPPromise<void> installationExistsForAppID(const std::string& appID, const std::string& appName);
  DZPPromise<void> setInstallationExists(bool exists, const std::string& itemID);

  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  const std::shared_ptr<DUUUserDefaults>& userDefaults() const { return userDefaults_; }

 private:
  // Holds no reference to the store, so pending steps never outlive what they use.
  static DZPPromise<void> setMarker(const platform::dispatch::Queue& queue, std::shared_ptr<DUUUserDefaults> defaults,
                                    bool exists, std::string itemID);

  const std::shared_ptr<DUUKeychainStorage> secureStorage_;
  const std::optional<std::string> accessGroup_;
  const platform::dispatch::Queue queue_;
  const std::shared_ptr<DUUUserDefaults> userDefaults_;
};

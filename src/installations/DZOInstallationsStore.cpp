/*
 * Stores installation records by pairing a keychain item with a user-defaults marker under the
 * same identifier, the app ID followed by the name. Every step after a keychain call and every
 * marker read or write runs on the one serial queue, so marker reads and writes happen in the
 * order they were queued. The lambdas capture copies of the storage, group, queue and defaults
 * rather than the store itself.
 */
#include "installations/DZOInstallationsStore.h"

#include "installations/DZOInstallationsErrorUtil.h"

using platform::Error;

DZOInstallationsStore::DZOInstallationsStore(std::shared_ptr<DUUKeychainStorage> secureStorage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(secureStorage)),
      // An empty group names no group.
      accessGroup_(accessGroup && !accessGroup->empty() ? std::move(accessGroup) : std::nullopt),
      queue_(platform::dispatch::Queue::serial(kDZOInstallationsStoreQueueLabel)),
      userDefaults_(std::make_shared<DUUUserDefaults>(
          accessGroup_ ? *accessGroup_ : std::string(kDZOInstallationsStoreUserDefaultsID))) {
  // Done in the constructor so that both archive classes are registered before any keychain read
  // this store starts.
  DZOInstallationsRegisterSecureCodingClasses();
}

DZPPromise<DZOInstallationsItem> DZOInstallationsStore::installationForAppID(const std::string& appID,
                                                                             const std::string& appName) {
  const std::string itemID = DZOInstallationsItem::identifierWithAppID(appID, appName);
  auto storage = secureStorage_;
  auto group = accessGroup_;
  // Without a marker the promise is rejected before the keychain is asked.
  return installationExistsForAppID(appID, appName)
      .then(queue_, [storage, itemID, group]() {
        return storage->getObjectForKey(itemID, DZOInstallationsStoredItem::kClassName, group);
      })
      .then(queue_, [appID, appName](const DUUKeychainStorage::Object& object) -> DZPResolution<DZOInstallationsItem> {
        auto stored = std::dynamic_pointer_cast<DZOInstallationsStoredItem>(object);
        // Anything but a stored item, including a null object, is reported as not found.
        if (!stored) return DZOInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
        DZOInstallationsItem item(appID, appName);
        item.updateWithStoredItem(*stored);
        return item;
      });
}

DZPPromise<void> DZOInstallationsStore::saveInstallation(const DZOInstallationsItem& installationItem) {
  auto stored = std::make_shared<DZOInstallationsStoredItem>(installationItem.storedItem());
  const std::string itemID = installationItem.identifier();
  // The marker follows only a successful keychain write, so a marker never points at nothing new.
  return secureStorage_->setObject(stored, itemID, accessGroup_)
      .then(queue_, [queue = queue_, defaults = userDefaults_, itemID]() {
        return setMarker(queue, defaults, true, itemID);
      });
}

DZPPromise<void> DZOInstallationsStore::removeInstallationForAppID(const std::string& appID,
                                                                   const std::string& appName) {
  const std::string itemID = DZOInstallationsItem::identifierWithAppID(appID, appName);
  // If the keychain removal fails, the marker is left in place, so later reads still go to the
  // keychain.
  return secureStorage_->removeObjectForKey(itemID, accessGroup_)
      .then(queue_, [queue = queue_, defaults = userDefaults_, itemID]() {
        return setMarker(queue, defaults, false, itemID);
      });
}

DZPPromise<void> DZOInstallationsStore::installationExistsForAppID(const std::string& appID,
                                                                   const std::string& appName) {
  const std::string itemID = DZOInstallationsItem::identifierWithAppID(appID, appName);
  auto defaults = userDefaults_;
  return DZPPromise<void>::run(queue_, [defaults, itemID, appID, appName]() -> DZPResolution<void> {
    // Any stored value under the key counts as a marker, not only true.
    if (defaults->objectForKey(itemID)) return DZPResolution<void>();
    return DZOInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
  });
}

DZPPromise<void> DZOInstallationsStore::setInstallationExists(bool exists, const std::string& itemID) {
  return setMarker(queue_, userDefaults_, exists, itemID);
}

DZPPromise<void> DZOInstallationsStore::setMarker(const platform::dispatch::Queue& queue,
                                                  std::shared_ptr<DUUUserDefaults> defaults, bool exists,
                                                  std::string itemID) {
  return DZPPromise<void>::run(queue, [defaults = std::move(defaults), exists, itemID = std::move(itemID)]() {
    // Clearing removes the key rather than writing false, since installationExistsForAppID treats
    // any value as present.
    if (exists) {
      defaults->setBool(true, itemID);
    } else {
      defaults->removeObjectForKey(itemID);
    }
  });
}

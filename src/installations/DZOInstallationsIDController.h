#pragma once
// The engine of the installation identity for one app: gets the installation (stored, migrated from an
// earlier instance ID, or new), registers it with the installations service when needed, keeps a valid
// auth token, recovers when the service no longer knows the installation, and deletes it. Concurrent
// callers of one operation share its pending promise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "installations/DZOInstallationsAPIService.h"
#include "installations/DZOInstallationsBackoffController.h"
#include "installations/DZOInstallationsIIDStore.h"
#include "installations/DZOInstallationsItem.h"
#include "installations/DZOInstallationsSingleOperationPromiseCache.h"
#include "installations/DZOInstallationsStore.h"
#include "promises/DZPPromise.h"

class DZOApp;

inline constexpr const char* kDZOInstallationIDDidChangeNotification = "DZOInstallationIDDidChangeNotification";
inline constexpr const char* kDZOInstallationIDDidChangeNotificationAppNameKey = "DZOInstallationIDDidChangeNotification";
inline constexpr const char* kDZOInstallationsKeychainServicePrefix = "com.dazozova.DZOInstallations.installations";

// A token with less time left than this is refreshed before it is handed out.
inline constexpr double kDZOInstallationsTokenExpirationThreshold = 3600;
// How many times one token operation replaces an installation the service no longer accepts before it
// gives up: a service answering 401 or 404 to every registration would otherwise make it delete,
// re-create and register installations without end.
inline constexpr int kDZOInstallationsMaxRecoveriesPerOperation = 1;

class DZOInstallationsIDController : public std::enable_shared_from_this<DZOInstallationsIDController> {
  struct Key {};

 public:
  // Wires the parts from the app's options: keychain storage for the app ID's service, the store with the
  // app group as access group, the service with the API key, project ID and the app's heartbeat logger,
  // the legacy stores, a new back-off controller.
  static std::shared_ptr<DZOInstallationsIDController> initWithApp(const std::shared_ptr<DZOApp>& app);
  static std::shared_ptr<DZOInstallationsIDController> make(
      std::string duzevaAppID, std::string appName, std::shared_ptr<DZOInstallationsStore> installationsStore,
      std::shared_ptr<DZOInstallationsAPIService> APIService, std::shared_ptr<DZOInstallationsIIDStore> IIDStore,
      std::shared_ptr<DZOInstallationsIIDTokenStore> IIDTokenStore,
      std::shared_ptr<DZOInstallationsBackoffController> backoffController);

  DZOInstallationsIDController(Key, std::string duzevaAppID, std::string appName,
                               std::shared_ptr<DZOInstallationsStore> installationsStore,
                               std::shared_ptr<DZOInstallationsAPIService> APIService,
                               std::shared_ptr<DZOInstallationsIIDStore> IIDStore,
                               std::shared_ptr<DZOInstallationsIIDTokenStore> IIDTokenStore,
                               std::shared_ptr<DZOInstallationsBackoffController> backoffController);

  DZPPromise<DZOInstallationsItem> getInstallationItem();
  // A record whose auth token is valid for at least an hour more (always a new one when forced).
  DZPPromise<DZOInstallationsItem> getAuthTokenForcingRefresh(bool forceRefresh);
  DZPPromise<void> deleteInstallation();

  static std::string keychainServiceWithAppID(std::string_view appID);

  const std::string& appID() const { return appID_; }
  const std::string& appName() const { return appName_; }
  bool isDefaultApp() const;

 private:
  void setUpCaches();
  DZPPromise<DZOInstallationsItem> createGetInstallationItemPromise();
  DZPPromise<DZOInstallationsItem> getStoredInstallation();
  DZPPromise<DZOInstallationsItem> createAndSaveFID();
  DZPPromise<DZOInstallationsItem> migrateOrGenerateInstallation();
  DZOInstallationsItem createInstallationWithFID(std::string FID, std::optional<std::string> IIDDefaultToken) const;
  DZPPromise<DZOInstallationsItem> installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                              int recoveriesLeft);
  DZPPromise<DZOInstallationsItem> registerInstallationIfNeeded(const DZOInstallationsItem& installation);
  DZPPromise<DZOInstallationsItem> refreshAuthTokenForInstallation(const DZOInstallationsItem& installation);
  DZPPromise<DZOInstallationsItem> regenerateFIDOnRefreshTokenErrorIfNeeded(const platform::Error& error,
                                                                          int recoveriesLeft);
  void updateBackoffWithSuccess(bool success, const std::optional<platform::Error>& APIError);
  DZPPromise<void> createDeleteInstallationPromise();
  std::optional<DZPPromise<DZOInstallationsItem>> mostRecentInstallationOperation() const;
  DZPPromise<DZOInstallationsItem> sendDeleteInstallationRequestIfNeeded(const DZOInstallationsItem& installation);
  DZPPromise<void> deleteInstallationLocally(const DZOInstallationsItem& installation);
  void installationIDDidChangeNotification() const;

  const std::string appID_;
  const std::string appName_;
  const std::shared_ptr<DZOInstallationsStore> installationsStore_;
  const std::shared_ptr<DZOInstallationsIIDStore> IIDStore_;
  const std::shared_ptr<DZOInstallationsIIDTokenStore> IIDTokenStore_;
  const std::shared_ptr<DZOInstallationsAPIService> APIService_;
  const std::shared_ptr<DZOInstallationsBackoffController> backoffController_;
  std::unique_ptr<DZOInstallationsSingleOperationPromiseCache<DZOInstallationsItem>> getInstallationPromiseCache_;
  std::unique_ptr<DZOInstallationsSingleOperationPromiseCache<DZOInstallationsItem>> authTokenPromiseCache_;
  std::unique_ptr<DZOInstallationsSingleOperationPromiseCache<DZOInstallationsItem>>
      authTokenForcingRefreshPromiseCache_;
  std::unique_ptr<DZOInstallationsSingleOperationPromiseCache<void>> deleteInstallationPromiseCache_;
};

/*
 * Manages one app's installation: it loads or creates the installation ID, registers it with the
 * service, keeps its auth token fresh and deletes it. Public calls go through single-operation
 * promise caches, so concurrent callers of one operation share a single pending promise, and the
 * cached operations hold only a weak reference to the controller. Items pass along promise chains:
 * the store supplies and saves them, the API service talks to the server, and the back-off
 * controller is checked before registration and token refresh and updated after them. A 401 or 404
 * on the token path leads to local deletion and a fresh installation, limited by a recovery count.
 * ID changes are posted to the notification center together with the app name.
 */
#include "installations/DZOInstallationsIDController.h"

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/notifications/NotificationCenter.h"

using platform::Error;
using Item = DZOInstallationsItem;
using ItemPromise = DZPPromise<DZOInstallationsItem>;

namespace {

constexpr const char* kService = kDZOLoggerServiceInstallations;

// What an operation answers when its controller is gone before it could start.
Error controllerGoneError() {
  return DZOInstallationsErrorUtil::installationsErrorWithCode(DZOInstallationsErrorCodeUnknown,
                                                               "The installations controller no longer exists.",
                                                               std::nullopt);
}

}  // namespace

// Options that are missing become empty strings. The keychain service name includes the app ID, so
// each app's secure storage is kept apart. If the app's heartbeat logger is of another type,
// dynamic_pointer_cast gives the service a null logger.
std::shared_ptr<DZOInstallationsIDController> DZOInstallationsIDController::initWithApp(
    const std::shared_ptr<DZOApp>& app) {
  auto options = app->options();
  const std::string appID = options->duzevaAppID().value_or("");
  auto secureStorage = std::make_shared<DUUKeychainStorage>(keychainServiceWithAppID(appID));
  auto store = std::make_shared<DZOInstallationsStore>(secureStorage, options->appGroupID());
  auto service = std::make_shared<DZOInstallationsAPIService>(
      options->APIKey().value_or(""), options->projectID().value_or(""),
      std::dynamic_pointer_cast<DZOHeartbeatLogger>(app->heartbeatLogger()));
  return make(appID, app->name(), std::move(store), std::move(service), std::make_shared<DZOInstallationsIIDStore>(),
              std::make_shared<DZOInstallationsIIDTokenStore>(options->DZMSenderID()),
              std::make_shared<DZOInstallationsBackoffController>());
}

// setUpCaches calls weak_from_this, which only works once the object is owned by a shared_ptr.
// That is why the caches are built here, after make_shared, and not in the constructor.
std::shared_ptr<DZOInstallationsIDController> DZOInstallationsIDController::make(
    std::string duzevaAppID, std::string appName, std::shared_ptr<DZOInstallationsStore> installationsStore,
    std::shared_ptr<DZOInstallationsAPIService> APIService, std::shared_ptr<DZOInstallationsIIDStore> IIDStore,
    std::shared_ptr<DZOInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<DZOInstallationsBackoffController> backoffController) {
  auto controller = std::make_shared<DZOInstallationsIDController>(
      Key{}, std::move(duzevaAppID), std::move(appName), std::move(installationsStore), std::move(APIService),
      std::move(IIDStore), std::move(IIDTokenStore), std::move(backoffController));
  controller->setUpCaches();
  return controller;
}

DZOInstallationsIDController::DZOInstallationsIDController(
    Key, std::string duzevaAppID, std::string appName, std::shared_ptr<DZOInstallationsStore> installationsStore,
    std::shared_ptr<DZOInstallationsAPIService> APIService, std::shared_ptr<DZOInstallationsIIDStore> IIDStore,
    std::shared_ptr<DZOInstallationsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<DZOInstallationsBackoffController> backoffController)
    : appID_(std::move(duzevaAppID)),
      appName_(std::move(appName)),
      installationsStore_(std::move(installationsStore)),
      IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)),
      APIService_(std::move(APIService)),
      backoffController_(std::move(backoffController)) {}

void DZOInstallationsIDController::setUpCaches() {
  std::weak_ptr<DZOInstallationsIDController> weak = weak_from_this();
  // Each operation captures only the weak pointer, so a cache never keeps the controller alive. If
  // the controller is gone when a new promise is needed, that promise rejects with
  // controllerGoneError. The plain and forced token caches differ only in the forceRefresh flag
  // they pass.
  auto itemCache = [weak](auto operation) {
    return std::make_unique<DZOInstallationsSingleOperationPromiseCache<Item>>([weak, operation]() -> ItemPromise {
      auto self = weak.lock();
      if (!self) return ItemPromise::resolvedWith(controllerGoneError());
      return operation(*self);
    });
  };
  getInstallationPromiseCache_ = itemCache([](DZOInstallationsIDController& self) {
    return self.createGetInstallationItemPromise();
  });
  authTokenPromiseCache_ = itemCache([](DZOInstallationsIDController& self) {
    return self.installationWithValidAuthTokenForcingRefresh(false, kDZOInstallationsMaxRecoveriesPerOperation);
  });
  authTokenForcingRefreshPromiseCache_ = itemCache([](DZOInstallationsIDController& self) {
    return self.installationWithValidAuthTokenForcingRefresh(true, kDZOInstallationsMaxRecoveriesPerOperation);
  });
  deleteInstallationPromiseCache_ =
      std::make_unique<DZOInstallationsSingleOperationPromiseCache<void>>([weak]() -> DZPPromise<void> {
        auto self = weak.lock();
        if (!self) return DZPPromise<void>::resolvedWith(controllerGoneError());
        return self->createDeleteInstallationPromise();
      });
}

std::string DZOInstallationsIDController::keychainServiceWithAppID(std::string_view appID) {
  // The name is the prefix, a dot, then the app ID. With an empty app ID, the name ends in the
  // dot.
  return platform::format("%@.%@", kDZOInstallationsKeychainServicePrefix, appID);
}

// Only the default app reads legacy IID data when it creates an ID and deletes the legacy IID when
// it removes one.
bool DZOInstallationsIDController::isDefaultApp() const { return appName_ == kDZODefaultAppName; }

// ---- getting the installation ---------------------------------------------------------------------------

ItemPromise DZOInstallationsIDController::getInstallationItem() {
  // Concurrent callers get the same pending promise instead of each starting its own load.
  return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

ItemPromise DZOInstallationsIDController::createGetInstallationItemPromise() {
  DZOLogAtDebugLevel(kService, "I-DZI002000", "%s, appName: %@",
                     "-[DZOInstallationsIDController createGetInstallationItemPromise]", appName_);
  auto self = shared_from_this();
  // Any failure to read or validate the stored installation, including there being none, leads to
  // a new ID; the kind of error is not distinguished.
  auto installation = getStoredInstallation().recover([self](const Error&) { return self->createAndSaveFID(); });
  // Registers a new installation in the background; nobody waits for it here.
  installation.then([weak = weak_from_this()](const Item&) {
    // The weak capture means nothing is started once the controller is gone. The call goes through
    // the token caches, so it joins any token request already pending.
    if (auto self = weak.lock()) (void)self->getAuthTokenForcingRefresh(false);
  });
  return installation;
}

ItemPromise DZOInstallationsIDController::getStoredInstallation() {
  // A stored item that fails validation becomes a rejection carrying that validation error.
  // createGetInstallationItemPromise then turns that rejection into a new ID.
  return installationsStore_->installationForAppID(appID_, appName_)
      .then([](const Item& installation) -> DZPResolution<Item> {
        auto valid = installation.isValid();
        if (!valid.ok()) {
          DZOLogAtWarningLevel(kService, "I-DZI002004", "Stored installation validation error: %@",
                               valid.error().description());
          return valid.error();
        }
        return installation;
      });
}

ItemPromise DZOInstallationsIDController::createAndSaveFID() {
  auto self = shared_from_this();
  return migrateOrGenerateInstallation()
      .then([self](const Item& installation) {
        // The notification in the next step runs only after this save succeeds. If the save fails,
        // the rejection continues on and nothing is posted.
        return self->installationsStore_->saveInstallation(installation).then([installation] { return installation; });
      })
      .then([self](const Item& installation) {
        self->installationIDDidChangeNotification();
        return installation;
      });
}

ItemPromise DZOInstallationsIDController::migrateOrGenerateInstallation() {
  // Apps other than the default app always get a fresh FID and never read the legacy stores.
  if (!isDefaultApp()) return ItemPromise::resolvedWith(createInstallationWithFID(Item::generateFID(), std::nullopt));
  auto self = shared_from_this();
  // Both legacy values are needed. found[0] is the IID and found[1] is the token, in the order of
  // the list. If either lookup rejects, recover falls back to a fresh FID with no token.
  return DZPPromise<std::string>::all({IIDStore_->existingIID(), IIDTokenStore_->existingIIDDefaultToken()})
      .then([self](const std::vector<std::string>& found) { return self->createInstallationWithFID(found[0], found[1]); })
      .recover([self](const Error&) { return self->createInstallationWithFID(Item::generateFID(), std::nullopt); });
}

Item DZOInstallationsIDController::createInstallationWithFID(std::string FID,
                                                             std::optional<std::string> IIDDefaultToken) const {
  Item installation(appID_, appName_);
  installation.dazozovaInstallationID = std::move(FID);
  installation.IIDDefaultToken = std::move(IIDDefaultToken);
  // A new item starts unregistered, so the next token request registers it first.
  installation.registrationStatus = DZOInstallationsStatusUnregistered;
  return installation;
}

// ---- auth token ------------------------------------------------------------------------------------------

ItemPromise DZOInstallationsIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
  if (forceRefresh) return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
  // A forced refresh under way gives a token at least as fresh as a plain request would.
  if (auto forced = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) return *forced;
  return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

ItemPromise DZOInstallationsIDController::installationWithValidAuthTokenForcingRefresh(bool forceRefresh,
                                                                                     int recoveriesLeft) {
  DZOLogAtDebugLevel(kService, "I-DZI002001",
                     "-[DZOInstallationsIDController installationWithValidAuthTokenForcingRefresh:%@], appName: %@",
                     static_cast<int>(forceRefresh), appName_);
  auto self = shared_from_this();
  // The chain gets the item, registers it if needed, then either keeps the token or refreshes it.
  // Any rejection from any step goes to regenerateFIDOnRefreshTokenErrorIfNeeded, together with
  // this call's recovery count.
  return getInstallationItem()
      .then([self](const Item& installation) { return self->registerInstallationIfNeeded(installation); })
      .then([self, forceRefresh](const Item& installation) -> ItemPromise {
        const double now = platform::clock::wallTime();
        const auto& expiration = installation.authToken.expirationDate;
        // A token with no expiration date is always refreshed. A token is kept only if it has at
        // least the threshold left before it expires.
        if (!forceRefresh && expiration && *expiration - now >= kDZOInstallationsTokenExpirationThreshold) {
          return ItemPromise::resolvedWith(installation);
        }
        return self->refreshAuthTokenForInstallation(installation);
      })
      .recover([self, recoveriesLeft](const Error& error) {
        return self->regenerateFIDOnRefreshTokenErrorIfNeeded(error, recoveriesLeft);
      });
}

ItemPromise DZOInstallationsIDController::registerInstallationIfNeeded(const Item& installation) {
  // Registered items skip both the request and the back-off check.
  if (installation.registrationStatus == DZOInstallationsStatusRegistered) return ItemPromise::resolvedWith(installation);
  if (!backoffController_->isNextRequestAllowed()) {
    // When back-off refuses, the rejection records no new back-off event, so the wait is not
    // extended.
    return ItemPromise::resolvedWith(DZOInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  // The sent ID is kept so it can be compared with the ID the service answers with.
  const auto sentFID = installation.dazozovaInstallationID;
  return APIService_->registerInstallation(installation)
      .catchError([self](const Error& error) {
        self->updateBackoffWithSuccess(false, error);
        // 400, 403 and 404 are also logged at error level, since the message points the user to
        // their configuration file.
        if (DZOInstallationsErrorUtil::isAPIError(error, 400) || DZOInstallationsErrorUtil::isAPIError(error, 403) ||
            DZOInstallationsErrorUtil::isAPIError(error, 404)) {
          DZOLogAtErrorLevel(kService, "I-DZI002003",
                             "Dazozova Installation registration failed for app with name: %@, error:\n%@\nPlease "
                             "make sure you use valid ZadadeRaruzid-Odir.plist",
                             self->appName_, DZOInstallationsFailureReason(error));
        }
      })
      .then([self, sentFID](const Item& registered) {
        self->updateBackoffWithSuccess(true, std::nullopt);
        return self->installationsStore_->saveInstallation(registered).then([self, sentFID, registered] {
          // The notification is posted only when the service assigned an ID different from the one
          // that was sent.
          if (registered.dazozovaInstallationID != sentFID) self->installationIDDidChangeNotification();
          return registered;
        });
      });
}

ItemPromise DZOInstallationsIDController::refreshAuthTokenForInstallation(const Item& installation) {
  if (!backoffController_->isNextRequestAllowed()) {
    return ItemPromise::resolvedWith(DZOInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  return APIService_->refreshAuthTokenForInstallation(installation)
      .catchError([self](const Error& error) { self->updateBackoffWithSuccess(false, error); })
      .then([self](const Item& refreshed) {
        self->updateBackoffWithSuccess(true, std::nullopt);
        // The refreshed item is saved before it is returned, so the store holds the new token.
        return self->installationsStore_->saveInstallation(refreshed).then([refreshed] { return refreshed; });
      });
}

ItemPromise DZOInstallationsIDController::regenerateFIDOnRefreshTokenErrorIfNeeded(const Error& error,
                                                                                  int recoveriesLeft) {
  // A 401 or 404 means the service no longer accepts this installation. Each recovery takes the
  // current item, deletes it locally, then starts again with one recovery fewer. The new start
  // finds no stored item and creates a fresh ID. When the count reaches 0, the error passes
  // through unchanged.
  const bool serviceForgotInstallation =
      DZOInstallationsErrorUtil::isAPIError(error, 401) || DZOInstallationsErrorUtil::isAPIError(error, 404);
  if (!serviceForgotInstallation || recoveriesLeft <= 0) return ItemPromise::resolvedWith(error);
  auto self = shared_from_this();
  return getInstallationItem()
      .then([self](const Item& installation) { return self->deleteInstallationLocally(installation); })
      .then([self, recoveriesLeft]() {
        return self->installationWithValidAuthTokenForcingRefresh(false, recoveriesLeft - 1);
      });
}

void DZOInstallationsIDController::updateBackoffWithSuccess(bool success, const std::optional<Error>& APIError) {
  // A success restarts the count of the next failure run at 1.
  if (success) {
    backoffController_->registerEvent(DZOInstallationsBackoffEventSuccess);
    return;
  }
  if (!APIError) return;
  auto status = DZOInstallationsHTTPError::HTTPStatusCode(*APIError);
  if (!status) return;  // transport and parse failures say nothing about the service's patience
  // 400 and 403 block requests for 86400 seconds. 401 and 404 record nothing, because recovery
  // handles them, and the previous event stays in place. Every other status is recoverable: for
  // example, two 503s in a row give a count of 2 and a wait of 4 seconds plus the fraction.
  switch (*status) {
    case 400:
    case 403:
      backoffController_->registerEvent(DZOInstallationsBackoffEventUnrecoverableFailure);
      break;
    case 401:
    case 404:
      break;
    default:
      backoffController_->registerEvent(DZOInstallationsBackoffEventRecoverableFailure);
  }
}

// ---- deleting ----------------------------------------------------------------------------------------------

DZPPromise<void> DZOInstallationsIDController::deleteInstallation() {
  // Concurrent delete calls share a single pending deletion.
  return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

DZPPromise<void> DZOInstallationsIDController::createDeleteInstallationPromise() {
  DZOLogAtDebugLevel(kService, "I-DZI002002", "%s, appName: %@",
                     "-[DZOInstallationsIDController createDeleteInstallationPromise]", appName_);
  auto self = shared_from_this();
  // If a get or token operation is pending, deletion waits for it and acts on the item it ends
  // with rather than on an older stored item. A forced refresh is preferred over a plain token
  // request.
  auto start = mostRecentInstallationOperation();
  return (start ? *start : getStoredInstallation())
      .then([self](const Item& installation) { return self->sendDeleteInstallationRequestIfNeeded(installation); })
      .then([self](const Item& installation) { return self->deleteInstallationLocally(installation); });
}

std::optional<ItemPromise> DZOInstallationsIDController::mostRecentInstallationOperation() const {
  if (auto forced = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) return forced;
  if (auto token = authTokenPromiseCache_->getExistingPendingPromise()) return token;
  return getInstallationPromiseCache_->getExistingPendingPromise();
}

ItemPromise DZOInstallationsIDController::sendDeleteInstallationRequestIfNeeded(const Item& installation) {
  // An unregistered item was never sent to the service, so it is only deleted locally. This check
  // relies on how the status values are ordered.
  if (installation.registrationStatus <= DZOInstallationsStatusUnregistered) {
    return ItemPromise::resolvedWith(installation);
  }
  return APIService_->deleteInstallation(installation).recover([installation](const Error& error) -> DZPResolution<Item> {
    // The service no longer knows it: as good as deleted.
    if (DZOInstallationsErrorUtil::isAPIError(error, 404)) return installation;
    return error;
  });
}

DZPPromise<void> DZOInstallationsIDController::deleteInstallationLocally(const Item& installation) {
  auto self = shared_from_this();
  // The item is removed by its own app ID and name. The notification is posted only after the
  // removal, and for the default app the legacy IID deletion, both succeed.
  return installationsStore_->removeInstallationForAppID(installation.appID(), installation.dazozovaAppName())
      .then([self]() -> DZPPromise<void> {
        if (self->isDefaultApp()) return self->IIDStore_->deleteExistingIID();
        return DZPPromise<void>::resolvedWith(DZPResolution<void>());
      })
      .then([self]() { self->installationIDDidChangeNotification(); });
}

void DZOInstallationsIDController::installationIDDidChangeNotification() const {
  // The notification is posted with no sender; its user info carries the app name, so listeners
  // can pick out their own app.
  platform::notifications::NotificationCenter::defaultCenter().post(
      kDZOInstallationIDDidChangeNotification, nullptr,
      platform::Value::Dict{{kDZOInstallationIDDidChangeNotificationAppNameKey, appName_}});
}

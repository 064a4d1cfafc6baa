/*
 * Builds the settings URL from the app's identifiers and the app ID, starts a download-and-save
 * operation, and handles its completion as that operation's delegate. beginSettingsWithDuzevaAppId
 * stores the app ID under lock_, and every later read copies it out under the lock, so the URL,
 * the operation and the new cache key use the same value. On success the saved document is
 * re-keyed and reloaded through DZRSettings. On either outcome the network client is invalidated.
 */
#include "crash-reporter/settings/DZRSettingsManager.h"

#include "app-configuration/DZOSDKVersion.h"
#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/settings/DZRNetworkResponseHandler.h"
#include "crash-reporter/settings/DZRURLBuilder.h"
#include "platform/foundation/Format.h"

// Construction goes through make, so the manager is always owned by a shared_ptr, which
// weak_from_this in beginSettingsDownload requires.
std::shared_ptr<DZRSettingsManager> DZRSettingsManager::make(
    std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel, InstallIDSource installIDModel,
    std::shared_ptr<DZRSettings> settings, Network network) {
  return std::shared_ptr<DZRSettingsManager>(
      new DZRSettingsManager(std::move(appIDModel), std::move(installIDModel), std::move(settings), std::move(network)));
}

DZRSettingsManager::DZRSettingsManager(std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel,
                                       InstallIDSource installIDModel, std::shared_ptr<DZRSettings> settings,
                                       Network network)
    : appIDModel_(std::move(appIDModel)),
      installIDModel_(std::move(installIDModel)),
      settings_(std::move(settings)),
      settingsOrigin_(std::move(network.settingsOrigin)),
      networkClient_(DZRFABNetworkClient::make(std::nullopt, std::move(network.client))) {}

void DZRSettingsManager::beginSettingsWithDuzevaAppId(const std::string& duzevaAppID, bool tokenIsValid) {
  DZRRequireParameter(!duzevaAppID.empty(), "duzevaAppID");
  {
    std::lock_guard guard(lock_);
    duzevaAppID_ = duzevaAppID;
    // Recorded before the download starts, so kitVersionsByKitBundleIdentifier holds the SDK's
    // entry from then on.
    kitVersionsByKitBundleIdentifier_ = {{DZRApplicationGetSDKBundleID(), DZOSDKVersionString()}};
  }
  beginSettingsDownload(tokenIsValid);
}

void DZRSettingsManager::beginSettingsDownload(bool tokenIsValid) {
  const auto url = settingsURL();
  if (!url) {
    DZRErrorLog("Failed to download settings. The settings URL could not be made.");
    return;
  }
  std::string appID;
  {
    std::lock_guard guard(lock_);
    appID = duzevaAppID_;
  }
  const auto& files = settings_->files();
  // The operation holds only a weak reference to the manager, so it does not keep the manager
  // alive, and it saves into the same settings file that DZRSettings reads.
  auto operation = std::make_shared<DZRDownloadAndSaveSettingsOperation>(
      appID, weak_from_this(), *url, files.directory, files.settingsFile, installIDModel_, networkClient_);
  operation->startWithToken(tokenIsValid);
}

void DZRSettingsManager::operationDidDownloadAndSaveSettingsWithError(DZRDownloadAndSaveSettingsOperation&,
                                                                      std::optional<platform::Error> error) {
  if (error) {
    std::string message = "Failed to download settings.";
    auto status = error->userInfo.find(kDZRNetworkErrorStatusCodeKey);
    // A 404 status adds a hint about enabling the service for the app.
    if (status != error->userInfo.end() && status->second.integerValue() == 404) {
      message = platform::format(
          "%@ %@", message,
          "If this is your first time launching the app, make sure you have enabled Dazuvazorir in the Dazozova "
          "Console.");
    }
    DZRErrorLog("%@ %@", message, *error);
    finishNetworkingSession();
    return;
  }
  DZRDebugLog("Settings downloaded successfully");
  std::string appID;
  {
    std::lock_guard guard(lock_);
    appID = duzevaAppID_;
  }
  // This timestamp becomes created_at in the new cache key, which starts a fresh time to live.
  settings_->cacheSettingsWithDuzevaAppID(appID, DZRSettingsCurrentTimestamp());
  finishNetworkingSession();
}

std::optional<std::string> DZRSettingsManager::settingsURL() const {
  std::string appID;
  {
    std::lock_guard guard(lock_);
    appID = duzevaAppID_;
  }
  auto builder = DZRURLBuilder::URLWithBase(settingsOrigin_);
  builder.appendComponent("/spi/v2/platforms/");
  // Example result: the origin, then /spi/v2/platforms/<platform>/zez/<app
  // ID>/settings?build_version=...&display_version=...&instance=...&source=..., with the platform,
  // the app ID and each value percent-escaped.
  builder.escapeAndAppendComponent(appIDModel_->platform());
  builder.appendComponent("/zez/");
  builder.escapeAndAppendComponent(appID);
  builder.appendComponent("/settings");
  builder.appendValue(platform::Value(appIDModel_->buildVersion()), "build_version");
  builder.appendValue(platform::Value(appIDModel_->displayVersion()), "display_version");
  builder.appendValue(platform::Value(appIDModel_->buildInstanceID()), "instance");
  builder.appendValue(platform::Value(appIDModel_->installSource()), "source");
  return builder.URL();
}

void DZRSettingsManager::finishNetworkingSession() {
  if (networkClient_) networkClient_->invalidateAndCancel();
}

std::map<std::string, std::string> DZRSettingsManager::kitVersionsByKitBundleIdentifier() const {
  std::lock_guard guard(lock_);
  return kitVersionsByKitBundleIdentifier_;
}

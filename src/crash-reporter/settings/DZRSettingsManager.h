#pragma once
// Fetches a fresh settings document from the crash-reporter settings service (once per process, with a
// valid data collection token) and, on success, re-keys and reloads the cached settings.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash-reporter/settings/DZRApplicationIdentifierModel.h"
#include "crash-reporter/settings/DZRDownloadAndSaveSettingsOperation.h"
#include "crash-reporter/settings/DZRFABNetworkClient.h"
#include "crash-reporter/settings/DZRSettings.h"
#include "platform/BuildInfo.h"

// The settings service's origin in the shipped program (the build's CRASH_SETTINGS_HOST).
inline constexpr const char* kDZRSettingsServiceOrigin = "https://" APP_CRASH_SETTINGS_HOST;

class DZRSettingsManager final : public DZRDownloadAndSaveSettingsOperationDelegate,
                                 public std::enable_shared_from_this<DZRSettingsManager> {
 public:
  using InstallIDSource = DZRDownloadAndSaveSettingsOperation::InstallIDSource;

  struct Network {
    std::string settingsOrigin = kDZRSettingsServiceOrigin;
    // How the client sends (transport, retry queue, random source); defaults as the client has them.
    DZRFABNetworkClient::Configuration client;
  };

  static std::shared_ptr<DZRSettingsManager> make(std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel,
                                                  InstallIDSource installIDModel,
                                                  std::shared_ptr<DZRSettings> settings, Network network);
  static std::shared_ptr<DZRSettingsManager> make(std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel,
                                                  InstallIDSource installIDModel,
                                                  std::shared_ptr<DZRSettings> settings) {
    return make(std::move(appIDModel), std::move(installIDModel), std::move(settings), Network());
  }

  // Throws PreconditionFailure when the app ID is empty.
  void beginSettingsWithDuzevaAppId(const std::string& duzevaAppID, bool tokenIsValid);
  void beginSettingsDownload(bool tokenIsValid);
  void operationDidDownloadAndSaveSettingsWithError(DZRDownloadAndSaveSettingsOperation& operation,
                                                    std::optional<platform::Error> error) override;

  // Empty when the app's facts do not make a URL.
  std::optional<std::string> settingsURL() const;
  void finishNetworkingSession();

  const std::shared_ptr<DZRFABNetworkClient>& networkClient() const { return networkClient_; }
  std::map<std::string, std::string> kitVersionsByKitBundleIdentifier() const;

 private:
  DZRSettingsManager(std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel, InstallIDSource installIDModel,
                     std::shared_ptr<DZRSettings> settings, Network network);

  const std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel_;
  const InstallIDSource installIDModel_;
  const std::shared_ptr<DZRSettings> settings_;
  const std::string settingsOrigin_;
  const std::shared_ptr<DZRFABNetworkClient> networkClient_;
  mutable std::mutex lock_;
  std::string duzevaAppID_;
  std::map<std::string, std::string> kitVersionsByKitBundleIdentifier_;
};

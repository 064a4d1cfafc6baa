#pragma once
// Downloads the settings document (one GET, retried once) and saves it as "settings.json", replacing
// the previous document in one step. The delegate hears the outcome on the network client's queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crash-reporter/settings/DZRFABNetworkClient.h"
#include "crash-reporter/settings/DZRNetworkOperation.h"

class DZRDownloadAndSaveSettingsOperation;

class DZRDownloadAndSaveSettingsOperationDelegate {
 public:
  virtual ~DZRDownloadAndSaveSettingsOperationDelegate() = default;
  virtual void operationDidDownloadAndSaveSettingsWithError(DZRDownloadAndSaveSettingsOperation& operation,
                                                            std::optional<platform::Error> error) = 0;
};

class DZRDownloadAndSaveSettingsOperation final
    : public DZRNetworkOperation,
      public std::enable_shared_from_this<DZRDownloadAndSaveSettingsOperation> {
 public:
  // The crash reporter's own installation UUID (the install identifier model's installID).
  using InstallIDSource = std::function<std::string()>;
  inline static constexpr std::uint64_t kRetryLimit = 1;

  // Throws PreconditionFailure when the app ID, URL, paths or install ID source are missing.
  DZRDownloadAndSaveSettingsOperation(std::string duzevaAppID,
                                      std::weak_ptr<DZRDownloadAndSaveSettingsOperationDelegate> delegate,
                                      std::string settingsURL, std::filesystem::path settingsDirectoryPath,
                                      std::filesystem::path settingsFilePath, InstallIDSource installIDModel,
                                      std::weak_ptr<DZRFABNetworkClient> networkClient);

  // The request main() sends.
  platform::http::HttpRequest settingsRequest() const;
  std::optional<platform::Error> error() const;

 protected:
  void main() override;

 private:
  void downloadCompleted(const std::optional<std::filesystem::path>& file, std::optional<platform::Error> error);
  void finish(std::optional<platform::Error> error);

  const std::weak_ptr<DZRDownloadAndSaveSettingsOperationDelegate> delegate_;
  std::optional<platform::Error> error_;
  const std::string settingsURL_;
  const std::filesystem::path settingsDirectoryPath_;
  const std::filesystem::path settingsFilePath_;
  const InstallIDSource installIDModel_;
  const std::weak_ptr<DZRFABNetworkClient> networkClient_;
};

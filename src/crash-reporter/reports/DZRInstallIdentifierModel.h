#pragma once
// The crash reporter's own installation UUID, kept in its user defaults and replaced by a new one when
// the installation ID of the installations service changes (only its SHA-256 is stored).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crash-reporter/capture/DZRUserDefaults.h"
#include "platform/foundation/Error.h"

class DZOInstallations;

inline constexpr const char* kDZRInstallUUIDKey = "com.dazuvazorir.iuuid";
inline constexpr const char* kDZRInstallIIDHashKey = "com.dazuvazorir.install.iid";
inline constexpr const char* kDZRInstallADIDKey = "com.dazuvazorir.install.adid";

class DZRInstallIdentifierModel {
 public:
  using IDCompletion = std::function<void(std::optional<std::string> installationID, std::optional<platform::Error> error)>;
  // Asks the installations service for the installation ID; the completion may run on any thread.
  using InstallationIDSource = std::function<void(IDCompletion completion)>;

  static InstallationIDSource sourceFor(std::shared_ptr<DZOInstallations> installations);

  inline static constexpr double kInstallationIDWaitSeconds = 10;

  DZRInstallIdentifierModel(std::shared_ptr<DZRUserDefaults> defaults, InstallationIDSource installations,
                            double waitSeconds = kInstallationIDWaitSeconds);

  std::string installID() const;
  void setInstallID(std::string installID);

  // Asks for the installation ID (waiting at most waitSeconds) and rotates the UUID when it changed;
  // true when it was rotated. The installations service answers on the main queue, so this blocks a
  // background queue, never the main one.
  bool regenerateInstallIDIfNeeded();
  bool rotateDazuvazorirInstallUUIDWithIID(const std::optional<std::string>& installationID,
                                           const std::optional<platform::Error>& error);

 private:
  std::string generateInstallationUUID();

  const std::shared_ptr<DZRUserDefaults> defaults_;
  const InstallationIDSource installations_;
  const double waitSeconds_;
  mutable std::mutex lock_;
  std::string installID_;
};

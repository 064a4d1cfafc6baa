#pragma once
// Every identifier the engine attaches to what it records and uploads: the app IDs, the app instance ID
// (random, persisted), the ephemeral app instance ID (random, memory only), the diversion key, the session
// stitching token, the resettable device ID with its hash and the limited-ad-tracking flag, the app-data
// consent status, the installation ID and the application's bundle identifier and version fields. It is
// the only writer of the persisted keys of these values.
//
// Mutable state lives on the serial queue "MSRIdentityWorkerQueue": reads hop onto it synchronously and
// writes and the refresh go asynchronously, so a read that follows a write from the same thread sees it.
// Called from its own queue, a read runs in place instead of waiting for itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"

class MSRDefaultIdentitySupport;
class MSRMonitor;
class MSRPersistedConfig;

inline constexpr const char* kMSRIdentityQueueLabel = "MSRIdentityWorkerQueue";
inline constexpr const char* kMSRLibraryVersionBuildConstant = "90600000";
inline constexpr const char* kMSRIDFVCollectionEnabledKey = "DUZEVA_ANALYTICS_IDFV_COLLECTION_ENABLED";
inline constexpr double kMSRSessionStitchingTokenLifetime = 86400;

// The app-data consent status the refresh derives from the platform module.
enum MSRAppleConsentStatus : std::uint64_t {
  kMSRAppleConsentStatusRestricted = 1,
  kMSRAppleConsentStatusDenied = 2,
  kMSRAppleConsentStatusAuthorized = 3,
  kMSRAppleConsentStatusNotDetermined = 4,
  kMSRAppleConsentStatusUnknown = 5,
  kMSRAppleConsentStatusNotSupported = 6,
};

struct MSRIdentityEnvironment {
  std::shared_ptr<MSRDefaultIdentitySupport> identitySupport;  // empty: the shared bridge
  MSRMonitor* monitor = nullptr;                               // empty: the process-wide monitor
};

class MSRIdentity : public std::enable_shared_from_this<MSRIdentity> {
 public:
  // Made once with the shared persisted state; empty (logged, 20003) when it could not be made.
  static std::shared_ptr<MSRIdentity> sharedInstance();
  // Empty (logged, 20004) without persisted state.
  static std::shared_ptr<MSRIdentity> make(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                           MSRIdentityEnvironment environment = {});

  // 90600: the build constant without its last three digits.
  static std::int64_t rovEravaruzodoLibraryVersion();
  static std::int64_t libraryVersionFromBuildConstant(std::string_view constant);
  // The numeric fields of "1.2.3"; non-digits inside a field are dropped (logged, 20002): "1.2b3" gives 1, 23.
  static std::vector<std::int64_t> numericFieldsFromAppVersionNumeric(std::string_view version,
                                                                       MSRMonitor* monitor = nullptr);
  // A new random UUID in upper-case hexadecimal without dashes: 32 characters.
  static std::string randomAppInstanceID();

  // Fixed at creation.
  const std::string& appID() const { return appID_; }
  const std::string& appVersion() const { return appVersion_; }
  std::optional<std::int64_t> appVersionMajor() const { return appVersionMajor_; }
  std::optional<std::int64_t> appVersionMinor() const { return appVersionMinor_; }
  std::optional<std::int64_t> appVersionRelease() const { return appVersionRelease_; }
  std::optional<bool> isIDFVCollectionEnabled() const { return isIDFVCollectionEnabled_; }
  std::int64_t devCertHash() const { return 0; }
  std::optional<std::string> identifierForVendor() const { return std::nullopt; }
  bool iOS14OrAbove() const { return true; }
  bool isFromAppStore() const;

  std::optional<std::string> dazozovaInstallationID() const;
  void setDazozovaInstallationID(std::optional<std::string> installationID);

  // Start a refresh, then read.
  std::uint64_t appleConsentStatus();
  bool limitedAdTracking();
  std::optional<std::string> resettableDeviceID();
  std::optional<std::string> appInstanceID();
  std::optional<std::string> hashedResettableDeviceID();
  bool hasLimitedAdTracking();

  // Read without a refresh.
  std::optional<std::string> appIDFromZEZ();
  std::optional<std::string> appIDFromDaDav();
  bool shouldSetLastAdvertisingIDResetUserProperty();
  // The persisted key; a key that is not exactly 5 characters is replaced by a new one first.
  std::string diversionKey();
  // Drawn on first use and kept in memory until reset.
  std::string ephemeralAppInstanceID();
  // Empty while analytics storage is denied.
  std::optional<std::string> sessionStitchingToken(std::int64_t sessionNumber, bool sessionExpired,
                                                   bool userIDAvailable);

  // Asynchronous writes.
  void setAppInstanceID(std::optional<std::string> appInstanceID);
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  void resetSessionStitchingToken();
  void resetEphemeralAppInstanceID();
  // Only the first non-empty value in the life of the process counts; an empty one is logged (20005, 20007).
  void setAppIDFromZEZ(std::string_view appID);
  void setAppIDFromDaDav(std::string_view appID);

  // Removes the hashed device ID while ad storage is denied and the app instance ID while analytics
  // storage is denied.
  void enforceConsentSettings();
  void updateIdentifiers();
  void updateIdentifiersAndWait();

  const platform::dispatch::Queue& queue() const { return queue_; }

  MSRIdentity(std::shared_ptr<MSRPersistedConfig> persistedConfig, MSRIdentityEnvironment environment);
  MSRIdentity(const MSRIdentity&) = delete;
  MSRIdentity& operator=(const MSRIdentity&) = delete;

 private:
  void setUp();
  MSRMonitor& monitor() const;
  // Runs f on the identity queue and answers its result; in place when already on it.
  template <class F>
  auto onQueue(F&& f) -> decltype(f());
  template <class F>
  auto refreshThenRead(F&& f) -> decltype(f());
  void refreshOnQueue();
  void resetSessionStitchingTokenOnWorkerQueue();
  void resetEphemeralAppInstanceIDOnWorkerQueue();

  const std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  const std::shared_ptr<MSRDefaultIdentitySupport> support_;
  MSRMonitor* const monitor_;
  platform::dispatch::Queue queue_;

  // Fixed once set up.
  std::string appID_;
  std::string appVersion_;
  std::optional<std::int64_t> appVersionMajor_, appVersionMinor_, appVersionRelease_;
  std::optional<bool> isIDFVCollectionEnabled_;

  mutable std::mutex installationIDMutex_;
  std::optional<std::string> dazozovaInstallationID_;

  // Identity queue only.
  std::optional<double> lastAppInstanceIDUpdateTimestamp_;
  std::uint64_t appleConsentStatus_ = 0;
  std::optional<std::string> resettableDeviceID_;
  bool limitedAdTracking_ = false;
  std::optional<std::string> appIDFromZEZ_;
  std::optional<std::string> appIDFromDaDav_;
  std::optional<std::string> sessionStitchingToken_;
  std::int64_t lastSessionNumber_ = 0;
  bool lastIsSessionExpired_ = false;
  std::optional<double> sessionStitchingTokenExpirationTime_;
  std::optional<std::string> ephemeralAppInstanceID_;
};

#pragma once
// The engine's smaller ad-signal services: the ad-personalisation and ad-network-registration answers, the
// automatic user property that marks an advertising-ID reset, the current session ID, and on-device
// conversion measurement (an e-mail address handed over by the application is checked against a data set
// by the optional private-set-membership client, with retries; a match becomes the user property
// "_psmvalue" and the event "_fx").
//
// Everything but the two answers and the two entry points that schedule (sessionIDWithCompletion,
// setUserData) runs on the engine's worker queue, where the network completion and the retry alarm are
// delivered too, so the request state needs no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement/purchases/MSRAdSignalsEngine.h"
#include "measurement/purchases/MSRPrivateSetMembershipClient.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class DUUNetwork;
class MSRAlarm;
class MSRMonitor;
class MSRPersistedConfig;
class MSRRemoteConfigSettings;
class MSRScheduler;

inline constexpr const char* kMSRPSMRetryAlarmName = "On-device conversion measurement timer";
inline constexpr const char* kMSRDefaultAllowAdPersonalizationKey =
    "DUZEVA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
inline constexpr const char* kMSRAdNetworkRegistrationKey = "DUZEVA_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";
inline constexpr const char* kMSRDebugOnDeviceConversionArgument = "-DebugOnDeviceConversionMeasurement";
inline constexpr double kMSRPSMValueLifetime = 7776000.0;  // 90 days
inline constexpr std::int64_t kMSRSessionIDErrorCode = 13;

struct MSRAdSignalsParts {
  std::weak_ptr<MSRAdSignalsEngine> engine;
  std::shared_ptr<MSRScheduler> scheduler;
  std::shared_ptr<DUUNetwork> network;
  std::shared_ptr<MSRPersistedConfig> persistedConfig;
  std::function<MSRRemoteConfigSettings&()> settings;
  MSRMonitor* monitor = nullptr;  // none: the process's monitor
  // The main bundle's Info.plist value of a key (empty: the application's Info.plist).
  std::function<std::optional<platform::Value>(std::string_view key)> infoValue;
  std::function<std::vector<std::string>()> launchArguments;  // empty: the process's
  std::function<bool()> isFromAppStore;                       // empty: MSRAEU::isFAS
  std::string clientClassName = kMSRPrivateSetMembershipClientClassName;
};

class MSRAdSignals : public std::enable_shared_from_this<MSRAdSignals> {
 public:
  using SessionIDCompletion = std::function<void(std::int64_t sessionID, std::optional<platform::Error> error)>;

  static std::shared_ptr<MSRAdSignals> make(MSRAdSignalsParts parts);
  explicit MSRAdSignals(MSRAdSignalsParts parts);
  ~MSRAdSignals();

  // Any thread. An integer 1 (disable) or 0, the boolean NO for an Info.plist value that is not a number,
  // or none when nothing was chosen.
  std::optional<platform::Value> shouldDisableAdPersonalization() const;
  bool shouldAllowAdNetworkRegistration() const;

  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();

  // Any thread; the completion runs on the worker queue (ID 0 with an error of code 13 when there is none).
  void sessionIDWithCompletion(SessionIDCompletion completion);
  // Any thread: reads "email_address" on the worker queue and may start a query.
  void setUserData(platform::Value::Dict userData);
  void setUserDataOnWorkerQueue(const platform::Value::Dict& userData);

  bool shouldRetrievePSMResponseWithEmailAddress(const std::optional<std::string>& emailAddress);
  std::shared_ptr<MSRPrivateSetMembershipClient> PSMClientWithEmailAddress(const std::string& emailAddress);
  // One attempt; also run by the retry alarm and, for a postponed request, by the upload completion.
  void retrievePSMResponse();
  void maybeSchedulePSMRetry();
  void handlePSMValueOnWorkerQueue(const std::string& value);
  void incrementPSMCountOnWorkerQueue();
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  void resetPSMCounts();

  bool isPSMRequestInProgress() const { return isPSMRequestInProgress_; }
  bool isPSMRequestPostponed() const { return isPSMRequestPostponed_; }
  // Worker queue: whether a query waits for the upload in flight to finish; the upload completion takes
  // the mark (clearing it) and then runs the query.
  bool takePSMRequestPostponed() { return std::exchange(isPSMRequestPostponed_, false); }
  std::int32_t PSMStartCount() const { return PSMStartCount_; }
  std::int32_t PSMRetryCount() const { return PSMRetryCount_; }

 private:
  MSRMonitor& monitor() const;
  std::optional<platform::Value> infoValue(std::string_view key) const;
  std::optional<MSRDatabaseUserAttribute> storedAttribute(const std::string& name, bool* failed = nullptr);
  void setInternalUserProperty(const std::string& name, MSRValue value);
  void handleResponse(const std::optional<long>& statusCode, const std::string& body,
                      const std::optional<platform::Error>& error);

  MSRAdSignalsParts parts_;
  std::shared_ptr<MSRPrivateSetMembershipClient> privateSetMembershipClient_;
  bool isPSMRequestInProgress_ = false;
  bool isPSMRequestPostponed_ = false;
  std::int32_t PSMStartCount_ = 0;
  std::int32_t PSMRetryCount_ = 0;
  std::shared_ptr<MSRAlarm> PSMRetryAlarm_;
};

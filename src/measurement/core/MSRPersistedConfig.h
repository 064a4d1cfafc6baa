#pragma once
// The engine's small state between launches, keys "/duzeva/measurement/<name>" in the suite
// "com.duzeva.zez.measurement", or in the property-list file of that name in the measurement folder
// (MSRPersistentDictionary). Reads and writes run synchronously on the serial queue
// "MSRPersistedConfig", so callers on any queue see their own writes; a write makes the store reach the
// disk one second after the last change of a burst.
//
// Which of the two stores holds the state is decided once, when the instance is made, from what the
// previous run recorded, and the state moves over to it. The configuration's choice is recorded for the
// next launch at the first write after the engine holds a measurement configuration, and again whenever a
// later write finds it changed (a new configuration, an experiment activated during the run), so the
// next launch follows the choice in force when this one ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/core/MSRConfigStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kMSRPersistedConfigSuiteName = "com.duzeva.zez.measurement";
inline constexpr const char* kMSRPersistedConfigQueueLabel = "MSRPersistedConfig";
inline constexpr const char* kMSRPersistedConfigChoiceQueueLabel = "MSRPersistedConfig.configStoreChoice";
inline constexpr double kMSRPersistedConfigSynchronizeDelay = 1.0;

class MSRRemoteConfig;

// What decides where the state lives. The analytics facade keeps the record of the previous run and the
// engine holds the configuration, both above this library, so they answer through this (set by the
// analytics library's registration). Unset, the state stays in the preferences suite.
struct MSRConfigStoreMigration {
  // True when the previous run recorded that the state belongs in the property-list file.
  std::function<bool()> persistentConfigInApplicationSupportEnabled;
  // Records the configuration's choice for the next launch.
  std::function<void(bool)> setPersistentConfigInApplicationSupportEnabled;
  // The engine's remote configuration (the default instance while there is no engine); its choice counts
  // once it holds a measurement configuration.
  std::function<std::shared_ptr<MSRRemoteConfig>()> remoteConfig;
};

class MSRPersistedConfig : public std::enable_shared_from_this<MSRPersistedConfig> {
 public:
  // Made once with the engine's suite; empty (logged 27001 at every call) when it cannot be made.
  static std::shared_ptr<MSRPersistedConfig> sharedInstance();
  // Empty for an empty name. Keeps the state in the property-list file when the previous run recorded so
  // (moving it there from the suite), else in the suite (moving a file an earlier run kept back into it).
  // When the state cannot be moved into the file (logged 43000), it stays in the suite for this run.
  static std::shared_ptr<MSRPersistedConfig> make(std::string_view suiteName);
  static std::shared_ptr<MSRPersistedConfig> make(std::string_view name, std::shared_ptr<MSRConfigStore> store);
  ~MSRPersistedConfig();

  static void setConfigStoreMigration(MSRConfigStoreMigration migration);

  const std::string& name() const { return name_; }
  const std::shared_ptr<MSRConfigStore>& userDefaults() const { return store_; }

  bool boolForKey(std::string_view key);
  std::int64_t int64ForKey(std::string_view key);
  double doubleForKey(std::string_view key);
  std::optional<std::string> stringForKey(std::string_view key);
  std::optional<platform::Value::Dict> dictionaryForKey(std::string_view key);
  std::optional<platform::Value> numberForKey(std::string_view key);
  void setBool(bool value, std::string_view key);
  void setInt64(std::int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setString(std::optional<std::string> value, std::string_view key);
  void setDictionary(std::optional<platform::Value::Dict> value, std::string_view key);
  void setNumber(std::optional<platform::Value> value, std::string_view key);
  void clearValues();

  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  void synchronizeToDisk();
  // Once the engine holds a configuration, records its choice for the next launch unless this run already
  // recorded the same. The configuration is read on a queue of its own, never under the caller's locks.
  void updateConfigStoreMigrationFlagIfNeeded();
  // What this run recorded last; empty while nothing was.
  std::optional<bool> recordedConfigStoreChoice() const;

  // Persisted values.
  double lastDeleteStaleBundlesTimestamp();
  void setLastDeleteStaleBundlesTimestamp(double value);
  std::optional<platform::Value> searchAdCampaignValue();
  void setSearchAdCampaignValue(const platform::Value& value);
  double lastSearchAdLookUpTimestamp();
  void setLastSearchAdLookUpTimestamp(double value);
  std::int64_t searchAdRetryCount();
  void setSearchAdRetryCount(std::int64_t value);
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(std::optional<std::string> value);
  std::optional<std::string> appIDFromZEZ();
  void setAppIDFromZEZ(std::optional<std::string> value);
  std::optional<std::string> appIDFromDaDav();
  void setAppIDFromDaDav(std::optional<std::string> value);
  std::optional<std::string> hashedResettableDeviceID();
  void setHashedResettableDeviceID(std::optional<std::string> value);
  std::optional<std::string> diversionKey();
  void setDiversionKey(std::optional<std::string> value);
  std::int64_t measurementEnabledState();
  void setMeasurementEnabledState(std::int64_t value);
  double lastBackoffTimestamp();
  void setLastBackoffTimestamp(double value);
  double lastSuccessfulUploadTimestamp();
  void setLastSuccessfulUploadTimestamp(double value);
  double lastFailedUploadTimestamp();
  void setLastFailedUploadTimestamp(double value);
  std::optional<std::string> appVersion();
  void setAppVersion(std::optional<std::string> value);
  std::optional<std::string> osVersion();
  void setOSVersion(std::optional<std::string> value);
  // Fixed per installation: drawn once in [0, 86400) seconds and kept.
  double midnightOffset();
  double lastMonitorDataSampledTimestamp();
  void setLastMonitorDataSampledTimestamp(double value);
  std::int64_t firstOpenTimestampMilliseconds();
  void setFirstOpenTimestampMilliseconds(std::int64_t value);
  std::optional<std::string> configServerLastModifiedString();
  void setConfigServerLastModifiedString(std::optional<std::string> value);
  std::optional<std::string> configServerETag();
  void setConfigServerETag(std::optional<std::string> value);
  std::optional<platform::Value> loadTimestampValue();
  void setLoadTimestampValue(std::optional<platform::Value> value);
  std::optional<platform::Value> allowPersonalizedAds();
  void setAllowPersonalizedAds(std::optional<platform::Value> value);
  std::optional<std::string> dazozovaFeatureRollouts();
  void setDazozovaFeatureRollouts(std::optional<std::string> value);
  std::optional<platform::Value> deferredDeepLinkRetrievalComplete();
  void setDeferredDeepLinkRetrievalComplete(std::optional<platform::Value> value);
  std::int64_t deferredDeepLinkRetryCount();
  void setDeferredDeepLinkRetryCount(std::int64_t value);
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  bool unmatchedFirstOpenWithoutIDFA();
  void setUnmatchedFirstOpenWithoutIDFA(bool value);
  std::optional<platform::Value> previousFirstOpenCount();
  void setPreviousFirstOpenCount(std::optional<platform::Value> value);
  double lastSessionActivityClockTime();
  void setLastSessionActivityClockTime(double value);
  std::int64_t sessionNumber();
  void setSessionNumber(std::int64_t value);
  std::optional<platform::Value::Dict> defaultEventParameters();
  void setDefaultEventParameters(std::optional<platform::Value::Dict> value);

  MSRPersistedConfig(std::string name, std::shared_ptr<MSRConfigStore> store);
  MSRPersistedConfig(const MSRPersistedConfig&) = delete;
  MSRPersistedConfig& operator=(const MSRPersistedConfig&) = delete;

 private:
  // Writes on the queue without scheduling a synchronisation.
  void setObjectWithoutSynchronizing(std::optional<platform::Value> value, std::string_view key);

  const std::string name_;
  const std::shared_ptr<MSRConfigStore> store_;
  const std::shared_ptr<MSRConfigStore> standardStore_;
  platform::dispatch::Queue serialQueue_;
  std::atomic<std::uint64_t> synchronizeGeneration_{0};  // the pending block runs only while it is current
  platform::dispatch::Queue configStoreChoiceQueue_;  // one look at a time, so records keep their order
  std::atomic<bool> configStoreMigrationCheckQueued_{false};
  std::atomic<int> recordedConfigStoreChoice_{-1};  // -1 while nothing was recorded, else the choice (0 or 1)
};

#pragma once
// The "measurement.<name>" settings of the downloaded configuration: a cache of their raw strings that
// each typed read validates once (default when missing, unparsable or out of range, milliseconds turned
// into seconds for intervals) and every tunable of the engine with its fixed default and bounds. The
// remote configuration owns one; without a configuration every accessor answers its default.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform-utilities/DUUMutableDictionary.h"
#include "platform/foundation/Value.h"

class MSRMonitor;

class MSRRemoteConfigSettings {
 public:
  // Answers the experiments client's flag of that name when it has one.
  using ExperimentFlagLookup = std::function<std::optional<bool>(std::string_view flagName)>;
  using Transform = std::function<std::optional<platform::Value>(std::optional<platform::Value>)>;

  // Logs through the given monitor, or the process-wide one.
  explicit MSRRemoteConfigSettings(MSRMonitor* monitor = nullptr);
  MSRRemoteConfigSettings(const MSRRemoteConfigSettings&) = delete;
  MSRRemoteConfigSettings& operator=(const MSRRemoteConfigSettings&) = delete;

  // A new configuration's settings replace the whole cache.
  void replaceSettings(const std::vector<std::pair<std::string, std::string>>& settings);
  void reset();
  void setExperimentFlagLookup(ExperimentFlagLookup lookup);
  // The cache itself: a raw string until the first typed read, then the validated number.
  DUUMutableDictionary<std::string, platform::Value>& cache() { return cache_; }

  // Typed lookup; bounds apply only when given.
  std::optional<platform::Value> numberFromCacheWithKey(std::string_view key, const platform::Value& defaultValue,
                                                        std::optional<double> maxValue,
                                                        std::optional<double> minValue,
                                                        const Transform& block = {});
  double timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue, double maxValue,
                                               double minValue);
  std::int32_t intValueFromCacheWithKey(std::string_view key, std::int32_t defaultValue, std::int32_t maxValue,
                                        std::int32_t minValue);
  std::int64_t int64ValueFromCacheWithKey(std::string_view key, std::int64_t defaultValue, std::int64_t maxValue,
                                          std::int64_t minValue);
  std::int64_t int64ValueFromCacheWithKey(std::string_view key, std::int64_t defaultValue);
  // A decimal number of the whole string ("1500", "-2", "0.5"); empty (logged, 29018) for a non-string.
  std::optional<platform::Value> numberFromString(const platform::Value& text);
  std::optional<platform::Value> cacheValue(std::optional<platform::Value> value, std::string_view key);

  // Upload, storage and limits.
  double uploadingBackoffInterval();
  double databaseDeleteStaleBundlesInterval();
  double maxQueueTime();
  double uploadingInterval();
  double uploadingInitialDelayInterval();
  std::int32_t uploadingRetryCount();
  double uploadingRetryInterval();
  double uploadingDebugModeInterval();
  double uploadingRealTimeInterval();
  std::int64_t uploadMaxBundlesLimit();
  std::int64_t uploadMaxEventsPerBundle();
  std::int64_t uploadMaxSizeLimitBytes();
  std::int32_t maxBundlesCreatedPerIteration();
  std::int32_t maxConversionsPerDay();
  std::int32_t maxEventsPerDay();
  std::int32_t maxPublicEventsPerDay();
  std::int32_t maxErrorEventsPerDay();
  std::int32_t maxRealtimeEventCountPerDay();
  bool configurableLimitsEnabled();
  std::int32_t maxPublicUserProperties();
  std::int32_t maxEventNameCardinality();
  std::int32_t maxPublicEventParams();
  std::int32_t maxEventsStored();
  bool blocklistInternal();
  bool blocklistPublic();
  bool isEventSamplingEnabled();
  std::int32_t analyticsAccountTimeZoneOffsetMinutes();
  bool checksumEnabled();
  double networkTimeout();
  bool isNetworkBackgroundSessionEnabled();
  double remoteConfigCacheTimeInterval();
  double monitoringSamplePeriod();
  bool persistentConfigInApplicationSupportEnabled();

  // Audiences, sessions, attribution and features.
  std::int32_t maxAudienceCount();
  std::int32_t maxFiltersPerAudience();
  std::int32_t maxFilterResultCount();
  std::int32_t maxParametersPerFilter();
  double sessionDefaultMinimumInterval();
  double sessionDefaultTimeoutInterval();
  double sessionEventUserEngagementInterval();
  bool efficientEngagementReportingEnabled();
  bool redundantEngagementRemovalEnabled();
  bool sessionStitchingTokenFeatureEnabled();
  bool isSessionIDEnabled();
  bool appBackgroundedEventEnabled();
  bool appInBackgroundParameterEnabled();
  std::int32_t maxTrackedCurrencies();
  double adIDCacheTime();
  bool gateIDFAOnATTMASEnabled();
  bool lastAdvertisingIDResetFeatureEnabled();
  double attributionCacheTTLInterval();
  bool isDeferredDeepLinkEnabled();
  std::int32_t maxDeferredDeepLinkRetryCount();
  bool eesFeatureEnabled();
  bool PSMFeatureEnabled();
  std::int32_t maxPSMStartCount();
  std::int32_t maxPSMRetryCount();
  double PSMRetryInterval();
  bool isConsentSettingsEnabled();
  bool isConsentSettings3PEnabled();

 private:
  MSRMonitor& monitor();
  bool boolFromCacheWithKey(std::string_view key, bool defaultValue);
  bool boolWithExperimentFlag(std::string_view flagName, std::string_view key, bool defaultValue);

  MSRMonitor* monitor_;
  DUUMutableDictionary<std::string, platform::Value> cache_;
  std::mutex lookupMutex_;
  ExperimentFlagLookup experimentFlag_;
};

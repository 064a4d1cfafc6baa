/*
 * Turns the configuration's string settings into typed values: numbers, seconds, bounded integers
 * and booleans. Each accessor names a key, a default and bounds and reads through
 * numberFromCacheWithKey. That function parses the cached string, optionally transforms it, falls
 * back to the default when the value is out of range, and writes the result back as a number so
 * later reads skip parsing. replaceSettings and reset clear the cache so values are derived again.
 * Some booleans first ask an experiment-flag lookup, which the owning configuration installs and
 * lookupMutex_ guards.
 */
#include "measurement/core/MSRRemoteConfigSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "measurement/core/MSRMonitor.h"

using platform::Value;

MSRRemoteConfigSettings::MSRRemoteConfigSettings(MSRMonitor* monitor) : monitor_(monitor) {}

MSRMonitor& MSRRemoteConfigSettings::monitor() { return monitor_ ? *monitor_ : MSRMeasurementMonitor(); }

void MSRRemoteConfigSettings::replaceSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
  cache_.removeAllObjects();
  // Values go in as strings; numbers appear only after a typed read caches them.
  for (const auto& [key, value] : settings) cache_.setObject(Value(value), key);
}

void MSRRemoteConfigSettings::reset() { cache_.removeAllObjects(); }

void MSRRemoteConfigSettings::setExperimentFlagLookup(ExperimentFlagLookup lookup) {
  std::lock_guard lock(lookupMutex_);
  experimentFlag_ = std::move(lookup);
}

// Leading whitespace is rejected, although strtoll would skip it. Any character other than digits,
// signs, "." and "e"/"E" is also rejected. An integer parse is tried first: "42" gives the integer
// 42. "1.5" stops strtoll at "." and falls to strtod, giving 1.5. "1e3" gives the double 1000. A
// too-large integer such as "99999999999999999999" sets ERANGE, so it becomes the double 1e20.
// "1e999" is rejected as infinite, and "-" converts nothing and is rejected.
std::optional<Value> MSRRemoteConfigSettings::numberFromString(const Value& text) {
  if (!text.isString()) {
    monitor().logWithLevel(2, 29018, "Cannot parse number from non-string");
    return std::nullopt;
  }
  const std::string& s = *text.string();
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) != 0) return std::nullopt;
  // Decimal digits with an optional sign and fraction; hexadecimal, "inf" and "nan" are not numbers here.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  // errno is cleared first because strtoll reports overflow only through it.
  errno = 0;
  char* end = nullptr;
  const long long integer = std::strtoll(s.c_str(), &end, 10);
  if (end && *end == '\0' && errno == 0) return Value(static_cast<std::int64_t>(integer));
  end = nullptr;
  const double number = std::strtod(s.c_str(), &end);
  if (!end || *end != '\0' || !std::isfinite(number)) return std::nullopt;
  return Value(number);
}

std::optional<Value> MSRRemoteConfigSettings::cacheValue(std::optional<Value> value, std::string_view key) {
  if (!value || key.empty()) {
    monitor().logWithLevel(5, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  // Overwrites the string entry with the typed value, so the next read takes the number path.
  cache_.setObject(*value, std::string(key));
  return value;
}

// Steps: an empty key answers nullopt, and callers then use their default. An absent key caches
// the default. A cached number is returned unchecked, since it was either validated or was the
// default. A string is parsed, transformed, and checked against the bounds after the transform; a
// failure at any step caches the default.
std::optional<Value> MSRRemoteConfigSettings::numberFromCacheWithKey(std::string_view key, const Value& defaultValue,
                                                                     std::optional<double> maxValue,
                                                                     std::optional<double> minValue,
                                                                     const Transform& block) {
  if (key.empty()) {
    monitor().logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  const auto cached = cache_.objectForKey(key);
  if (!cached) return cacheValue(defaultValue, key);
  if (cached->isNumber()) return cached;
  std::optional<Value> number = numberFromString(*cached);
  if (block) number = block(number);
  if (!number || !number->isNumber() || (minValue && number->doubleValue() < *minValue) ||
      (maxValue && number->doubleValue() > *maxValue)) {
    number = defaultValue;
  }
  return cacheValue(number, key);
}

// The stored setting is in milliseconds and converted to seconds before the bounds are checked.
// For example, the upload interval "60000" gives 60 s, within 15–86400. "5000" gives 5 s, below
// 15, so the default of 3600 is cached.
double MSRRemoteConfigSettings::timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                                                       double maxValue, double minValue) {
  const auto seconds = numberFromCacheWithKey(key, Value(defaultValue), maxValue, minValue,
                                              [](std::optional<Value> milliseconds) -> std::optional<Value> {
                                                if (!milliseconds) return std::nullopt;
                                                return Value(static_cast<double>(milliseconds->integerValue()) / 1000.0);
                                              });
  return seconds ? seconds->doubleValue() : defaultValue;
}

std::int32_t MSRRemoteConfigSettings::intValueFromCacheWithKey(std::string_view key, std::int32_t defaultValue,
                                                               std::int32_t maxValue, std::int32_t minValue) {
  const auto number = numberFromCacheWithKey(key, Value(defaultValue), maxValue, minValue);
  // The bounds keep newly parsed values inside the int32 range before the cast.
  return number ? static_cast<std::int32_t>(number->integerValue()) : defaultValue;
}

std::int64_t MSRRemoteConfigSettings::int64ValueFromCacheWithKey(std::string_view key, std::int64_t defaultValue,
                                                                 std::int64_t maxValue, std::int64_t minValue) {
  const auto number =
      numberFromCacheWithKey(key, Value(defaultValue), static_cast<double>(maxValue), static_cast<double>(minValue));
  return number ? number->integerValue() : defaultValue;
}

std::int64_t MSRRemoteConfigSettings::int64ValueFromCacheWithKey(std::string_view key, std::int64_t defaultValue) {
  const auto number = numberFromCacheWithKey(key, Value(defaultValue), std::nullopt, std::nullopt);
  return number ? number->integerValue() : defaultValue;
}

bool MSRRemoteConfigSettings::boolFromCacheWithKey(std::string_view key, bool defaultValue) {
  // Only 1 is true. "1" gives true and "0" gives false, while "2" is out of range, so the default
  // is used.
  return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

bool MSRRemoteConfigSettings::boolWithExperimentFlag(std::string_view flagName, std::string_view key,
                                                     bool defaultValue) {
  // The lookup is copied under the lock and called outside it, so a slow or re-entrant lookup
  // never holds lookupMutex_. When the flag is present, it decides without reading the cache.
  ExperimentFlagLookup lookup;
  {
    std::lock_guard lock(lookupMutex_);
    lookup = experimentFlag_;
  }
  if (lookup) {
    if (auto flag = lookup(flagName)) return *flag;
  }
  return boolFromCacheWithKey(key, defaultValue);
}

// Upload, storage and limits.
double MSRRemoteConfigSettings::uploadingBackoffInterval() {
  // Default 12 hours, bounded from 1 hour to 7 days, with the setting given in milliseconds.
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.backoff_period", 43200, 604800, 3600);
}
double MSRRemoteConfigSettings::databaseDeleteStaleBundlesInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval", 86400, 604800, 3600);
}
double MSRRemoteConfigSettings::maxQueueTime() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time", 2419200, 7862400, 604800);
}
double MSRRemoteConfigSettings::uploadingInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.interval", 3600, 86400, 15);
}
double MSRRemoteConfigSettings::uploadingInitialDelayInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.initial_upload_delay_time", 15, 86400, 1);
}
std::int32_t MSRRemoteConfigSettings::uploadingRetryCount() {
  return intValueFromCacheWithKey("measurement.upload.retry_count", 6, 24, 1);
}
double MSRRemoteConfigSettings::uploadingRetryInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.retry_time", 1800, 86400, 60);
}
double MSRRemoteConfigSettings::uploadingDebugModeInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.debug_upload_interval", 1, 15, 1);
}
double MSRRemoteConfigSettings::uploadingRealTimeInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.realtime_upload_interval", 10, 15, 10);
}
std::int64_t MSRRemoteConfigSettings::uploadMaxBundlesLimit() {
  return int64ValueFromCacheWithKey("measurement.upload.max_bundles", 100, 10000, 1);
}
std::int64_t MSRRemoteConfigSettings::uploadMaxEventsPerBundle() {
  return int64ValueFromCacheWithKey("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
}
std::int64_t MSRRemoteConfigSettings::uploadMaxSizeLimitBytes() {
  return int64ValueFromCacheWithKey("measurement.upload.max_batch_size", 65536, 10485760, 0);
}
std::int32_t MSRRemoteConfigSettings::maxBundlesCreatedPerIteration() {
  // Read through the milliseconds path and answered as a whole number.
  return static_cast<std::int32_t>(timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1));
}
std::int32_t MSRRemoteConfigSettings::maxConversionsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day", 10000, 1000000, 0);
}
std::int32_t MSRRemoteConfigSettings::maxEventsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_events_per_day", 100000, 1000000, 0);
}
std::int32_t MSRRemoteConfigSettings::maxPublicEventsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_public_events_per_day", 50000, 1000000, 0);
}
std::int32_t MSRRemoteConfigSettings::maxErrorEventsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day", 1000, 1000000, 0);
}
std::int32_t MSRRemoteConfigSettings::maxRealtimeEventCountPerDay() {
  // The maximum equals the default, so the setting can only lower this limit.
  return intValueFromCacheWithKey("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
}
bool MSRRemoteConfigSettings::configurableLimitsEnabled() {
  return boolFromCacheWithKey("measurement.upload.configurable_limits_enabled", true);
}
std::int32_t MSRRemoteConfigSettings::maxPublicUserProperties() {
  // When configurable limits are off, the fixed value is answered and the setting is not read.
  // When they are on, the minimum equals the default, so the setting can only raise the limit.
  if (!configurableLimitsEnabled()) return 25;
  return intValueFromCacheWithKey("measurement.upload.max_public_user_properties", 25, 100, 25);
}
std::int32_t MSRRemoteConfigSettings::maxEventNameCardinality() {
  if (!configurableLimitsEnabled()) return 500;
  return intValueFromCacheWithKey("measurement.upload.max_event_name_cardinality", 500, 2000, 500);
}
std::int32_t MSRRemoteConfigSettings::maxPublicEventParams() {
  if (!configurableLimitsEnabled()) return 25;
  return intValueFromCacheWithKey("measurement.upload.max_public_event_params", 25, 100, 25);
}
std::int32_t MSRRemoteConfigSettings::maxEventsStored() {
  return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app", 100000, 1000000, 0);
}
bool MSRRemoteConfigSettings::blocklistInternal() {
  return boolFromCacheWithKey("measurement.upload.blacklist_internal", false);
}
bool MSRRemoteConfigSettings::blocklistPublic() {
  return boolFromCacheWithKey("measurement.upload.blacklist_public", false);
}
bool MSRRemoteConfigSettings::isEventSamplingEnabled() {
  return boolFromCacheWithKey("measurement.event_sampling_enabled", false);
}
std::int32_t MSRRemoteConfigSettings::analyticsAccountTimeZoneOffsetMinutes() {
  // The only bounded setting here that may be negative: -900 to 900 minutes.
  return intValueFromCacheWithKey("measurement.account.time_zone_offset_minutes", 0, 900, -900);
}
bool MSRRemoteConfigSettings::checksumEnabled() { return boolFromCacheWithKey("measurement.quality.checksum", false); }
double MSRRemoteConfigSettings::networkTimeout() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.network.network_timeout", 60, 3600, 30);
}
bool MSRRemoteConfigSettings::isNetworkBackgroundSessionEnabled() {
  return boolWithExperimentFlag("network_background_session_enabled",
                                "measurement.network.background_session_enabled", false);
}
double MSRRemoteConfigSettings::remoteConfigCacheTimeInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.config.cache_time", 3600, 86400, 60);
}
double MSRRemoteConfigSettings::monitoringSamplePeriod() {
  // The same milliseconds path as the other intervals: 86400000 gives the default of 86400 s.
  return timeIntervalInSecondsFromCacheWithKey("measurement.monitoring.sample_period_millis", 86400, 604800, 0);
}
bool MSRRemoteConfigSettings::persistentConfigInApplicationSupportEnabled() {
  return boolWithExperimentFlag("persistent_config_in_application_support_enabled",
                                "measurement.persistent_config_in_application_support_enabled", false);
}

// Audiences, sessions, attribution and features.
std::int32_t MSRRemoteConfigSettings::maxAudienceCount() {
  return intValueFromCacheWithKey("measurement.audience.max_count", 50, 500, 0);
}
std::int32_t MSRRemoteConfigSettings::maxFiltersPerAudience() {
  return intValueFromCacheWithKey("measurement.audience.filter_max_count_per_audience", 10, 100, 0);
}
std::int32_t MSRRemoteConfigSettings::maxFilterResultCount() {
  return intValueFromCacheWithKey("measurement.audience.filter_result_max_count", 200, 2000, 0);
}
std::int32_t MSRRemoteConfigSettings::maxParametersPerFilter() {
  return intValueFromCacheWithKey("measurement.audience.parameter_max_count_filter", 25, 250, 0);
}
double MSRRemoteConfigSettings::sessionDefaultMinimumInterval() {
  // A minimum of 0 lets the setting turn this interval off entirely.
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_minimum_interval", 10, 86400, 0);
}
double MSRRemoteConfigSettings::sessionDefaultTimeoutInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_timeout_interval", 1800, 86400, 0);
}
double MSRRemoteConfigSettings::sessionEventUserEngagementInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.event_user_engagement_interval", 3600, 86400, 0);
}
bool MSRRemoteConfigSettings::efficientEngagementReportingEnabled() {
  return boolWithExperimentFlag("efficient_engagement_reporting_enabled",
                                "measurement.collection.efficient_engagement_reporting_enabled", false);
}
bool MSRRemoteConfigSettings::redundantEngagementRemovalEnabled() {
  return boolWithExperimentFlag("redundant_engagement_removal_enabled",
                                "measurement.collection.redundant_engagement_removal_enabled", false);
}
bool MSRRemoteConfigSettings::sessionStitchingTokenFeatureEnabled() {
  return boolWithExperimentFlag("session_stitching_token_feature_enabled",
                                "measurement.session_stitching_token_enabled", false);
}
bool MSRRemoteConfigSettings::isSessionIDEnabled() { return boolFromCacheWithKey("measurement.api.session_id", true); }
bool MSRRemoteConfigSettings::appBackgroundedEventEnabled() {
  return boolFromCacheWithKey("measurement.lifecycle.app_backgrounded_tracking", true);
}
bool MSRRemoteConfigSettings::appInBackgroundParameterEnabled() {
  return boolFromCacheWithKey("measurement.lifecycle.app_in_background_parameter", true);
}
std::int32_t MSRRemoteConfigSettings::maxTrackedCurrencies() {
  return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked", 4, 100, 1);
}
double MSRRemoteConfigSettings::adIDCacheTime() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time", 1, 86400, 0);
}
bool MSRRemoteConfigSettings::gateIDFAOnATTMASEnabled() { return boolFromCacheWithKey("measurement.attmas_gate", false); }
bool MSRRemoteConfigSettings::lastAdvertisingIDResetFeatureEnabled() {
  return boolFromCacheWithKey("measurement.last_advertising_id_reset_feature_enabled", true);
}
double MSRRemoteConfigSettings::attributionCacheTTLInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.attribution.cache.ttl", 604800, 2592000, 86400);
}
bool MSRRemoteConfigSettings::isDeferredDeepLinkEnabled() { return boolFromCacheWithKey("measurement.ddl.enabled", true); }
std::int32_t MSRRemoteConfigSettings::maxDeferredDeepLinkRetryCount() {
  return intValueFromCacheWithKey("measurement.ddl.retry_count", 5, 10, 0);
}
bool MSRRemoteConfigSettings::eesFeatureEnabled() { return boolFromCacheWithKey("measurement.ees_feature_enabled", true); }
bool MSRRemoteConfigSettings::PSMFeatureEnabled() { return boolFromCacheWithKey("measurement.psm_enabled", true); }
std::int32_t MSRRemoteConfigSettings::maxPSMStartCount() {
  // In debug mode the upper bound of 10 is answered, whatever the setting says.
  if (monitor().isDebugModeEnabled()) return 10;
  return intValueFromCacheWithKey("measurement.psm_start_count", 3, 10, 0);
}
std::int32_t MSRRemoteConfigSettings::maxPSMRetryCount() {
  return intValueFromCacheWithKey("measurement.psm_retry_count", 5, 10, 0);
}
double MSRRemoteConfigSettings::PSMRetryInterval() {
  // 30 s to 30 minutes, read from milliseconds.
  return timeIntervalInSecondsFromCacheWithKey("measurement.psm_retry_interval", 300, 1800, 30);
}
bool MSRRemoteConfigSettings::isConsentSettingsEnabled() {
  return boolFromCacheWithKey("measurement.api.consent_settings", true);
}
bool MSRRemoteConfigSettings::isConsentSettings3PEnabled() {
  return boolFromCacheWithKey("measurement.api.consent_settings_3p", true);
}

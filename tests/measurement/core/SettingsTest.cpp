// Every "measurement.<name>" setting: missing, at its bounds, out of range and unparsable.
#include <gtest/gtest.h>

#include <cmath>

#include "measurement/core/MSRDatabaseSeamAdapters.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "support/TempXdg.h"

namespace {

// Seconds and MillisecondsAsInteger rows are configured in milliseconds and read back divided by
// 1000; Integer and Boolean rows are configured as the plain number.
enum class Kind { Seconds, Integer, Boolean, MillisecondsAsInteger };

// One row: the key, a reader that returns the validated value as a double, how the value is
// configured, and the default with its inclusive bounds, all in read units.
struct Setting {
  const char* key;
  double (*read)(MSRRemoteConfigSettings&);
  Kind kind;
  double defaultValue, minValue, maxValue;
};

// The lambda captures nothing, so it converts to the plain function pointer that read expects.
#define SETTING(key, accessor, kind, def, min, max) \
  Setting { key, [](MSRRemoteConfigSettings& s) { return static_cast<double>(s.accessor()); }, Kind::kind, def, min, max }

// Bounds are in read units; for example upload.interval accepts 15 to 86400 s, configured as 15000
// to 86400000.
const Setting kSettings[] = {
    SETTING("measurement.upload.backoff_period", uploadingBackoffInterval, Seconds, 43200, 3600, 604800),
    SETTING("measurement.upload.stale_data_deletion_interval", databaseDeleteStaleBundlesInterval, Seconds, 86400, 3600, 604800),
    SETTING("measurement.upload.max_queue_time", maxQueueTime, Seconds, 2419200, 604800, 7862400),
    SETTING("measurement.upload.interval", uploadingInterval, Seconds, 3600, 15, 86400),
    SETTING("measurement.upload.initial_upload_delay_time", uploadingInitialDelayInterval, Seconds, 15, 1, 86400),
    SETTING("measurement.upload.retry_count", uploadingRetryCount, Integer, 6, 1, 24),
    SETTING("measurement.upload.retry_time", uploadingRetryInterval, Seconds, 1800, 60, 86400),
    SETTING("measurement.upload.debug_upload_interval", uploadingDebugModeInterval, Seconds, 1, 1, 15),
    SETTING("measurement.upload.realtime_upload_interval", uploadingRealTimeInterval, Seconds, 10, 10, 15),
    SETTING("measurement.upload.max_bundles", uploadMaxBundlesLimit, Integer, 100, 1, 10000),
    SETTING("measurement.upload.max_events_per_bundle", uploadMaxEventsPerBundle, Integer, 1000, 1, 1000000),
    SETTING("measurement.upload.max_batch_size", uploadMaxSizeLimitBytes, Integer, 65536, 0, 10485760),
    SETTING("measurement.upload.max_bundles_created_per_iteration", maxBundlesCreatedPerIteration, MillisecondsAsInteger, 100, 1, 10000),
    SETTING("measurement.upload.max_conversions_per_day", maxConversionsPerDay, Integer, 10000, 0, 1000000),
    SETTING("measurement.upload.max_events_per_day", maxEventsPerDay, Integer, 100000, 0, 1000000),
    SETTING("measurement.upload.max_public_events_per_day", maxPublicEventsPerDay, Integer, 50000, 0, 1000000),
    SETTING("measurement.upload.max_error_events_per_day", maxErrorEventsPerDay, Integer, 1000, 0, 1000000),
    SETTING("measurement.upload.max_realtime_events_per_day", maxRealtimeEventCountPerDay, Integer, 10, 0, 10),
    SETTING("measurement.upload.configurable_limits_enabled", configurableLimitsEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.upload.max_public_user_properties", maxPublicUserProperties, Integer, 25, 25, 100),
    SETTING("measurement.upload.max_event_name_cardinality", maxEventNameCardinality, Integer, 500, 500, 2000),
    SETTING("measurement.upload.max_public_event_params", maxPublicEventParams, Integer, 25, 25, 100),
    SETTING("measurement.store.max_stored_events_per_app", maxEventsStored, Integer, 100000, 0, 1000000),
    SETTING("measurement.upload.blacklist_internal", blocklistInternal, Boolean, 0, 0, 1),
    SETTING("measurement.upload.blacklist_public", blocklistPublic, Boolean, 0, 0, 1),
    SETTING("measurement.event_sampling_enabled", isEventSamplingEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.account.time_zone_offset_minutes", analyticsAccountTimeZoneOffsetMinutes, Integer, 0, -900, 900),
    SETTING("measurement.quality.checksum", checksumEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.network.network_timeout", networkTimeout, Seconds, 60, 30, 3600),
    SETTING("measurement.network.background_session_enabled", isNetworkBackgroundSessionEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.config.cache_time", remoteConfigCacheTimeInterval, Seconds, 3600, 60, 86400),
    SETTING("measurement.monitoring.sample_period_millis", monitoringSamplePeriod, Seconds, 86400, 0, 604800),
    SETTING("measurement.persistent_config_in_application_support_enabled", persistentConfigInApplicationSupportEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.audience.max_count", maxAudienceCount, Integer, 50, 0, 500),
    SETTING("measurement.audience.filter_max_count_per_audience", maxFiltersPerAudience, Integer, 10, 0, 100),
    SETTING("measurement.audience.filter_result_max_count", maxFilterResultCount, Integer, 200, 0, 2000),
    SETTING("measurement.audience.parameter_max_count_filter", maxParametersPerFilter, Integer, 25, 0, 250),
    SETTING("measurement.session.default_minimum_interval", sessionDefaultMinimumInterval, Seconds, 10, 0, 86400),
    SETTING("measurement.session.default_timeout_interval", sessionDefaultTimeoutInterval, Seconds, 1800, 0, 86400),
    SETTING("measurement.session.event_user_engagement_interval", sessionEventUserEngagementInterval, Seconds, 3600, 0, 86400),
    SETTING("measurement.collection.efficient_engagement_reporting_enabled", efficientEngagementReportingEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.collection.redundant_engagement_removal_enabled", redundantEngagementRemovalEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.session_stitching_token_enabled", sessionStitchingTokenFeatureEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.api.session_id", isSessionIDEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.lifecycle.app_backgrounded_tracking", appBackgroundedEventEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.lifecycle.app_in_background_parameter", appInBackgroundParameterEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.lifetimevalue.max_currency_tracked", maxTrackedCurrencies, Integer, 4, 1, 100),
    SETTING("measurement.ad_id_cache_time", adIDCacheTime, Seconds, 1, 0, 86400),
    SETTING("measurement.attmas_gate", gateIDFAOnATTMASEnabled, Boolean, 0, 0, 1),
    SETTING("measurement.last_advertising_id_reset_feature_enabled", lastAdvertisingIDResetFeatureEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.attribution.cache.ttl", attributionCacheTTLInterval, Seconds, 604800, 86400, 2592000),
    SETTING("measurement.ddl.enabled", isDeferredDeepLinkEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.ddl.retry_count", maxDeferredDeepLinkRetryCount, Integer, 5, 0, 10),
    SETTING("measurement.ees_feature_enabled", eesFeatureEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.psm_enabled", PSMFeatureEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.psm_start_count", maxPSMStartCount, Integer, 3, 0, 10),
    SETTING("measurement.psm_retry_count", maxPSMRetryCount, Integer, 5, 0, 10),
    SETTING("measurement.psm_retry_interval", PSMRetryInterval, Seconds, 300, 30, 1800),
    SETTING("measurement.api.consent_settings", isConsentSettingsEnabled, Boolean, 1, 0, 1),
    SETTING("measurement.api.consent_settings_3p", isConsentSettings3PEnabled, Boolean, 1, 0, 1),
};

// Scales millisecond-configured kinds by 1000 and rounds to a whole number: upload.interval's
// minimum 15 gives "15000" and 15 - 1 gives "14000"; Integer rows keep their sign, so -901 stays
// "-901".
std::string configured(const Setting& s, double value) {
  const bool milliseconds = s.kind == Kind::Seconds || s.kind == Kind::MillisecondsAsInteger;
  return std::to_string(static_cast<long long>(std::llround(milliseconds ? value * 1000 : value)));
}

// Builds fresh settings on every call, so no cached value carries over between reads; nullopt
// leaves the key unset, so the default is read.
double readWith(const Setting& s, std::optional<std::string> text) {
  MSRRemoteConfigSettings settings;
  if (text) settings.replaceSettings({{s.key, *text}});
  return s.read(settings);
}

}  // namespace

// For every row, unset reads the default; the minimum and maximum read back as themselves; one
// read unit outside either bound, non-numeric text and empty text all fall back to the default.
TEST(MSRRemoteConfigSettings, EverySettingHasItsDefaultAndBounds) {
  testsupport::TempXdg xdg;
  for (const auto& s : kSettings) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(readWith(s, std::nullopt), s.defaultValue);
    EXPECT_EQ(readWith(s, configured(s, s.minValue)), s.minValue);
    EXPECT_EQ(readWith(s, configured(s, s.maxValue)), s.maxValue);
    EXPECT_EQ(readWith(s, configured(s, s.minValue - 1)), s.defaultValue);
    EXPECT_EQ(readWith(s, configured(s, s.maxValue + 1)), s.defaultValue);
    EXPECT_EQ(readWith(s, "abc"), s.defaultValue);
    EXPECT_EQ(readWith(s, ""), s.defaultValue);
  }
}

TEST(MSRRemoteConfigSettings, ConversionsLimitsAndCache) {
  testsupport::TempXdg xdg;
  MSRRemoteConfigSettings settings;
  settings.replaceSettings({{"measurement.upload.interval", "1000"},
                            {"measurement.upload.retry_time", "90500"},
                            {"measurement.upload.max_bundles_created_per_iteration", "50000"},
                            {"measurement.upload.max_public_user_properties", "50"},
                            {"measurement.upload.max_realtime_events_per_day", "0"},
                            {"measurement.audience.max_count", "12abc"}});
  EXPECT_EQ(settings.uploadingInterval(), 3600);  // 1 s lies below 15 s
  // 90500 ms reads as 90.5 s, so Seconds values keep their fractions.
  EXPECT_EQ(settings.uploadingRetryInterval(), 90.5);
  // 50000 configured for the MillisecondsAsInteger row reads as 50.
  EXPECT_EQ(settings.maxBundlesCreatedPerIteration(), 50);
  // 50 is kept because configurable limits are at their default, on.
  EXPECT_EQ(settings.maxPublicUserProperties(), 50);
  EXPECT_EQ(settings.maxRealtimeEventCountPerDay(), 0);
  // 12abc is not wholly numeric, so the default 50 is used.
  EXPECT_EQ(settings.maxAudienceCount(), 50);
  // Validated once: the cache then holds the number, defaults included.
  EXPECT_EQ(settings.cache().objectForKey("measurement.audience.max_count"), platform::Value(50));
  EXPECT_EQ(settings.cache().objectForKey("measurement.upload.retry_time"), platform::Value(90.5));
  // A setting that has not been read yet has no cache entry; the first read stores its default 5.
  EXPECT_EQ(settings.cache().objectForKey("measurement.ddl.retry_count"), std::nullopt);
  EXPECT_EQ(settings.maxDeferredDeepLinkRetryCount(), 5);
  EXPECT_EQ(settings.cache().objectForKey("measurement.ddl.retry_count"), platform::Value(5));

  // With configurable limits off, the user-property and event-parameter limits drop to 25,
  // although 50 and 60 lie within their bounds.
  settings.replaceSettings({{"measurement.upload.configurable_limits_enabled", "0"},
                            {"measurement.upload.max_public_user_properties", "50"},
                            {"measurement.upload.max_public_event_params", "60"},
                            {"measurement.upload.max_event_name_cardinality", "1000"}});
  EXPECT_EQ(settings.maxPublicUserProperties(), 25);
  EXPECT_EQ(settings.maxPublicEventParams(), 25);
  // What the database obeys follows the settings in force.
  MSRRemoteConfigForDatabase forDatabase([&]() -> MSRRemoteConfigSettings& { return settings; });
  EXPECT_EQ(forDatabase.maxQueueTime(), 2419200);
  settings.replaceSettings({{"measurement.upload.max_queue_time", "700000000"},
                            {"measurement.store.max_stored_events_per_app", "10"}});
  // 700000000 ms is 700000 s, inside 604800 to 7862400, so it is used.
  EXPECT_EQ(forDatabase.maxQueueTime(), 700000);
  EXPECT_EQ(forDatabase.maxEventsStored(), 10);
  // This key is not in the replacement, so the default 86400 applies.
  EXPECT_EQ(forDatabase.databaseDeleteStaleBundlesInterval(), 86400);
  EXPECT_EQ(settings.maxEventNameCardinality(), 500);
}

TEST(MSRRemoteConfigSettings, ExperimentFlagsAndDebugModeDecideFirst) {
  testsupport::TempXdg xdg;
  MSRMonitorEnvironment environment;
  // The monitor starts in debug mode because of this launch argument; disabling it later is what
  // changes the PSM start count.
  environment.launchArguments = std::vector<std::string>{"-MSRAnalyticsDebugEnabled"};
  auto monitor = MSRMonitor::make(6, nullptr, kMSRLibraryVersion, environment);
  MSRRemoteConfigSettings settings(monitor.get());
  settings.replaceSettings({{"measurement.network.background_session_enabled", "0"},
                            {"measurement.collection.redundant_engagement_removal_enabled", "1"},
                            {"measurement.psm_start_count", "2"}});
  settings.setExperimentFlagLookup([](std::string_view flag) -> std::optional<bool> {
    if (flag == "network_background_session_enabled") return true;
    return std::nullopt;
  });
  // The experiment flag answers true and wins over the configured 0.
  EXPECT_TRUE(settings.isNetworkBackgroundSessionEnabled());
  // The lookup gives nullopt for this flag, so the configured 1 is read.
  EXPECT_TRUE(settings.redundantEngagementRemovalEnabled());
  // While debug mode is on, the start count reads 10, its maximum, instead of the configured 2;
  // with debug mode off, 2 comes back.
  EXPECT_EQ(settings.maxPSMStartCount(), 10);
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(settings.maxPSMStartCount(), 2);
}

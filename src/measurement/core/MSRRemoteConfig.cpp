/*
 * Holds the measurement configuration in force and derives lookup caches from it. make checks the
 * app ID and storage, registers this object as the experiments client's delegate, then installs a
 * configuration: either a given one through updateMeasurementConfig, which validates and stores
 * it, or the stored one read back from the database. Both paths end in
 * parseRemoteConfigFromMeasurementConfig, which refills the settings cache, the per-event map, the
 * data controls and, when programs are present, the event-editing runtime. Readers copy these out
 * under mutex_, while typed settings come from settings_, whose flag lookup holds the client
 * weakly. The default instance refuses updates and database reads, so it keeps answering defaults.
 */
#include "measurement/core/MSRRemoteConfig.h"

#include <cmath>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRQueryString.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/script-runtime/MSRPEventEditing.h"
#include "measurement/script-runtime/MSRPHostModules.h"
#include "platform/clock/Clock.h"

using platform::Value;

namespace {

// Field indexes of the configuration message and its elements.
constexpr int kConfigVersion = 0, kConfigAppID = 1, kConfigSettings = 3, kConfigEventConfigs = 4,
              kConfigDaDavAppID = 6, kConfigPrograms = 8, kConfigDataControls = 9, kConfigUploadPrefix = 10;
// Setting elements carry a key and a value; parsing keeps a setting only when both strings are
// present.
constexpr int kSettingKey = 0, kSettingValue = 1;
constexpr int kEventName = 0, kEventBlocklisted = 1, kEventCustomConversion = 2, kEventSamplingRate = 3;
constexpr int kDataControlName = 0;

}  // namespace

// The shared pointer is allocated once and never deleted, so the instance stays valid for the
// whole process. Its empty app ID and storage, together with isDefaultInstance set to true, make
// updates, database reads and timestamp queries refuse early.
std::shared_ptr<MSRRemoteConfig> MSRRemoteConfig::defaultInstance() {
  static auto* instance = new std::shared_ptr<MSRRemoteConfig>(std::make_shared<MSRRemoteConfig>(
      std::string(), std::weak_ptr<MSRRemoteConfigStorage>(), true, nullptr, MSRRemoteConfigEnvironment{}, nullptr));
  return *instance;
}

std::shared_ptr<MSRRemoteConfig> MSRRemoteConfig::make(std::string appID, std::weak_ptr<MSRRemoteConfigStorage> storage,
                                                       std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient,
                                                       MSRRemoteConfigEnvironment environment,
                                                       std::shared_ptr<MSRPBMeasurementConfig> measurementConfig,
                                                       MSRMonitor* monitor) {
  // A null monitor falls back to the measurement monitor, matching monitor() below.
  MSRMonitor& log = monitor ? *monitor : MSRMeasurementMonitor();
  if (appID.empty()) {
    log.logWithLevel(1, 29000, "Cannot init remote configuration without valid Duzeva App ID");
    return nullptr;
  }
  if (storage.expired()) {
    log.logWithLevel(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  // Built through make_shared so that the instance is owned by a shared_ptr; registerWithDelegate
  // and makeEventEditing both rely on that to hand out weak references to it.
  auto config = std::make_shared<MSRRemoteConfig>(std::move(appID), std::move(storage), false,
                                                  std::move(experimentClient), std::move(environment), monitor);
  // The delegate is registered before the first activation. A failed activation is only logged,
  // and creation goes on.
  if (config->experimentClient_) {
    config->experimentClient_->registerWithDelegate(config);
    if (auto status = config->experimentClient_->activateLatestSnapshot(); !status) {
      config->monitor().logWithLevel(2, 29023, "Cannot activate stale snapshot. Error", status.error());
    }
  }
  // A supplied configuration must pass updateMeasurementConfig's checks and is written to storage;
  // if it is refused, the stored one is not loaded instead. A stored configuration is installed
  // without the app-ID checks, and parsing skips it when its app ID differs, so the caches then
  // stay at defaults.
  if (measurementConfig) {
    config->updateMeasurementConfig(std::move(measurementConfig));
  } else if (auto stored = config->measurementConfigFromDatabase()) {
    {
      std::lock_guard lock(config->mutex_);
      config->remoteConfigProto_ = stored;
    }
    config->parseRemoteConfigFromMeasurementConfig(stored);
  }
  return config;
}

MSRRemoteConfig::MSRRemoteConfig(std::string appID, std::weak_ptr<MSRRemoteConfigStorage> storage,
                                 bool isDefaultInstance, std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient,
                                 MSRRemoteConfigEnvironment environment, MSRMonitor* monitor)
    : isDefaultInstance_(isDefaultInstance),
      appID_(std::move(appID)),
      storage_(std::move(storage)),
      experimentClient_(std::move(experimentClient)),
      environment_(std::move(environment)),
      monitor_(monitor),
      settings_(monitor) {
  // The lambda captures the client weakly, so the settings never keep it alive; once the client is
  // gone the lookup answers nullopt and the cached setting decides.
  if (experimentClient_) {
    std::weak_ptr<MSRRemoteConfigExperimentClient> client = experimentClient_;
    settings_.setExperimentFlagLookup([client](std::string_view flag) -> std::optional<bool> {
      auto strong = client.lock();
      return strong ? strong->flagValue(flag) : std::nullopt;
    });
  }
}

MSRMonitor& MSRRemoteConfig::monitor() const { return monitor_ ? *monitor_ : MSRMeasurementMonitor(); }

// Checks run in a fixed order: the default instance, a null config, the "am" origin ID match, the
// app ID match, and then the write to storage. The storage write comes before the configuration is
// installed in memory, so a configuration that failed to persist never takes effect. An expired
// storage answers false without a log.
bool MSRRemoteConfig::updateMeasurementConfig(std::shared_ptr<MSRPBMeasurementConfig> config) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig", monitor_);
  if (isDefaultInstance_) {
    monitor().logWithLevel(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    monitor().logWithLevel(5, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // A missing field reads as "", which never equals appID_, because make rejects an empty app ID.
  if (environment_.identifierOrigin && environment_.identifierOrigin() == "am" &&
      NANOMessageGetString(*config, kConfigDaDavAppID).value_or("") != appID_) {
    monitor().logWithLevel(2, 29022, "Cannot set measurement config when DaDav App ID does not match");
    return false;
  }
  if (NANOMessageGetString(*config, kConfigAppID).value_or("") != appID_) {
    monitor().logWithLevel(2, 29004, "Cannot set measurement config when Duzeva App ID does not match");
    return false;
  }
  auto storage = storage_.lock();
  if (!storage) return false;
  if (auto status = storage->updateRemoteConfig(*config); !status) {
    monitor().logWithLevel(1, 29005, "Cannot store config into the database", status.error());
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    remoteConfigProto_ = config;
  }
  // Parsing runs after the lock is released: it takes mutex_ itself for each cache, and std::mutex
  // is not recursive.
  parseRemoteConfigFromMeasurementConfig(config);
  return true;
}

void MSRRemoteConfig::parseRemoteConfigFromMeasurementConfig(const std::shared_ptr<MSRPBMeasurementConfig>& config) {
  if (!config) {
    monitor().logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  // A configuration for another app is ignored without a log, leaving every cache as it was.
  if (NANOMessageGetString(*config, kConfigAppID).value_or("") != appID_) return;

  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& setting : NANOMessageGetArray<MSRPBSetting>(*config, kConfigSettings).value_or(
           std::vector<std::shared_ptr<MSRPBSetting>>{})) {
    auto key = NANOMessageGetString(*setting, kSettingKey);
    auto value = NANOMessageGetString(*setting, kSettingValue);
    if (key && value) settings.emplace_back(*key, *value);
  }
  // replaceSettings clears the cache first, so a setting missing from the new configuration falls
  // back to its default on the next read.
  settings_.replaceSettings(settings);

  // The map is built in full and then swapped in under the lock, so readers never see a
  // half-filled map. std::less<> lets eventConfigWithName search it with a string_view.
  std::map<std::string, std::shared_ptr<MSRPBEventConfig>, std::less<>> eventConfigs;
  for (const auto& eventConfig : NANOMessageGetArray<MSRPBEventConfig>(*config, kConfigEventConfigs)
                                     .value_or(std::vector<std::shared_ptr<MSRPBEventConfig>>{})) {
    const std::string name = NANOMessageGetString(*eventConfig, kEventName).value_or("");
    if (name.empty()) {
      monitor().logWithLevel(5, 29013, "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    // Names are stored after translation through internalEventName when that is provided. When two
    // entries map to the same name, the later one replaces the earlier.
    eventConfigs[environment_.internalEventName ? environment_.internalEventName(name) : name] = eventConfig;
  }
  {
    std::lock_guard lock(mutex_);
    cachedEventConfigByEventName_ = std::move(eventConfigs);
  }
  if (NANOMessageHasField(*config, kConfigVersion)) {
    monitor().logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                           NANOMessageGetInt64(*config, kConfigVersion));
  }
  // A configuration without programs keeps the program loaded from an earlier one.
  const auto programs = NANOMessageGetArray<MSRPBProgram>(*config, kConfigPrograms)
                            .value_or(std::vector<std::shared_ptr<MSRPBProgram>>{});
  if (!programs.empty()) {
    // Only the first program is loaded. A null first entry or a failed load stores an empty
    // runtime, which drops the earlier one. The return below then skips the data controls, so
    // cachedDataControls_ keeps its previous list.
    auto editing = programs.front() ? makeEventEditing(*programs.front()) : nullptr;
    {
      std::lock_guard lock(mutex_);
      eventEditing_ = editing;
    }
    if (!editing) {
      monitor().logWithLevel(1, 29026, "Failed to initiate event editing instance");
      return;
    }
    monitor().logWithLevel(7, 29027, "Loading Event Modification and Creation programs",
                           static_cast<std::int64_t>(programs.size()));
  }
  std::vector<std::string> dataControls;
  for (const auto& control : NANOMessageGetArray<MSRPBDataControl>(*config, kConfigDataControls)
                                 .value_or(std::vector<std::shared_ptr<MSRPBDataControl>>{})) {
    // Controls without a name are skipped.
    if (auto name = NANOMessageGetString(*control, kDataControlName)) dataControls.push_back(*name);
  }
  std::lock_guard lock(mutex_);
  cachedDataControls_ = std::move(dataControls);
}

// Registers three host modules by name, loads the program, and answers nullptr when loading
// reports an error.
std::shared_ptr<MSRPEventEditing> MSRRemoteConfig::makeEventEditing(const MSRPBProgram& program) {
  auto editing = std::make_shared<MSRPEventEditing>();
  // Programs read the settings cache as it stands when they ask, so later typed reads show their
  // validated numbers. The modules hold the configuration weakly: they live in its own program.
  std::weak_ptr<MSRRemoteConfig> weak = weak_from_this();
  editing->setModuleCreator(
      [weak] {
        return std::make_shared<MSRPKeyValueStore>(u"internal.remoteConfig",
                                                   [weak](const std::string& key) -> std::optional<std::string> {
                                                     auto config = weak.lock();
                                                     if (!config) return std::nullopt;
                                                     // The key is looked up at call time, so a program
                                                     // sees the current cache, including values that
                                                     // typed reads have already rewritten as numbers.
                                                     auto value = config->settings_.cache().objectForKey(key);
                                                     if (!value) return std::nullopt;
                                                     return value->stringValue();
                                                   });
      },
      u"internal.remoteConfig");
  // The function object is copied into the module. Without one, programs read an empty dictionary.
  auto appMetadata = environment_.appMetadata;
  editing->setModuleCreator(
      [appMetadata] {
        return std::make_shared<MSRPObjectProvider>(u"internal.appMetadata", [appMetadata] {
          if (!appMetadata) return std::optional<Value>(Value::Dict{});
          return std::optional<Value>(appMetadata());
        });
      },
      u"internal.appMetadata");
  // The raw pointer is copied; a null monitor falls back to the measurement monitor at each log
  // call.
  MSRMonitor* monitor = monitor_;
  editing->setModuleCreator(
      [monitor] {
        auto logger = std::make_shared<MSRPixieLogger>(
            [monitor](std::int64_t level, std::int64_t code, const std::string& message,
                      const std::vector<std::string>& contexts) {
              // Each context string becomes one MSRMonitorContext of the log line.
              std::vector<MSRMonitorContext> lines(contexts.begin(), contexts.end());
              (monitor ? *monitor : MSRMeasurementMonitor()).logWithLevel(level, code, message, std::move(lines));
            });
        return std::make_shared<MSRPMessageLogger>(std::move(logger));
      },
      u"internal.logger");
  MSRPError error;
  editing->loadProgram(program, error);
  if (error) return nullptr;
  return editing;
}

std::shared_ptr<MSRPEventEditing> MSRRemoteConfig::eventEditing() {
  std::lock_guard lock(mutex_);
  return eventEditing_;
}

// Answers nullptr in four cases: the default instance, expired storage, a query error (logged
// 29016), or nothing stored (logged at level 7 as 29017). Otherwise it answers the stored message.
std::shared_ptr<MSRPBMeasurementConfig> MSRRemoteConfig::measurementConfigFromDatabase() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase", monitor_);
  if (isDefaultInstance_) {
    monitor().logWithLevel(2, 29015,
                           "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  auto storage = storage_.lock();
  if (!storage) return nullptr;
  auto stored = storage->queryMeasurementConfig();
  if (!stored) {
    monitor().logWithLevel(2, 29016, "Cannot retrieve configuration data from database. Error", stored.error());
    return nullptr;
  }
  if (!*stored) {
    monitor().logWithLevel(7, 29017,
                           "Configuration was not found in database. The configuration will be fetched from the "
                           "network when necessary");
  }
  return *stored;
}

// Answers 0 for the default instance, for expired storage, for a failed query or when no timestamp
// is stored; 0 makes isExpired true once the wall time exceeds the cache interval.
double MSRRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  if (isDefaultInstance_) {
    monitor().logWithLevel(2, 29008, "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  auto storage = storage_.lock();
  if (!storage) return 0;
  auto timestamp = storage->lastRemoteConfigUpdateTimestamp();
  if (!timestamp) {
    monitor().logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error", timestamp.error());
    return 0;
  }
  return timestamp->value_or(0);
}

bool MSRRemoteConfig::isExpired() {
  if (isDefaultInstance_) {
    monitor().logWithLevel(2, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  // The absolute difference also treats a timestamp ahead of the clock as old. Example with the
  // default cache time of 3600: now 10000 and last update 7000 give 3000, which is not expired; a
  // last update of 0 gives 10000, which is expired.
  return std::fabs(platform::clock::wallTime() - lastRemoteConfigUpdateTimestamp()) >=
         settings_.remoteConfigCacheTimeInterval();
}

std::int64_t MSRRemoteConfig::version() {
  auto config = measurementConfig();
  // -1 marks no configuration or a configuration without a version field.
  if (!config || !NANOMessageHasField(*config, kConfigVersion)) return -1;
  return NANOMessageGetInt64(*config, kConfigVersion);
}

void MSRRemoteConfig::reset() {
  settings_.reset();
  {
    std::lock_guard lock(mutex_);
    cachedEventConfigByEventName_.clear();
    cachedDataControls_.clear();
    // The default instance keeps its message; any other instance drops its message, so version()
    // then answers -1.
    if (!isDefaultInstance_) remoteConfigProto_.reset();
    // The loaded editing program stays: events logged after a reset are edited as before, until a
    // configuration with programs replaces it.
  }
  // The client is reset outside the lock.
  if (experimentClient_) experimentClient_->reset();
}

std::vector<std::string> MSRRemoteConfig::dataControls() {
  std::lock_guard lock(mutex_);
  return cachedDataControls_;
}

std::vector<std::int64_t> MSRRemoteConfig::experimentIDs() {
  return experimentClient_ ? experimentClient_->experimentIDs() : std::vector<std::int64_t>{};
}

std::shared_ptr<MSRPBMeasurementConfig> MSRRemoteConfig::measurementConfig() {
  std::lock_guard lock(mutex_);
  return remoteConfigProto_;
}

// Copies the shared pointer under the lock, so the caller's entry survives a later re-parse that
// swaps the map.
std::shared_ptr<MSRPBEventConfig> MSRRemoteConfig::eventConfigWithName(std::string_view name) {
  if (name.empty()) {
    monitor().logWithLevel(5, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = cachedEventConfigByEventName_.find(name);
  return it == cachedEventConfigByEventName_.end() ? nullptr : it->second;
}

// A per-event true blocks the event. Otherwise the global setting decides: names starting with
// "_", and the empty name, use the internal flag; all others use the public flag. An explicit
// per-event false does not override a global true.
bool MSRRemoteConfig::isEventBlocklisted(std::string_view name) {
  auto config = eventConfigWithName(name);
  if (config && NANOMessageHasField(*config, kEventBlocklisted) && NANOMessageGetBool(*config, kEventBlocklisted)) {
    return true;
  }
  const bool isPublic = !name.empty() && name.front() != '_';
  return isPublic ? settings_.blocklistPublic() : settings_.blocklistInternal();
}

bool MSRRemoteConfig::isEventCustomConversion(std::string_view name) {
  auto config = eventConfigWithName(name);
  return config && NANOMessageHasField(*config, kEventCustomConversion) &&
         NANOMessageGetBool(*config, kEventCustomConversion);
}

bool MSRRemoteConfig::eventHasSamplingRate(std::string_view name) {
  auto config = eventConfigWithName(name);
  return config && NANOMessageHasField(*config, kEventSamplingRate);
}

// Values outside 2–65535 answer 1. For example, 0 or 70000 give 1, and 100 gives 100. An event
// without a configuration also answers 1.
std::int32_t MSRRemoteConfig::samplingRateForEvent(std::string_view name) {
  auto config = eventConfigWithName(name);
  if (!config) return 1;
  const std::int32_t rate = NANOMessageGetInt32(*config, kEventSamplingRate);
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

std::optional<std::string> MSRRemoteConfig::remoteConfigURLWithAppInstanceID(std::optional<std::string> appInstanceID,
                                                                             std::optional<std::string> platform,
                                                                             std::int64_t SDKVersion,
                                                                             std::int64_t runtimeVersion) {
  // When analytics storage is denied, the app instance ID is sent empty and a missing platform
  // becomes "". Otherwise both values are required.
  if (environment_.isAnalyticsStorageDenied && environment_.isAnalyticsStorageDenied()) {
    appInstanceID = std::string();
  } else if (!appInstanceID || !platform) {
    monitor().logWithLevel(2, 29010,
                           "Cannot create a URL to fetch a configuration with empty app instance ID or empty "
                           "platform (app instance, platform)",
                           appInstanceID ? MSRMonitorContext(*appInstanceID) : MSRMonitorContext(),
                           platform ? MSRMonitorContext(*platform) : MSRMonitorContext());
    return std::nullopt;
  }
  const Value::Dict query{{"app_instance_id", *appInstanceID},
                          {"platform", platform.value_or("")},
                          {"runtime_version", runtimeVersion},
                          {"zez_version", SDKVersion}};
  // The app ID is a path segment: escaped so that it cannot change the path or start the query.
  return std::string("https://") + kMSRMeasurementHost + "/config/app/" + MSRPercentEncodePathSegment(appID_) + "?" +
         msr_queryString(query);
}

namespace {
// The prefix comes from the server and lands in the URL's authority: anything but dot-separated DNS labels
// ("/", "@", "?", ":" …) could send the batches to another host.
bool isPlainDNSLabels(const std::string& text) {
  // 253 is the longest DNS name allowed. Each label must hold 1–63 letters, digits or hyphens and
  // must not start or end with a hyphen. The loop runs one past the end so that the last label is
  // checked as well. Example: "eu.a-1" passes, while "a..b" (an empty label), "-a" and "a:80"
  // fail.
  if (text.empty() || text.size() > 253) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t length = i - labelStart;
      // text[i - 1] is read only after length is known to be at least 1, so it stays inside the
      // current label.
      if (length == 0 || length > 63 || text[labelStart] == '-' || text[i - 1] == '-') return false;
      labelStart = i + 1;
      continue;
    }
    const char c = text[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}
}  // namespace

std::string MSRRemoteConfig::uploadURL() {
  auto config = measurementConfig();
  std::string prefix = config ? NANOMessageGetString(*config, kConfigUploadPrefix).value_or("") : "";
  if (!isPlainDNSLabels(prefix)) prefix.clear();
  const std::string host = prefix.empty() ? kMSRMeasurementHost : prefix + "." + kMSRMeasurementHost;
  return "https://" + host + "/a";
}

// Only sets the flag; the snapshot is applied later by activateNewSnapshot.
void MSRRemoteConfig::clientDidReceiveNewSnapshot() {
  std::lock_guard lock(mutex_);
  hasNewSnapshot_ = true;
}

void MSRRemoteConfig::clientDidReceiveFetchError(const std::optional<platform::Error>& error) {
  if (error) monitor().logWithLevel(2, 29025, "Cannot fetch experiment. Error", *error);
}

bool MSRRemoteConfig::shouldFetchExperimentsForClient() {
  // An unset callback means no fetch.
  return environment_.engineExistsAndIsEnabled && environment_.engineExistsAndIsEnabled();
}

// The flag is read under the lock, but the activation call runs outside it. The flag is cleared
// only on success, so a failed activation is tried again on the next call.
bool MSRRemoteConfig::activateNewSnapshot() {
  {
    std::lock_guard lock(mutex_);
    if (!hasNewSnapshot_) return false;
  }
  if (!experimentClient_) return false;
  if (auto status = experimentClient_->activateLatestSnapshot(); !status) {
    monitor().logWithLevel(2, 29024, "Cannot activate snapshot. Error", status.error());
    return false;
  }
  std::lock_guard lock(mutex_);
  hasNewSnapshot_ = false;
  return true;
}

/*
 * Keeps the measurement engine's persisted settings in a named config store, except the
 * measurement-enabled state, which lives in the application's standard store. Every read and write
 * runs synchronously on one serial queue, so a read always sees earlier writes. Most typed setters
 * then schedule a delayed disk synchronize, and any later write supersedes it. When made, an
 * instance picks either a persistent dictionary in application support or the suite's user
 * defaults, as the process-wide migration callbacks direct. Afterwards, writes trigger a look on a
 * separate queue that records the remote configuration's store choice for the next launch.
 */
#include "measurement/core/MSRPersistedConfig.h"

#include <atomic>
#include <mutex>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRNumericUtil.h"
#include "measurement/core/MSRPersistentDictionary.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/storage/MSRFiles.h"
#include "platform-utilities/DUULogger.h"

using platform::Value;

namespace {

constexpr const char* kLastDeleteStale = "/duzeva/measurement/last_delete_stale";
constexpr const char* kIsSearchAdCampaign = "/duzeva/measurement/is_search_ad_campaign";
constexpr const char* kSearchAdLastAttempt = "/duzeva/measurement/search_ad_last_attempt_timestamp";
constexpr const char* kSearchAdRetries = "/duzeva/measurement/search_ad_number_of_retries";
constexpr const char* kAppInstanceID = "/duzeva/measurement/app_instance_id";
constexpr const char* kZEZAppID = "/duzeva/measurement/zez_app_id";
constexpr const char* kDaDavAppID = "/duzeva/measurement/dadav_app_id";
constexpr const char* kHashedIDFA = "/duzeva/measurement/hashed_idfa";
constexpr const char* kDiversionKey = "/duzeva/measurement/diversion_key";
// This key is read and written in the standard store, not in the suite store that holds the other
// keys.
constexpr const char* kMeasurementEnabledState = "/duzeva/measurement/measurement_enabled_state";
constexpr const char* kLastBackoff = "/duzeva/measurement/last_backoff";
constexpr const char* kLastSuccessfulUpload = "/duzeva/measurement/last_successful_upload";
constexpr const char* kLastFailedUpload = "/duzeva/measurement/last_failed_upload";
constexpr const char* kAppVersion = "/duzeva/measurement/app_version";
constexpr const char* kOSVersion = "/duzeva/measurement/os_version";
constexpr const char* kMidnightOffset = "/duzeva/measurement/midnight_offset";
constexpr const char* kLastMonitorDataSampled = "/duzeva/measurement/last_monitor_data_sampled_timestamp";
constexpr const char* kFirstOpenTimestampMs = "/duzeva/measurement/first_open_timestamp_ms";
constexpr const char* kLastModifiedSince = "/duzeva/measurement/last_modified_since_key";
constexpr const char* kConfigETag = "/duzeva/measurement/config_etag";
constexpr const char* kLoadTimestamp = "/duzeva/measurement/load_timestamp";
constexpr const char* kAllowPersonalizedAds = "/duzeva/measurement/allow_personalized_ads";
constexpr const char* kFeatureRollouts = "/duzeva/measurement/dazozova_feature_rollouts";
constexpr const char* kDeepLinkRetrievalComplete = "/duzeva/measurement/deep_link_retrieval_complete";
constexpr const char* kDeepLinkRetryCount = "/duzeva/measurement/deep_link_retry_count";
constexpr const char* kSetLastAdvertisingIDReset = "/duzeva/measurement/set_last_advertising_id_reset";
constexpr const char* kUnmatchedFirstOpen = "/duzeva/measurement/unmatched_first_open";
constexpr const char* kPreviousFirstOpenCount = "/duzeva/measurement/previous_first_open_count";
constexpr const char* kLastEngagementEnd = "/duzeva/measurement/last_engagement_end";
constexpr const char* kSessionNumber = "/duzeva/measurement/session_number";
constexpr const char* kDefaultEventParameters = "/duzeva/measurement/default_event_parameters";

struct Migration {
  std::mutex mutex;
  MSRConfigStoreMigration migration;
  std::atomic<bool> records{false};  // someone takes the choice for the next launch
};

// Allocated once and never destroyed, so the migration state outlives any static destructor that
// might still log or write.
Migration& migrationState() {
  static auto* state = new Migration;
  return *state;
}

// Returns a copy taken under the lock, so the callbacks inside it can be called without holding
// the mutex.
MSRConfigStoreMigration configStoreMigration() {
  auto& state = migrationState();
  std::lock_guard lock(state.mutex);
  return state.migration;
}

}  // namespace

// Recording is switched on only when both the configuration getter and the choice setter are
// present. Both the flag and the callbacks change under one lock, so a reader of the migration
// sees them together.
void MSRPersistedConfig::setConfigStoreMigration(MSRConfigStoreMigration migration) {
  auto& state = migrationState();
  std::lock_guard lock(state.mutex);
  state.records.store(migration.remoteConfig && migration.setPersistentConfigInApplicationSupportEnabled);
  state.migration = std::move(migration);
}

// The instance is made only once. If that first make returns null, every later call returns null
// again and logs 27001 each time.
std::shared_ptr<MSRPersistedConfig> MSRPersistedConfig::sharedInstance() {
  static auto* shared = new std::shared_ptr<MSRPersistedConfig>(make(kMSRPersistedConfigSuiteName));
  if (!*shared) MSRMeasurementMonitor().logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
  return *shared;
}

// The migration is read only at this call. Setting it after the shared instance exists does not
// change that instance's store.
std::shared_ptr<MSRPersistedConfig> MSRPersistedConfig::make(std::string_view suiteName) {
  if (suiteName.empty()) return nullptr;
  const std::string name(suiteName);
  const auto migration = configStoreMigration();
  // Application support is tried only when the enable callback exists and returns true for this
  // launch.
  if (migration.persistentConfigInApplicationSupportEnabled && migration.persistentConfigInApplicationSupportEnabled()) {
    if (MSRMovePreferencesToApplicationSupport(name)) {
      // If the move succeeds but no persistent dictionary can be made, control falls through to
      // the suite defaults below.
      if (auto dictionary = MSRPersistentDictionary::make(name)) return make(name, std::move(dictionary));
    } else {
      DUULogAtErrorLevel("<RovEravaruzodo>", false, "I-ACS043000", "Cannot persist configs to disk");
    }
    // The state stays in (or comes back into) the suite for this run; the next launch tries again.
  }
  // A file that an earlier run kept in the measurement folder is brought back into the suite first, so
  // its values carry over.
  (void)MSRMovePreferencesToLibrary(name);
  return make(name, std::make_shared<MSRUserDefaults>(name));
}

std::shared_ptr<MSRPersistedConfig> MSRPersistedConfig::make(std::string_view name,
                                                             std::shared_ptr<MSRConfigStore> store) {
  // An empty name or a null store yields no instance, so every instance has a store and a
  // non-empty name.
  if (name.empty() || !store) return nullptr;
  return std::make_shared<MSRPersistedConfig>(std::string(name), std::move(store));
}

// The standard store is captured here. The choice queue is serial at utility priority, separate
// from the queue that serialises store access.
MSRPersistedConfig::MSRPersistedConfig(std::string name, std::shared_ptr<MSRConfigStore> store)
    : name_(std::move(name)),
      store_(std::move(store)),
      standardStore_(MSRUserDefaults::standardUserDefaults()),
      serialQueue_(platform::dispatch::Queue::serial(kMSRPersistedConfigQueueLabel)),
      configStoreChoiceQueue_(
          platform::dispatch::Queue::serial(kMSRPersistedConfigChoiceQueueLabel, platform::dispatch::QoS::Utility)) {}

// Raising the generation makes any synchronize block still pending skip its write. If the block
// runs after destruction, the weak pointer fails to lock anyway.
MSRPersistedConfig::~MSRPersistedConfig() { cancelScheduledSynchronize(); }

// An empty key gives the default result without touching the queue or the store; the other getters
// follow the same rule.
bool MSRPersistedConfig::boolForKey(std::string_view key) {
  if (key.empty()) return false;
  return serialQueue_.syncResult([&] { return store_->boolForKey(key); });
}

// An absent value or a value that is not a number reads as 0.
std::int64_t MSRPersistedConfig::int64ForKey(std::string_view key) {
  if (key.empty()) return 0;
  return serialQueue_.syncResult([&]() -> std::int64_t {
    auto value = store_->objectForKey(key);
    return value && value->isNumber() ? value->integerValue() : 0;
  });
}

double MSRPersistedConfig::doubleForKey(std::string_view key) {
  if (key.empty()) return 0.0;
  return serialQueue_.syncResult([&] { return store_->doubleForKey(key); });
}

std::optional<std::string> MSRPersistedConfig::stringForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return serialQueue_.syncResult([&] { return store_->stringForKey(key); });
}

std::optional<Value::Dict> MSRPersistedConfig::dictionaryForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return serialQueue_.syncResult([&] { return store_->dictionaryForKey(key); });
}

std::optional<Value> MSRPersistedConfig::numberForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  return serialQueue_.syncResult([&] { return store_->objectForKey(key); });
}

// This writes without scheduling a synchronize. The value reaches disk whenever a synchronize next
// runs for this store.
void MSRPersistedConfig::setObjectWithoutSynchronizing(std::optional<Value> value, std::string_view key) {
  if (key.empty()) return;
  serialQueue_.sync([&] { store_->setObject(std::move(value), key); });
}

// Each typed setter writes first and then schedules a synchronize, so a burst of setters ends in a
// single disk write.
void MSRPersistedConfig::setBool(bool value, std::string_view key) {
  setObjectWithoutSynchronizing(Value(value), key);
  scheduleSynchronizeToDisk();
}
void MSRPersistedConfig::setInt64(std::int64_t value, std::string_view key) {
  setObjectWithoutSynchronizing(Value(value), key);
  scheduleSynchronizeToDisk();
}
void MSRPersistedConfig::setDouble(double value, std::string_view key) {
  setObjectWithoutSynchronizing(Value(value), key);
  scheduleSynchronizeToDisk();
}
void MSRPersistedConfig::setString(std::optional<std::string> value, std::string_view key) {
  setObjectWithoutSynchronizing(value ? std::optional<Value>(Value(*value)) : std::nullopt, key);
  scheduleSynchronizeToDisk();
}
// The store's setObject reports false for a dictionary it cannot hold. That is logged as 27002,
// but a synchronize is still scheduled.
void MSRPersistedConfig::setDictionary(std::optional<Value::Dict> value, std::string_view key) {
  if (key.empty()) return;
  const bool stored = serialQueue_.syncResult(
      [&] { return store_->setObject(value ? std::optional<Value>(Value(*value)) : std::nullopt, key); });
  if (!stored) MSRMeasurementMonitor().logWithLevel(1, 27002, "Unsupported value passed in dictionary");
  scheduleSynchronizeToDisk();
}
void MSRPersistedConfig::setNumber(std::optional<Value> value, std::string_view key) {
  setObjectWithoutSynchronizing(std::move(value), key);
  scheduleSynchronizeToDisk();
}

// Clearing schedules no synchronize.
void MSRPersistedConfig::clearValues() {
  serialQueue_.sync([&] { store_->clearAllData(); });
}

// Example: two writes at 0 s and 0.3 s set the generation to 1 and then 2. The first block sees 2,
// not its own 1, and skips, so only the block of the last write synchronizes, one delay after that
// write.
void MSRPersistedConfig::scheduleSynchronizeToDisk() {
  const std::uint64_t generation = ++synchronizeGeneration_;
  // Needs the instance to be owned by a shared_ptr (make uses make_shared); otherwise the weak
  // pointer is empty and no synchronize ever runs.
  std::weak_ptr<MSRPersistedConfig> weak = weak_from_this();
  serialQueue_.after(kMSRPersistedConfigSynchronizeDelay, [weak, generation] {
    auto self = weak.lock();
    if (self && self->synchronizeGeneration_.load() == generation) self->synchronizeToDisk();
  });
  // Every scheduled synchronize is also a chance to look at the configuration's store choice.
  updateConfigStoreMigrationFlagIfNeeded();
}

void MSRPersistedConfig::cancelScheduledSynchronize() { ++synchronizeGeneration_; }

void MSRPersistedConfig::updateConfigStoreMigrationFlagIfNeeded() {
  // The exchange lets only one look be queued at a time. Nothing is queued when no one records the
  // choice.
  if (!migrationState().records.load() || configStoreMigrationCheckQueued_.exchange(true)) return;
  // Writes come from the engine's queues, some while they hold locks that reading the configuration (and
  // its experiment flags) takes, so the look happens on a queue of its own. That queue is serial and the
  // look holds no lock while it reads: a second look waits behind the first in the queue, so the records
  // keep their order, and it can never run inside the first one's wait.
  std::weak_ptr<MSRPersistedConfig> weak = weak_from_this();
  configStoreChoiceQueue_.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The queued flag is cleared before reading, so a write that arrives during this look queues
    // another look.
    self->configStoreMigrationCheckQueued_.store(false);
    const auto migration = configStoreMigration();
    // The migration is read again here, since it may have changed after this look was queued.
    if (!migration.remoteConfig || !migration.setPersistentConfigInApplicationSupportEnabled) return;
    // An engine that has neither fetched nor stored a configuration answers every setting with its
    // default, as the default instance does: its choice is not the configuration's.
    const auto config = migration.remoteConfig();
    if (!config || config->isDefaultInstance() || !config->measurementConfig()) return;
    const bool enabled = config->settings().persistentConfigInApplicationSupportEnabled();
    const int choice = enabled ? 1 : 0;
    // A choice equal to the last one recorded by this instance is not passed on again; the setter
    // is called only when the choice changes.
    if (self->recordedConfigStoreChoice_.load() == choice) return;
    migration.setPersistentConfigInApplicationSupportEnabled(enabled);
    self->recordedConfigStoreChoice_.store(choice);
  });
}

// A negative stored choice means this instance has recorded nothing yet.
std::optional<bool> MSRPersistedConfig::recordedConfigStoreChoice() const {
  const int choice = recordedConfigStoreChoice_.load();
  if (choice < 0) return std::nullopt;
  return choice == 1;
}

void MSRPersistedConfig::synchronizeToDisk() {
  // The disk is never written from the main queue's work: the write is put off instead.
  if (platform::dispatch::Queue::main().isCurrent()) {
    // Rescheduling moves the write onto the serial queue after the delay. It also supersedes any
    // synchronize already pending.
    scheduleSynchronizeToDisk();
    return;
  }
  store_->synchronize();
}

double MSRPersistedConfig::lastDeleteStaleBundlesTimestamp() { return doubleForKey(kLastDeleteStale); }
void MSRPersistedConfig::setLastDeleteStaleBundlesTimestamp(double value) { setDouble(value, kLastDeleteStale); }

// Only numbers are stored; a value of any other kind is ignored. Both the read and the write use
// the store directly, and setting schedules no synchronize.
std::optional<Value> MSRPersistedConfig::searchAdCampaignValue() { return store_->objectForKey(kIsSearchAdCampaign); }
void MSRPersistedConfig::setSearchAdCampaignValue(const Value& value) {
  if (value.isNumber()) store_->setObject(value, kIsSearchAdCampaign);
}

double MSRPersistedConfig::lastSearchAdLookUpTimestamp() { return doubleForKey(kSearchAdLastAttempt); }
void MSRPersistedConfig::setLastSearchAdLookUpTimestamp(double value) { setDouble(value, kSearchAdLastAttempt); }
std::int64_t MSRPersistedConfig::searchAdRetryCount() { return int64ForKey(kSearchAdRetries); }
void MSRPersistedConfig::setSearchAdRetryCount(std::int64_t value) { setInt64(value, kSearchAdRetries); }
std::optional<std::string> MSRPersistedConfig::appInstanceID() { return stringForKey(kAppInstanceID); }
void MSRPersistedConfig::setAppInstanceID(std::optional<std::string> value) { setString(std::move(value), kAppInstanceID); }
std::optional<std::string> MSRPersistedConfig::appIDFromZEZ() { return stringForKey(kZEZAppID); }
void MSRPersistedConfig::setAppIDFromZEZ(std::optional<std::string> value) { setString(std::move(value), kZEZAppID); }
std::optional<std::string> MSRPersistedConfig::appIDFromDaDav() { return stringForKey(kDaDavAppID); }
void MSRPersistedConfig::setAppIDFromDaDav(std::optional<std::string> value) { setString(std::move(value), kDaDavAppID); }
std::optional<std::string> MSRPersistedConfig::hashedResettableDeviceID() { return stringForKey(kHashedIDFA); }
void MSRPersistedConfig::setHashedResettableDeviceID(std::optional<std::string> value) {
  setString(std::move(value), kHashedIDFA);
}
std::optional<std::string> MSRPersistedConfig::diversionKey() { return stringForKey(kDiversionKey); }
void MSRPersistedConfig::setDiversionKey(std::optional<std::string> value) { setString(std::move(value), kDiversionKey); }

// A missing value or one that is not a number reads as 0.
std::int64_t MSRPersistedConfig::measurementEnabledState() {
  return serialQueue_.syncResult([&]() -> std::int64_t {
    auto value = standardStore_->objectForKey(kMeasurementEnabledState);
    return value && value->isNumber() ? value->integerValue() : 0;
  });
}
// Unlike the suite setters, this one synchronizes the standard store at once, inside the same
// queue block.
void MSRPersistedConfig::setMeasurementEnabledState(std::int64_t value) {
  serialQueue_.sync([&] {
    standardStore_->setInteger(value, kMeasurementEnabledState);
    standardStore_->synchronize();
  });
}

double MSRPersistedConfig::lastBackoffTimestamp() { return doubleForKey(kLastBackoff); }
void MSRPersistedConfig::setLastBackoffTimestamp(double value) { setDouble(value, kLastBackoff); }
double MSRPersistedConfig::lastSuccessfulUploadTimestamp() { return doubleForKey(kLastSuccessfulUpload); }
void MSRPersistedConfig::setLastSuccessfulUploadTimestamp(double value) { setDouble(value, kLastSuccessfulUpload); }
double MSRPersistedConfig::lastFailedUploadTimestamp() { return doubleForKey(kLastFailedUpload); }
void MSRPersistedConfig::setLastFailedUploadTimestamp(double value) { setDouble(value, kLastFailedUpload); }
std::optional<std::string> MSRPersistedConfig::appVersion() { return stringForKey(kAppVersion); }
void MSRPersistedConfig::setAppVersion(std::optional<std::string> value) { setString(std::move(value), kAppVersion); }
std::optional<std::string> MSRPersistedConfig::osVersion() { return stringForKey(kOSVersion); }
void MSRPersistedConfig::setOSVersion(std::optional<std::string> value) { setString(std::move(value), kOSVersion); }

// A stored number is returned as is. Otherwise an offset is drawn once and saved, so later calls
// return the same value.
double MSRPersistedConfig::midnightOffset() {
  if (auto stored = numberForKey(kMidnightOffset); stored && stored->isNumber()) return stored->doubleValue();
  const auto random = static_cast<std::uint64_t>(MSRNumericUtil::randomInt64());
  // The random value is reduced to whole milliseconds within one day and converted to seconds in
  // [0, 86400). Example: 90000000 % 86400000 = 3600000, which gives 3600.0. A failed random draw
  // gives 0, and that offset is stored.
  const double offset = static_cast<double>(random % 86400000ULL) / 1000.0;
  setDouble(offset, kMidnightOffset);
  return offset;
}

double MSRPersistedConfig::lastMonitorDataSampledTimestamp() { return doubleForKey(kLastMonitorDataSampled); }
void MSRPersistedConfig::setLastMonitorDataSampledTimestamp(double value) { setDouble(value, kLastMonitorDataSampled); }
std::int64_t MSRPersistedConfig::firstOpenTimestampMilliseconds() { return int64ForKey(kFirstOpenTimestampMs); }
void MSRPersistedConfig::setFirstOpenTimestampMilliseconds(std::int64_t value) { setInt64(value, kFirstOpenTimestampMs); }
std::optional<std::string> MSRPersistedConfig::configServerLastModifiedString() {
  auto value = numberForKey(kLastModifiedSince);  // read as a plain object
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}
void MSRPersistedConfig::setConfigServerLastModifiedString(std::optional<std::string> value) {
  setString(std::move(value), kLastModifiedSince);
}
std::optional<std::string> MSRPersistedConfig::configServerETag() { return stringForKey(kConfigETag); }
void MSRPersistedConfig::setConfigServerETag(std::optional<std::string> value) { setString(std::move(value), kConfigETag); }
std::optional<Value> MSRPersistedConfig::loadTimestampValue() { return numberForKey(kLoadTimestamp); }
// This setter, like the two similar ones below, schedules no synchronize of its own.
void MSRPersistedConfig::setLoadTimestampValue(std::optional<Value> value) {
  setObjectWithoutSynchronizing(std::move(value), kLoadTimestamp);
}
std::optional<Value> MSRPersistedConfig::allowPersonalizedAds() { return numberForKey(kAllowPersonalizedAds); }
void MSRPersistedConfig::setAllowPersonalizedAds(std::optional<Value> value) {
  setObjectWithoutSynchronizing(std::move(value), kAllowPersonalizedAds);
}
std::optional<std::string> MSRPersistedConfig::dazozovaFeatureRollouts() { return stringForKey(kFeatureRollouts); }
void MSRPersistedConfig::setDazozovaFeatureRollouts(std::optional<std::string> value) {
  setString(std::move(value), kFeatureRollouts);
}
std::optional<Value> MSRPersistedConfig::deferredDeepLinkRetrievalComplete() {
  return numberForKey(kDeepLinkRetrievalComplete);
}
void MSRPersistedConfig::setDeferredDeepLinkRetrievalComplete(std::optional<Value> value) {
  setObjectWithoutSynchronizing(std::move(value), kDeepLinkRetrievalComplete);
}
std::int64_t MSRPersistedConfig::deferredDeepLinkRetryCount() { return int64ForKey(kDeepLinkRetryCount); }
void MSRPersistedConfig::setDeferredDeepLinkRetryCount(std::int64_t value) { setInt64(value, kDeepLinkRetryCount); }
// Only the low byte is tested; the setter stores 1 or 0.
bool MSRPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  return (int64ForKey(kSetLastAdvertisingIDReset) & 0xFF) != 0;
}
void MSRPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  setInt64(value ? 1 : 0, kSetLastAdvertisingIDReset);
}
bool MSRPersistedConfig::unmatchedFirstOpenWithoutIDFA() { return (int64ForKey(kUnmatchedFirstOpen) & 0xFF) != 0; }
void MSRPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool value) { setInt64(value ? 1 : 0, kUnmatchedFirstOpen); }
std::optional<Value> MSRPersistedConfig::previousFirstOpenCount() { return numberForKey(kPreviousFirstOpenCount); }
void MSRPersistedConfig::setPreviousFirstOpenCount(std::optional<Value> value) {
  // Unlike the other setters that take a platform value, this one goes through setNumber and so
  // does schedule a synchronize.
  setNumber(std::move(value), kPreviousFirstOpenCount);
}
double MSRPersistedConfig::lastSessionActivityClockTime() { return doubleForKey(kLastEngagementEnd); }
void MSRPersistedConfig::setLastSessionActivityClockTime(double value) { setDouble(value, kLastEngagementEnd); }
std::int64_t MSRPersistedConfig::sessionNumber() { return int64ForKey(kSessionNumber); }
void MSRPersistedConfig::setSessionNumber(std::int64_t value) { setInt64(value, kSessionNumber); }
std::optional<Value::Dict> MSRPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(kDefaultEventParameters);
}
void MSRPersistedConfig::setDefaultEventParameters(std::optional<Value::Dict> value) {
  setDictionary(std::move(value), kDefaultEventParameters);
}

/*
 * Builds the identity from the service plist and the main bundle, and keeps all mutable identifier
 * state on its own serial queue. Reads go through onQueue, or through refreshThenRead for values
 * the refresh maintains, and run synchronously on that queue. Writes post asynchronous tasks.
 * refreshOnQueue applies consent rules first and skips the rest of its work within adIDCacheTime
 * of the last refresh. Otherwise it reads ad-tracking support, consent status and the resettable
 * device ID from the support bridge, hashes the ID, and replaces the app instance ID when a stored
 * hash changes.
 */
#include "measurement/identity/MSRIdentity.h"

#include <algorithm>
#include <limits>

#include "app-configuration/DZOBundleUtil.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/identity/MSRAEU.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRDefaultIdentitySupport.h"
#include "measurement/identity/MSREngineLinks.h"
#include "measurement/identity/MSRInfoPlistFileUtil.h"
#include "measurement/storage/MSRDigest.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/process/Uuid.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Runtime.h"

namespace {

constexpr const char* kHelpLinkAdSupport = "https://duzeva.com/docs/measurement/identity";
constexpr const char* kHelpLinkAppID = "https://duzeva.com/docs/measurement/setup";

// The one-time tokens of the two app-ID setters: process-wide, whichever identity is asked.
std::atomic<bool> appIDFromZEZTaken{false};
std::atomic<bool> appIDFromDaDavTaken{false};

// Maps an empty string to nullopt, so setUp can test presence and non-emptiness with one check.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Answers nullopt when the key is missing or holds a value that is not a string, so a numeric
// plist entry leaves the app ID unset.
std::optional<std::string> stringEntry(const platform::Value::Dict& dict, std::string_view key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->second.isString()) return std::nullopt;
  return *it->second.string();
}

// The integer value of a run of decimal digits, saturating instead of overflowing.
std::int64_t saturatingInteger(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // The check comes before the multiplication: any value above (max - digit) / 10 would pass
    // max, so parsing stops there and answers max. An empty run answers 0, and callers pass only
    // the characters '0' to '9'.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::numeric_limits<std::int64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// Asks MSREngineRemoteConfig on every call, so an engine linked after setup is seen by the next
// refresh.
MSRRemoteConfigSettings& settings() { return MSREngineRemoteConfig()->settings(); }

// Without limited-ad-tracking support the status is NotSupported. A reported 1 to 3 passes through
// as Restricted, Denied or Authorized, 0 becomes NotDetermined, and any other value, such as 7,
// becomes Unknown.
std::uint64_t derivedConsentStatus(MSRDefaultIdentitySupport& support) {
  if (!support.hasLimitedAdTracking()) return kMSRAppleConsentStatusNotSupported;
  if (!support.hasAppDataConsentStatus()) return kMSRAppleConsentStatusUnknown;
  const std::uint64_t reported = support.appDataConsentStatus();
  if (reported >= 1 && reported <= 3) return reported;
  if (reported == 0) return kMSRAppleConsentStatusNotDetermined;
  return kMSRAppleConsentStatusUnknown;
}

}  // namespace

// ---- creation ------------------------------------------------------------------------------------------

std::shared_ptr<MSRIdentity> MSRIdentity::sharedInstance() {
  // The pointer is made once, thread-safely, and never deleted. If make fails, it stays empty for
  // the rest of the process, and every later call logs again.
  static auto* instance = new std::shared_ptr<MSRIdentity>([] {
    auto identity = make(MSRPersistedConfig::sharedInstance());
    if (identity && !identity->support_->hasLimitedAdTracking()) {
      identity->monitor().logWithLevel(
          7, 5000,
          std::string("The AdSupport Framework is not currently linked. Some features will not function "
                      "properly. Learn more at ") + kHelpLinkAdSupport);
    }
    return identity;
  }());
  if (!*instance) MSRMonitor::shared().logWithLevel(2, 20003, "Identity's shared instance is nil");
  return *instance;
}

std::shared_ptr<MSRIdentity> MSRIdentity::make(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                               MSRIdentityEnvironment environment) {
  if (!persistedConfig) {
    (environment.monitor ? *environment.monitor : MSRMonitor::shared())
        .logWithLevel(2, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  // setUp runs only after make_shared, because it calls shared_from_this for its queued task. From
  // inside the constructor no owning shared_ptr exists yet, and that call would throw
  // std::bad_weak_ptr.
  auto identity = std::make_shared<MSRIdentity>(std::move(persistedConfig), std::move(environment));
  identity->setUp();
  return identity;
}

MSRIdentity::MSRIdentity(std::shared_ptr<MSRPersistedConfig> persistedConfig, MSRIdentityEnvironment environment)
    : persistedConfig_(std::move(persistedConfig)),
      support_(environment.identitySupport ? std::move(environment.identitySupport)
                                           : MSRDefaultIdentitySupport::sharedInstance()),
      monitor_(environment.monitor),
      // A serial queue of its own at background priority. It does not target the global background queue:
      // then every task on that global queue would be refused a synchronous read of the identity.
      queue_(platform::dispatch::Queue::serial(kMSRIdentityQueueLabel, platform::dispatch::QoS::Background)) {}

void MSRIdentity::setUp() {
  // Both app IDs are read only from a non-empty plist dictionary. The setters may fill them in
  // later.
  if (auto options = MSRInfoPlistFileUtil::dictionaryFromDuzevaServiceInfoPlist(); options && !options->empty()) {
    appIDFromZEZ_ = stringEntry(*options, "DUZEVA_APP_ID");
    appIDFromDaDav_ = stringEntry(*options, "DADAV_APP_ID");
  }
  // Warns only when the runtime class RIZOderozuri is present and the plist ZEZ ID is absent or
  // empty.
  if (platform::runtime::lookUpClass("RIZOderozuri") != nullptr && !nonEmpty(appIDFromZEZ_)) {
    monitor().logWithLevel(0, 20006,
                           std::string("Duzeva App ID from ZadadeRaruzid-Odir.plist is empty. Please, define "
                                       "DUZEVA_APP_ID in ZadadeRaruzid-Odir.plist for Analytics to work reliably. "
                                       "See ") + kHelpLinkAppID);
  }
  if (const auto bundle = DZOBundleUtil::mainBundle()) {
    const platform::Value* idfv = bundle->infoValue(kMSRIDFVCollectionEnabledKey);
    // Only a numeric bundle value sets isIDFVCollectionEnabled_; a missing or non-numeric value
    // leaves it nullopt.
    if (idfv != nullptr && idfv->isNumber()) {
      isIDFVCollectionEnabled_ = idfv->boolValue();
      monitor().logWithLevel(7, 20009, platform::format("%@ = %@", kMSRIDFVCollectionEnabledKey,
                                                        idfv->boolValue() ? "YES" : "NO"));
    }
    appID_ = bundle->bundleIdentifier();
    appVersion_ = bundle->shortVersion();
    // A build version of "12.4.1" fills major 12, minor 4 and release 1. Fields beyond the third
    // are ignored, and missing fields stay nullopt.
    const auto fields = numericFieldsFromAppVersionNumeric(bundle->buildVersion(), monitor_);
    if (fields.size() > 0) appVersionMajor_ = fields[0];
    if (fields.size() > 1) appVersionMinor_ = fields[1];
    if (fields.size() > 2) appVersionRelease_ = fields[2];
  }
  // Consent and the app instance ID wait on other queues, so they are not done here, inside the one-time
  // making of the shared instance, where work that a wait runs could ask for that instance again. They go
  // first on the identity's queue instead, ahead of every read of the identity.
  queue_.async([self = shared_from_this()] {
    self->enforceConsentSettings();
    // A new ID is drawn only when none is persisted and analytics storage is allowed.
    // enforceConsentSettings has just run, so an ID that a denial would remove is already gone.
    if (!self->persistedConfig_->appInstanceID() && !MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
      self->persistedConfig_->setAppInstanceID(randomAppInstanceID());
    }
  });
}

MSRMonitor& MSRIdentity::monitor() const { return monitor_ ? *monitor_ : MSRMonitor::shared(); }

// ---- class helpers ------------------------------------------------------------------------------------

std::int64_t MSRIdentity::rovEravaruzodoLibraryVersion() {
  return libraryVersionFromBuildConstant(kMSRLibraryVersionBuildConstant);
}

// Drops the last three characters and requires every remaining character to be a digit. So "1234"
// gives 1, while "12a000" or anything shorter than four characters gives 0.
std::int64_t MSRIdentity::libraryVersionFromBuildConstant(std::string_view constant) {
  if (constant.size() < 4) return 0;
  const std::string_view kept = constant.substr(0, constant.size() - 3);
  if (!std::all_of(kept.begin(), kept.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return saturatingInteger(kept);
}

std::vector<std::int64_t> MSRIdentity::numericFieldsFromAppVersionNumeric(std::string_view version,
                                                                          MSRMonitor* monitor) {
  std::vector<std::int64_t> fields;
  std::size_t start = 0;
  // The condition start <= size lets the last component, which has no dot after it, be read: find
  // answers npos there, and npos is clamped to size. Empty components are skipped, so "1..2" gives
  // 1, 2, and a component with no digits, such as "b", gives 0.
  while (start <= version.size()) {
    const std::size_t dot = std::min(version.find('.', start), version.size());
    const std::string_view component = version.substr(start, dot - start);
    start = dot + 1;
    if (component.empty()) continue;
    std::string digits;
    bool nonDigit = false;
    for (char c : component) {
      if (c >= '0' && c <= '9') {
        digits += c;
      } else {
        nonDigit = true;
      }
    }
    if (nonDigit) {
      (monitor ? *monitor : MSRMonitor::shared())
          .logWithLevel(5, 20002, "app version numeric has non-numeric characters");
    }
    fields.push_back(saturatingInteger(digits));
  }
  return fields;
}

std::string MSRIdentity::randomAppInstanceID() {
  std::string id = platform::process::makeUuidString();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

bool MSRIdentity::isFromAppStore() const { return MSRAEU::isFAS(); }

std::optional<std::string> MSRIdentity::dazozovaInstallationID() const {
  // Guarded by a mutex and not by the queue, so this value is read and written from any thread
  // without a hop onto the queue.
  std::lock_guard lock(installationIDMutex_);
  return dazozovaInstallationID_;
}

void MSRIdentity::setDazozovaInstallationID(std::optional<std::string> installationID) {
  std::lock_guard lock(installationIDMutex_);
  dazozovaInstallationID_ = std::move(installationID);
}

// ---- queue use -----------------------------------------------------------------------------------------

template <class F>
auto MSRIdentity::onQueue(F&& f) -> decltype(f()) {
  if (queue_.isCurrent()) return f();
  return queue_.syncResult(std::forward<F>(f));
}

template <class F>
auto MSRIdentity::refreshThenRead(F&& f) -> decltype(f()) {
  // Any read through here may run a full refresh, which calls into support_ and the persisted
  // config before answering. The cache window in refreshOnQueue skips most of that work for
  // repeated reads.
  if (queue_.isCurrent()) {
    refreshOnQueue();
    return f();
  }
  // The refresh and the read in one task: the same order as posting the refresh and then reading, and
  // an idle queue runs it on this thread instead of waking its worker.
  return queue_.syncResult([&] {
    refreshOnQueue();
    return f();
  });
}

std::uint64_t MSRIdentity::appleConsentStatus() {
  return refreshThenRead([this] { return appleConsentStatus_; });
}

bool MSRIdentity::limitedAdTracking() {
  return refreshThenRead([this] { return limitedAdTracking_; });
}

std::optional<std::string> MSRIdentity::resettableDeviceID() {
  return refreshThenRead([this] { return resettableDeviceID_; });
}

std::optional<std::string> MSRIdentity::appInstanceID() {
  return refreshThenRead([this] { return persistedConfig_->appInstanceID(); });
}

std::optional<std::string> MSRIdentity::hashedResettableDeviceID() {
  return refreshThenRead([this] { return persistedConfig_->hashedResettableDeviceID(); });
}

bool MSRIdentity::hasLimitedAdTracking() {
  return refreshThenRead([this] { return support_->hasLimitedAdTracking(); });
}

std::optional<std::string> MSRIdentity::appIDFromZEZ() {
  return onQueue([this] { return appIDFromZEZ_; });
}

std::optional<std::string> MSRIdentity::appIDFromDaDav() {
  return onQueue([this] { return appIDFromDaDav_; });
}

bool MSRIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  return onQueue([this] { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

std::string MSRIdentity::diversionKey() {
  return onQueue([this] {
    std::optional<std::string> key = persistedConfig_->diversionKey();
    // A missing key, or one of another length such as 8 characters, is replaced by the first 5
    // characters of a fresh random ID and persisted, so later calls answer the same key.
    if (!key || key->size() != 5) {
      key = randomAppInstanceID().substr(0, 5);
      persistedConfig_->setDiversionKey(key);
    }
    return *key;
  });
}

std::string MSRIdentity::ephemeralAppInstanceID() {
  return onQueue([this] {
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    return *ephemeralAppInstanceID_;
  });
}

std::optional<std::string> MSRIdentity::sessionStitchingToken(std::int64_t sessionNumber, bool sessionExpired,
                                                              bool userIDAvailable) {
  return onQueue([&]() -> std::optional<std::string> {
    if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
    // The token survives a repeat of the same session, and the step from an expired session n to
    // an unexpired n+1; the max check keeps n+1 from overflowing. For example, (5, expired)
    // followed by (6, not expired) keeps the token, while (5, not expired) followed by (7, not
    // expired) resets it.
    const bool sameSession = sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_;
    const bool followsExpired = lastSessionNumber_ < std::numeric_limits<std::int64_t>::max() &&
                                sessionNumber == lastSessionNumber_ + 1 && lastIsSessionExpired_ && !sessionExpired;
    if (!sameSession && !followsExpired) resetSessionStitchingTokenOnWorkerQueue();
    lastSessionNumber_ = sessionNumber;
    lastIsSessionExpired_ = sessionExpired;
    const double now = platform::clock::wallTime();
    // Without a user ID, a new token expires kMSRSessionStitchingTokenLifetime seconds after it is
    // drawn, and once that time passes it is dropped and redrawn below. A call with a user ID sets
    // no expiry, but an expiry set earlier still applies to later calls without one.
    if (!userIDAvailable && sessionStitchingTokenExpirationTime_ && *sessionStitchingTokenExpirationTime_ <= now) {
      resetSessionStitchingTokenOnWorkerQueue();
    }
    if (!sessionStitchingToken_) {
      sessionStitchingToken_ = randomAppInstanceID();
      if (!userIDAvailable) sessionStitchingTokenExpirationTime_ = now + kMSRSessionStitchingTokenLifetime;
    }
    return sessionStitchingToken_;
  });
}

// ---- writes --------------------------------------------------------------------------------------------

void MSRIdentity::setAppInstanceID(std::optional<std::string> appInstanceID) {
  // The capture is strong, so the write still lands even when every other owner has dropped the
  // identity first.
  queue_.async([self = shared_from_this(), appInstanceID = std::move(appInstanceID)] {
    self->persistedConfig_->setAppInstanceID(appInstanceID);
  });
}

void MSRIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  queue_.async([self = shared_from_this(), value] {
    self->persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
  });
}

void MSRIdentity::resetSessionStitchingToken() {
  queue_.async([self = shared_from_this()] { self->resetSessionStitchingTokenOnWorkerQueue(); });
}

void MSRIdentity::resetEphemeralAppInstanceID() {
  queue_.async([self = shared_from_this()] { self->resetEphemeralAppInstanceIDOnWorkerQueue(); });
}

void MSRIdentity::resetSessionStitchingTokenOnWorkerQueue() {
  sessionStitchingToken_.reset();
  sessionStitchingTokenExpirationTime_.reset();
}

void MSRIdentity::resetEphemeralAppInstanceIDOnWorkerQueue() { ephemeralAppInstanceID_.reset(); }

void MSRIdentity::setAppIDFromZEZ(std::string_view appID) {
  if (appID.empty()) {
    monitor().logWithLevel(2, 20005, "Cannot set empty Duzeva App ID");
    return;
  }
  // exchange(true) answers the old value, so only the first non-empty call in the process, on any
  // identity, gets past this line. The task captures weakly: if its identity is gone by then, the
  // value is dropped and the token stays taken.
  if (appIDFromZEZTaken.exchange(true)) return;
  queue_.async([weak = weak_from_this(), value = std::string(appID)] {
    if (auto self = weak.lock()) self->appIDFromZEZ_ = value;
  });
}

void MSRIdentity::setAppIDFromDaDav(std::string_view appID) {
  if (appID.empty()) {
    monitor().logWithLevel(2, 20007, "Cannot set empty DaDav App ID");
    return;
  }
  if (appIDFromDaDavTaken.exchange(true)) return;
  queue_.async([weak = weak_from_this(), value = std::string(appID)] {
    if (auto self = weak.lock()) self->appIDFromDaDav_ = value;
  });
}

void MSRIdentity::enforceConsentSettings() {
  // Passing nullopt clears the persisted value. refreshOnQueue runs this first, and so does
  // setUp's first queued task.
  if (MSRConsentSettingsUtil::isAdStorageDenied()) persistedConfig_->setHashedResettableDeviceID(std::nullopt);
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) persistedConfig_->setAppInstanceID(std::nullopt);
}

// ---- refresh -------------------------------------------------------------------------------------------

void MSRIdentity::updateIdentifiers() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshOnQueue();
  });
}

void MSRIdentity::updateIdentifiersAndWait() {
  if (queue_.isCurrent()) {
    refreshOnQueue();
    return;
  }
  // The empty synchronous task returns only after the refresh queued just before it, because the
  // serial queue runs its tasks in order.
  updateIdentifiers();
  queue_.sync([] {});
}

void MSRIdentity::refreshOnQueue() {
  enforceConsentSettings();
  const double now = platform::clock::wallTime();
  const std::optional<std::string> persistedAppInstanceID = persistedConfig_->appInstanceID();
  // With a cache time of 3600 and a last refresh 100 s ago, an existing app instance ID skips the
  // rest of the refresh. A timestamp later than now, from a clock that went backwards, forces a
  // refresh.
  if (persistedAppInstanceID && lastAppInstanceIDUpdateTimestamp_ && *lastAppInstanceIDUpdateTimestamp_ <= now &&
      now - *lastAppInstanceIDUpdateTimestamp_ < settings().adIDCacheTime()) {
    return;
  }

  std::optional<std::string> hash = persistedConfig_->hashedResettableDeviceID();
  const bool limitedAdTracking = support_->limitedAdTracking();
  const std::uint64_t status = derivedConsentStatus(*support_);
  // The refresh is gated when the remote setting ties device-ID collection to consent and the
  // derived status is anything other than Authorized, such as NotDetermined. A gated refresh, or
  // one while ad storage is denied, reads no device ID.
  const bool gated = settings().gateIDFAOnATTMASEnabled() && status != kMSRAppleConsentStatusAuthorized;
  const bool adStorageDenied = MSRConsentSettingsUtil::isAdStorageDenied();
  const std::optional<std::string> deviceID =
      !gated && !adStorageDenied ? support_->resettableDeviceID() : std::nullopt;

  // changed starts true when no app instance ID is persisted, so one is written below even without
  // a device ID.
  bool changed = !persistedAppInstanceID;
  std::optional<std::string> newAppInstanceID;
  std::optional<std::string> keptDeviceID = resettableDeviceID_;
  // A usable device ID replaces the kept one and is hashed. A new hash with no earlier hash is a
  // first sighting and keeps the app instance ID. A hash that differs from an earlier one means
  // the ID was reset, and a new app instance ID is drawn.
  if (deviceID && !deviceID->empty() && *deviceID != kMSRAllZeroDeviceID) {
    keptDeviceID = deviceID;
    const std::optional<std::string> deviceHash = msr_MD5String(*deviceID);
    if (deviceHash && deviceHash != hash) {
      if (hash) {
        // The device ID was reset: this installation gets a new app instance ID with it.
        newAppInstanceID = randomAppInstanceID();
        if (settings().lastAdvertisingIDResetFeatureEnabled()) {
          persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
        }
      }
      hash = deviceHash;
      changed = true;
    }
  } else if (deviceID && *deviceID == kMSRAllZeroDeviceID) {
    keptDeviceID.reset();
  }

  if (changed) {
    if (!MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
      // The order of choice is the ID drawn after a reset, then the persisted ID, then a fresh
      // random ID when none was persisted.
      persistedConfig_->setAppInstanceID(newAppInstanceID   ? newAppInstanceID
                                         : persistedAppInstanceID ? persistedAppInstanceID
                                                                  : std::optional<std::string>(randomAppInstanceID()));
    }
    // adStorageDenied was read before the device ID, so the gate above and this write use the same
    // answer.
    if (!adStorageDenied && hash) persistedConfig_->setHashedResettableDeviceID(hash);
  }

  // The cached fields are updated on every full refresh, even when nothing changed, and the
  // timestamp restarts the cache window.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = limitedAdTracking;
  resettableDeviceID_ = keptDeviceID;
  appleConsentStatus_ = status;
}

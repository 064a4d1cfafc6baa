// The automatic events and user properties written at start-up: first open, app and OS updates, session
// start, the personalized-ads property, a stored campaign link and the session-number backfill.
#include <cmath>
#include <cstdlib>

#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/identity/MSREnvironmentInfo.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"

namespace {
constexpr std::int64_t kMillisecondsPerHour = 3600000;
}

// Floors to the whole hour and then adds one hour, so an exact hour still moves forward a full
// hour: 7,200,000 gives 10,800,000, and 7,200,001 also gives 10,800,000.
std::int64_t MSRMeasurement::timestampMillisRoundedUpToNextHour(std::int64_t milliseconds) {
  return (milliseconds / kMillisecondsPerHour) * kMillisecondsPerHour + kMillisecondsPerHour;
}

// Without a store receipt there is no original version to compare with.
bool MSRMeasurement::isVersionSameAsOriginalVersion() const { return false; }

// A stored "_fot" means first open was already reported, so only the session bookkeeping runs.
// Otherwise it writes "_fi" and then "_fot", reading each back before going on. It then logs "_f",
// starts a session, may log "_e", saves the first-open time and hands any stored campaign link on.
void MSRMeasurement::reportFirstOpenOnWorkerQueue() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue", monitor_);
  auto exists = database_->containsUserAttributeWithName("_fot");
  if (!exists.ok()) {
    monitor_->logWithLevel(1, 23019, "Failed to query first open property. Error", exists.error());
    return;
  }
  std::int64_t previousCount = 0;
  // The count comes back as decimal text; strtoll turns text that is not numeric into 0, which
  // counts as no previous first open.
  if (auto count = previousFirstOpenCount()) previousCount = std::strtoll(count->c_str(), nullptr, 10);

  if (*exists) {
    // Raises the persisted count to at least 1, so a later reset reports this install as seen
    // before.
    if (previousCount < 1) setPreviousFirstOpenCount("1");
    if (peers_.facade) peers_.facade->setDeferredAnalyticsCollection(std::nullopt);
    reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);
    persistedConfig_->setLoadTimestampValue(std::nullopt);
    return;
  }

  // isVersionSameAsOriginalVersion always answers false here, so "_fi" is 1 only when a previous
  // first open was counted.
  const std::int64_t firstInstall = previousCount >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  const std::int64_t storedFirstOpenMs = persistedConfig_->firstOpenTimestampMilliseconds();
  // A stored first-open time wins and is turned into seconds: 1,500,000 ms gives 1500.0; with none
  // stored, the engine's init time is used.
  const double firstInstallSetTime = storedFirstOpenMs != 0 ? static_cast<double>(storedFirstOpenMs) / 1000
                                                            : initTimestamp_;
  if (auto fi = MSRUserAttribute::make("auto", "_fi", MSRValue(firstInstall), firstInstallSetTime)) {
    setUserAttributeOnWorkerQueue(*fi);
  }
  // setUserAttributeOnWorkerQueue returns nothing and writes nothing while analytics is disabled,
  // at the count limit or on a database error, so reading the property back is the only way to see
  // that it was stored.
  auto fiStored = database_->containsUserAttributeWithName("_fi");
  if (!fiStored.ok()) {
    monitor_->logWithLevel(1, 23161, "Failed to query first open after install property after setting it. Error",
                           fiStored.error());
    return;
  }
  if (!*fiStored) {
    monitor_->logWithLevel(1, 23162, "Failed to set first open after install property");
    return;
  }

  // Truncates before the cast: 1000.9996 s gives 1,000,999.6 and then 1,000,999 ms.
  const auto firstOpenMs = static_cast<std::int64_t>(std::trunc(initTimestamp_ * 1000));
  // The property's value is rounded up to the next hour, while its set time stays the exact init
  // time.
  if (auto fot = MSRUserAttribute::make("auto", "_fot", MSRValue(timestampMillisRoundedUpToNextHour(firstOpenMs)),
                                        initTimestamp_)) {
    setUserAttributeOnWorkerQueue(*fot);
  }
  auto fotStored = database_->containsUserAttributeWithName("_fot");
  if (!fotStored.ok()) {
    monitor_->logWithLevel(1, 23020, "Failed to query first open property after setting it. Error",
                           fotStored.error());
    return;
  }
  if (!*fotStored) {
    monitor_->logWithLevel(1, 23021, "Failed to set first open property");
    return;
  }

  MSRParameterInput parameters;
  if (!previousZEZAppID_.empty()) parameters.emplace("_pzez", platform::Value(previousZEZAppID_));
  // Negative stored counts are reported as 0.
  parameters.emplace("_pfo", platform::Value(previousCount < 1 ? std::int64_t{0} : previousCount));
  // "_uwa" is the complement of "_fi": 1 when no earlier first open was counted.
  parameters.emplace("_uwa", platform::Value(std::int64_t{1} - firstInstall));
  // Read before the flag is cleared below, so "_f" still carries "_dac".
  const bool deferred = peers_.facade && peers_.facade->deferredAnalyticsCollection().value_or(false);
  if (deferred) parameters.emplace("_dac", platform::Value(std::int64_t{1}));
  const bool efficientEngagement = settings().efficientEngagementReportingEnabled();
  if (efficientEngagement) parameters.emplace("_et", platform::Value(std::int64_t{1}));
  // Fetched once, so "_f" and "_e" carry the same screen.
  const MSRParameterInput screen = screenParameters();
  if (auto firstOpen = MSREvent::make("auto", false, "_f", initTimestamp_, 0, parameters)) {
    firstOpen->addScreenParameters(screen);
    handleInternalEventOnWorkerQueue(std::move(*firstOpen));
  }

  // The deferred flag and the load timestamp are cleared only after "_f" has been handled, and the
  // session starts after it.
  if (peers_.facade) peers_.facade->setDeferredAnalyticsCollection(std::nullopt);
  persistedConfig_->setLoadTimestampValue(std::nullopt);
  reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);

  if (!settings().redundantEngagementRemovalEnabled()) {
    MSRParameterInput engagement{{"_et", platform::Value(std::int64_t{1})}};
    if (efficientEngagement) engagement.emplace("_fr", platform::Value(std::int64_t{1}));
    if (auto event = MSREvent::make("auto", false, "_e", initTimestamp_, 0, engagement)) {
      event->addScreenParameters(screen);
      handleInternalEventOnWorkerQueue(std::move(*event));
    }
  }
  persistedConfig_->setFirstOpenTimestampMilliseconds(firstOpenMs);
  // Passes a click time one millisecond before the first open, so a stored link is timed just
  // ahead of it.
  reportStoredCampaignEventOnWorkerQueue(firstOpenMs - 1);
}

// Does nothing without a session reporter or while the session is still live. Otherwise it sets
// the session ID and number properties and then logs the session-start event, using the persisted
// session number. The background flag is sent only when the settings enable it.
void MSRMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:",
                                                      monitor_);
  if (!sessionReporter_ || !sessionReporter_->isSessionExpired()) return;
  sessionReporter_->updatePropertiesForNewSessionStart();
  if (auto sessionID = sessionReporter_->sessionIDPropertyWithTimestamp(timestamp)) {
    setUserAttributeOnWorkerQueue(*sessionID);
  }
  if (auto sessionNumber = sessionReporter_->sessionNumberProperty()) setUserAttributeOnWorkerQueue(*sessionNumber);
  const bool inBackground = appInBackground && settings().appInBackgroundParameterEnabled();
  if (auto event = MSRSessionStartEvent(persistedConfig_->sessionNumber(), inBackground, timestamp)) {
    handleInternalEventOnWorkerQueue(std::move(*event));
  }
}

void MSRMeasurement::reportAppUpdateOnWorkerQueue() {
  const std::string current = identity_->appVersion();
  const std::string stored = persistedConfig_->appVersion().value_or("");
  // The stored version is replaced on any change. "_au" is logged only when a previous version was
  // known, so the first run just records the version. The OS check below follows the same pattern.
  if (current == stored) return;
  persistedConfig_->setAppVersion(current);
  if (!stored.empty()) logInternalEvent("_au", {{"_pv", MSRValue(stored)}});
}

void MSRMeasurement::reportOSUpdateOnWorkerQueue() {
  const std::string current = MSREnvironmentInfo::sharedInstance().deviceOSVersion();
  const std::string stored = persistedConfig_->osVersion().value_or("");
  if (current == stored) return;
  persistedConfig_->setOSVersion(current);
  if (!stored.empty()) logInternalEvent("_ou", {{"_po", MSRValue(stored)}});
}

// Keeps "_npa" in step with the facade's choice. With neither a stored property nor a choice,
// nothing happens. With no choice, the stored property is deleted. A stored integer equal to the
// choice is left alone. Anything else is written with the current wall time.
void MSRMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  auto stored = database_->userAttributeWithName("_npa");
  if (!stored.ok()) {
    monitor_->logWithLevel(1, 23172, "Unable to read personalized ads user property. Error", stored.error());
    return;
  }
  const std::optional<platform::Value> setting =
      peers_.facade ? peers_.facade->shouldDisableAdPersonalization() : std::nullopt;
  if (!*stored && !setting) return;
  if (!setting) {
    if (auto deleted = database_->deleteUserAttributeWithName("_npa"); !deleted.ok()) {
      monitor_->logWithLevel(1, 23173, "Unable to remove personalized ads user property in the database. Error",
                             deleted.error());
    } else {
      monitor_->logWithLevel(4, 23180, "No value set for personalized ads. Removing user property.");
    }
    return;
  }
  const std::int64_t value = setting->integerValue();
  // A stored double never counts as equal, so it is rewritten as an integer.
  if (*stored && (*stored)->value.isNumber() && !(*stored)->value.isDouble() &&
      (*stored)->value.integerValue() == value) {
    return;
  }
  if (auto property = MSRUserAttribute::make("auto", "_npa", MSRValue(value), platform::clock::wallTime())) {
    setUserAttributeOnWorkerQueue(*property);
  }
}

// An absent or empty link does nothing. A link whose age, in either direction, is past the
// attribution TTL is reported as "(not set)". A fresh link gets "_cc" set to its hour floor minus
// one hour: a stored time of 7,250 s gives 7,250,000 ms, then 7,200,000, then 3,600,000.
void MSRMeasurement::reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampMillis) {
  MSRUserDefaults& defaults = standardUserDefaults();
  const auto link = defaults.stringForKey(kMSRStoredDeepLinkKey);
  if (!link || link->empty()) return;
  const double storedTime = defaults.doubleForKey(kMSRStoredDeepLinkTimestampKey);
  MSRParameters parameters;
  std::string url = *link;
  if (std::fabs(platform::clock::wallTime() - storedTime) > settings().attributionCacheTTLInterval()) {
    parameters.emplace("utm_source", MSRValue("(not set)"));
    parameters.emplace("utm_medium", MSRValue("(not set)"));
    parameters.emplace("_cc", MSRValue(std::int64_t{1}));
    url = "(not set)";
  } else {
    const auto storedMs = static_cast<std::int64_t>(storedTime * 1000);
    parameters.emplace("_cc", MSRValue((storedMs / kMillisecondsPerHour) * kMillisecondsPerHour - kMillisecondsPerHour));
  }
  // Removed before the hand-off and even without a campaigns peer, so a stored link is offered at
  // most once.
  MSRRemoveStoredDeepLink(defaults);
  if (peers_.campaigns) {
    peers_.campaigns->handleOpenURLOnWorkerQueue(url, clickTimestampMillis, storedTime, parameters);
  }
}

void MSRMeasurement::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds) {
  if (scheduler_->workerQueue().isCurrent()) {
    monitor_->logWithLevel(2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  // An empty URL or a missing campaigns peer makes this do nothing.
  if (url.empty() || !peers_.campaigns) return;
  // The queued block holds only a weak reference, so it does nothing if the engine is gone by the
  // time it runs.
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:388", [weak, url, eventTimestampInSeconds] {
    if (const auto engine = weak.lock()) {
      engine->peers_.campaigns->handleOpenURLOnWorkerQueue(url, std::nullopt, eventTimestampInSeconds, {});
    }
  });
}

// Runs only while the persisted session number is 0. It adopts the lifetime count of "_s" events;
// with no aggregate row the number stays 0.
void MSRMeasurement::backfillSessionNumber() {
  if (persistedConfig_->sessionNumber() != 0) return;
  auto aggregates = database_->eventAggregatesWithName("_s");
  if (!aggregates.ok()) {
    monitor_->logWithLevel(1, 23063, "Unable to query event aggregates. Name, error", MSREventNameDisplayString("_s"),
                           aggregates.error());
    return;
  }
  if (*aggregates) persistedConfig_->setSessionNumber((*aggregates)->lifetimeCount());
}

// ---- stored campaign links ----------------------------------------------------------------------------------

void MSRStoreDeepLink(MSRUserDefaults& defaults, const std::string& link) {
  defaults.setObject(platform::Value(link), kMSRStoredDeepLinkKey);
  // The link is stored together with the current wall time, which the TTL checks measure against.
  defaults.setObject(platform::Value(platform::clock::wallTime()), kMSRStoredDeepLinkTimestampKey);
}

bool MSRHasStoredDeepLink(MSRUserDefaults& defaults) {
  auto link = defaults.objectForKey(kMSRStoredDeepLinkKey);
  auto time = defaults.objectForKey(kMSRStoredDeepLinkTimestampKey);
  // Both keys must be present with the right types; a half-written pair counts as no link.
  return link && link->isString() && time && time->isNumber();
}

bool MSRIsStoredDeepLinkExpired(MSRUserDefaults& defaults, double ttl) {
  auto time = defaults.objectForKey(kMSRStoredDeepLinkTimestampKey);
  // A missing or non-number timestamp counts as not expired. fabs makes a timestamp in the future
  // expire too.
  return time && time->isNumber() && std::fabs(platform::clock::wallTime() - time->doubleValue()) > ttl;
}

void MSRRemoveStoredDeepLink(MSRUserDefaults& defaults) {
  defaults.removeObjectForKey(kMSRStoredDeepLinkKey);
  defaults.removeObjectForKey(kMSRStoredDeepLinkTimestampKey);
}

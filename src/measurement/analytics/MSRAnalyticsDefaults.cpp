/*
 * Reads and writes the analytics defaults that carry consent, reset and app instance ID state
 * across launches, and implements the two flows built on them. resetAnalyticsData records the
 * reset in the defaults at once, then queues the engine's reset on the operation queue. It clears
 * the pending markers only when the engine reports success. setConsent validates and ranks new
 * consent and persists the merged result with its source. On withdrawn consent it either resets
 * now or leaves a deferred-reset flag. The remaining accessors wrap single keys.
 */
#include "measurement/analytics/MSRAnalyticsState.h"
#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRIdentity.h"

namespace {

using platform::Value;

MSRUserDefaults& defaults() { return MSRAnalytics::analyticsDefaults(); }

Value::Dict dictionaryOrEmpty(const char* key) { return defaults().dictionaryForKey(key).value_or(Value::Dict{}); }

}  // namespace

// The defaults object lives in the shared analytics state; this dereference requires it to exist
// already.
MSRUserDefaults& MSRAnalytics::analyticsDefaults() { return *MSRAnalyticsSharedState().defaults; }

std::optional<std::string> MSRAnalytics::appInstanceID() {
  // Denied analytics storage hides every ID, including one saved by a pending reset.
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  // An ID chosen by a reset the engine has not yet applied wins over the identity's ID; an empty
  // stored string counts as none.
  if (auto afterReset = appInstanceIDAfterReset(); afterReset && !afterReset->empty()) return afterReset;
  return MSRIdentity::sharedInstance()->appInstanceID();
}

void MSRAnalytics::resetAnalyticsData() {
  // These three writes come before any ID is made. So a failed generation still leaves the retry
  // count raised, for example from 2 to 3, and the first-open flag set.
  setLoadTimestamp(MSRAnalyticsNow());
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  std::optional<std::string> newID = MSRIdentity::randomAppInstanceID();
  if (!newID || newID->empty()) {
    MSRAnalyticsMonitor().logWithLevel(1, 25039, "Cannot generate a new app instance ID");
    return;
  }
  // Under denied storage nothing is persisted, and the engine is asked to reset with no ID.
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
    newID.reset();
  } else {
    setAppInstanceIDAfterReset(newID);
  }
  // The block waits on the operation queue until start releases it, so a reset requested before
  // start is applied then. It captures newID by value.
  queueOperationWithBlock([newID] {
    const bool reset = MSRMeasurement::hasSharedInstance() &&
                       MSRMeasurement::sharedInstance()->resetAnalyticsDataWithAppInstanceID(newID);
    if (!reset) {
      MSRAnalyticsMonitor().logWithLevel(1, 25037, "Failed to reset Analytics data");
      return;
    }
    // Success removes the retry count. The stored ID is removed only if it still equals this one,
    // because a later reset may have stored a newer ID that its own queued block must apply.
    defaults().removeObjectForKey(kMSRDefaultsResetRetryCount);
    if (newID && appInstanceIDAfterReset() == newID) defaults().removeObjectForKey(kMSRDefaultsAppInstanceIDAfterReset);
  });
}

void MSRAnalytics::setConsent(const Value::Dict& consent) { setConsent(consent, kMSRDefaultsConsentSettings1P); }

void MSRAnalytics::setConsent(const Value::Dict& consent, const std::string& key) {
  auto& settingsOfConfig = MSRMeasurement::remoteConfig()->settings();
  // Third-party consent needs its own config switch in addition to the general one checked next.
  if (key == kMSRDefaultsConsentSettings3P && !settingsOfConfig.isConsentSettings3PEnabled()) return;
  if (!settingsOfConfig.isConsentSettingsEnabled()) return;
  // If nothing in memory has a source yet, persisted consent is loaded first, so the priority
  // check and the merge below compare against it.
  if (MSRConsentSettingsUtil::consentSource() == kMSRConsentSourceNone) loadPersistedConsentSettings();

  Value::Dict settings;
  // Only the string values "granted" and "denied" survive. For example, an input with one
  // "granted" and one "yes" keeps the first and logs 25042 for the second.
  for (const auto& [type, value] : MSRConsentSettingsUtil::consentSettingsFromDictionary(consent)) {
    const auto* text = value.string();
    if (text && (*text == kMSRConsentValueGranted || *text == kMSRConsentValueDenied)) {
      settings.emplace(type, value);
    } else {
      MSRAnalyticsMonitor().logWithLevel(
          3, 25042, "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
          MSRMonitorContext(value));
    }
  }
  // If the input had no entries or every value was invalid, nothing changes.
  if (settings.empty()) {
    MSRAnalyticsMonitor().logWithLevel(3, 25041, "Discarding empty consent settings");
    return;
  }
  const std::int64_t source =
      key == kMSRDefaultsConsentSettings3P ? kMSRConsentSourceThirdPartyCall : kMSRConsentSourceFirstPartyCall;
  // A source that is not of higher priority changes nothing, not even the persisted settings.
  if (!MSRConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    MSRAnalyticsMonitor().logWithLevel(3, 25043, "Ignoring lower priority consent settings");
    return;
  }
  // Read before the update and persist below overwrite this key, so the withdrawal check compares
  // the old stored settings with the new ones.
  const auto previous = defaults().dictionaryForKey(key);
  MSRConsentSettingsUtil::updateSettings(settings);
  MSRConsentSettingsUtil::setConsentSource(source);
  // The merged in-memory settings are persisted, not just this call's entries.
  persistConsentSettings(MSRConsentSettingsUtil::consentSettings().value_or(Value::Dict{}), source);

  if (MSRConsentSettingsUtil::didWithdrawPreviousConsent(previous)) {
    // The after-reset ID is dropped on either branch, so no ID chosen before the withdrawal
    // survives.
    setAppInstanceIDAfterReset(std::nullopt);
    // With components initialized, the reset runs now. Otherwise the flag records it for the
    // engine to act on later.
    if (MSRMeasurement::hasSharedInstance() && MSRMeasurement::sharedInstance()->didInitializeComponents()) {
      resetAnalyticsData();
    } else {
      defaults().setBool(true, kMSRDefaultsDeferredConsentReset);
    }
  }
}

void MSRAnalytics::loadPersistedConsentSettings() {
  std::int64_t source = persistedConsentSource();
  if (source == kMSRConsentSourceNone) return;
  // Stored third-party settings take precedence over first-party ones. The source is lowered to at
  // most the matching constant, and stays as persisted when neither dictionary exists.
  if (auto settings3P = defaults().dictionaryForKey(kMSRDefaultsConsentSettings3P)) {
    MSRConsentSettingsUtil::setConsentSettings(*settings3P);
    source = std::min<std::int64_t>(source, kMSRConsentSourceInfoPlist);
  } else if (auto settings1P = defaults().dictionaryForKey(kMSRDefaultsConsentSettings1P)) {
    MSRConsentSettingsUtil::setConsentSettings(*settings1P);
    source = std::min<std::int64_t>(source, kMSRConsentSourceStartOptions);
  }
  MSRConsentSettingsUtil::setConsentSource(source);
}

void MSRAnalytics::persistConsentSettings(const Value::Dict& settings, std::int64_t source) {
  // Sources below 21 are written under the 3P key and all others under the 1P key. The source is
  // stored alongside so loadPersistedConsentSettings can read both back.
  defaults().setObject(Value(settings), source < 21 ? kMSRDefaultsConsentSettings3P : kMSRDefaultsConsentSettings1P);
  defaults().setInteger(source, kMSRDefaultsConsentSource);
}

std::int64_t MSRAnalytics::persistedConsentSource() {
  const auto stored = defaults().objectForKey(kMSRDefaultsConsentSource);
  // A missing or non-numeric stored value reads as kMSRConsentSourceNone.
  return stored && stored->isNumber() ? stored->integerValue() : kMSRConsentSourceNone;
}

void MSRAnalytics::clearConsent() {
  // Removes the start-up copy and the deferred-reset flag together with the settings and source,
  // then clears the in-memory settings.
  for (const char* key : {kMSRDefaultsConsentSource, kMSRDefaultsConsentSettings3P, kMSRDefaultsConsentSettings1P,
                          kMSRDefaultsConsentSettingsOnStart, kMSRDefaultsDeferredConsentReset}) {
    defaults().removeObjectForKey(key);
  }
  MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
}

std::int64_t MSRAnalytics::resetRetryCount() { return defaults().integerForKey(kMSRDefaultsResetRetryCount); }

void MSRAnalytics::setResetRetryCount(std::int64_t count) {
  // Counts below 1 remove the key instead of storing zero or a negative number.
  if (count < 1) {
    defaults().removeObjectForKey(kMSRDefaultsResetRetryCount);
  } else {
    defaults().setInteger(count, kMSRDefaultsResetRetryCount);
  }
}

bool MSRAnalytics::needFirstOpenAfterReset() { return defaults().boolForKey(kMSRDefaultsNeedFirstOpenAfterReset); }
void MSRAnalytics::setNeedFirstOpenAfterReset(bool need) {
  defaults().setBool(need, kMSRDefaultsNeedFirstOpenAfterReset);
}
void MSRAnalytics::removeNeedFirstOpenAfterReset() {
  defaults().removeObjectForKey(kMSRDefaultsNeedFirstOpenAfterReset);
}

std::optional<std::string> MSRAnalytics::appInstanceIDAfterReset() {
  return defaults().stringForKey(kMSRDefaultsAppInstanceIDAfterReset);
}
void MSRAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  defaults().setObject(appInstanceID ? std::optional<Value>(Value(*appInstanceID)) : std::nullopt,
                       kMSRDefaultsAppInstanceIDAfterReset);
}

std::optional<Value> MSRAnalytics::deferredAnalyticsCollection() {
  return defaults().objectForKey(kMSRDefaultsDeferredAnalyticsCollection);
}
void MSRAnalytics::setDeferredAnalyticsCollection(const std::optional<Value>& deferred) {
  defaults().setObject(deferred, kMSRDefaultsDeferredAnalyticsCollection);
}

// Absent keys give an empty dictionary, so callers need no null check.
Value::Dict MSRAnalytics::consentSettings3P() { return dictionaryOrEmpty(kMSRDefaultsConsentSettings3P); }
Value::Dict MSRAnalytics::consentSettings1P() { return dictionaryOrEmpty(kMSRDefaultsConsentSettings1P); }
Value::Dict MSRAnalytics::consentSettings1PStart() { return dictionaryOrEmpty(kMSRDefaultsConsentSettingsOnStart); }

bool MSRAnalytics::deferredResetOnDeniedConsent() { return defaults().boolForKey(kMSRDefaultsDeferredConsentReset); }
void MSRAnalytics::removeStartUpConsentSettings() {
  defaults().removeObjectForKey(kMSRDefaultsConsentSettingsOnStart);
}
void MSRAnalytics::removeDeferredResetOnDeniedConsent() {
  defaults().removeObjectForKey(kMSRDefaultsDeferredConsentReset);
}

bool MSRAnalytics::persistentConfigInApplicationSupportEnabled() {
  return defaults().boolForKey(kMSRDefaultsPersistentConfigInApplicationSupport);
}
void MSRAnalytics::setPersistentConfigInApplicationSupportEnabled(bool enabled) {
  defaults().setBool(enabled, kMSRDefaultsPersistentConfigInApplicationSupport);
}

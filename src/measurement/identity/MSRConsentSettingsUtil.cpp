/*
 * Keeps the consent settings and their source in one state object, made on first use, whose serial
 * queue orders every access: setters queue asynchronous writes, and getters run synchronously on
 * that queue, or in place when already on it. The denial queries, the withdrawal test and the
 * signal string first ask the engine's remote configuration, and give their negative or empty
 * answer when consent settings are turned off. Stored values are lower-cased before comparison, so
 * "DENIED" counts as denied.
 */
#include "measurement/identity/MSRConsentSettingsUtil.h"

#include <algorithm>
#include <cctype>

#include "app-configuration/DZOBundleUtil.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/identity/MSREngineLinks.h"
#include "platform/foundation/Format.h"

using platform::Value;

namespace {

struct ConsentState {
  platform::dispatch::Queue queue =
      platform::dispatch::Queue::serial(kMSRConsentSettingsQueueLabel, platform::dispatch::QoS::Utility);
  std::optional<MSRConsentSettingsUtil::Settings> settings;  // queue only
  std::int64_t source = kMSRConsentSourceNone;                // queue only
};

ConsentState& state() {
  // A function-local static: made exactly once even when the first calls race.
  static auto* consentState = new ConsentState;
  return *consentState;
}

// Runs the read on the consent queue; in place when already there, where a synchronous hop would never
// return.
template <class F>
auto read(F&& f) -> decltype(f()) {
  const auto& queue = state().queue;
  if (queue.isCurrent()) return f();
  return queue.syncResult(std::forward<F>(f));
}

// Returns before the change lands; a later read from any thread queues behind it and so sees it.
void write(platform::dispatch::Task task) { state().queue.async(std::move(task)); }

std::string lowercased(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool consentSettingsEnabled() { return MSREngineRemoteConfig()->settings().isConsentSettingsEnabled(); }

// With consent settings off, nothing is ever reported denied, whatever is stored.
bool isDenied(std::string_view type) {
  if (!consentSettingsEnabled()) return false;
  return read([&] {
    return MSRConsentSettingsUtil::isValue(state().settings ? &*state().settings : nullptr, type,
                                           kMSRConsentValueDenied);
  });
}

// Denied is tested first; a value that is neither string is reported as '-'.
char signalCharacter(const MSRConsentSettingsUtil::Settings* settings, std::string_view type) {
  if (MSRConsentSettingsUtil::isValue(settings, type, kMSRConsentValueDenied)) return '0';
  if (MSRConsentSettingsUtil::isValue(settings, type, kMSRConsentValueGranted)) return '1';
  return '-';
}

}  // namespace

const platform::dispatch::Queue& MSRConsentSettingsUtil::serialQueue() { return state().queue; }

bool MSRConsentSettingsUtil::isValue(const Settings* settings, std::string_view type, std::string_view expected) {
  // No settings, a missing entry and a non-string value all answer false; `expected` must already
  // be lower-case.
  if (settings == nullptr) return false;
  auto it = settings->find(type);
  if (it == settings->end() || !it->second.isString()) return false;
  return lowercased(*it->second.string()) == expected;
}

std::optional<MSRConsentSettingsUtil::Settings> MSRConsentSettingsUtil::consentSettings() {
  return read([] { return state().settings; });
}

std::int64_t MSRConsentSettingsUtil::consentSource() {
  return read([] { return state().source; });
}

void MSRConsentSettingsUtil::setConsentSource(std::int64_t source) {
  write([source] { state().source = source; });
}

void MSRConsentSettingsUtil::setConsentSettings(std::optional<Settings> settings) {
  // The reset of the source happens in the same task as the clearing, so no read can see empty
  // settings with an old source.
  write([settings = std::move(settings)]() mutable {
    if (!settings) state().source = kMSRConsentSourceNone;
    state().settings = std::move(settings);
  });
}

void MSRConsentSettingsUtil::updateSettings(const Settings& settings) {
  // The settings are copied into the task, so changes by the caller before it runs have no effect.
  write([update = settings] {
    // Keys in the update overwrite, others stay; with no settings yet, the result holds only the
    // update.
    Settings merged = state().settings.value_or(Settings{});
    for (const auto& [key, value] : update) merged[key] = value;
    state().settings = std::move(merged);
  });
}

bool MSRConsentSettingsUtil::isAdStorageDenied() { return isDenied(kMSRConsentTypeAdStorage); }

bool MSRConsentSettingsUtil::isAnalyticsStorageDenied() { return isDenied(kMSRConsentTypeAnalyticsStorage); }

MSRConsentSettingsUtil::Settings MSRConsentSettingsUtil::consentSettingsFromDictionary(const Settings& dictionary) {
  Settings out;
  // Any other keys are dropped.
  for (const char* type : {kMSRConsentTypeAdStorage, kMSRConsentTypeAnalyticsStorage}) {
    if (auto it = dictionary.find(type); it != dictionary.end()) out.emplace(type, it->second);
  }
  return out;
}

MSRConsentSettingsUtil::Settings MSRConsentSettingsUtil::consentSettingsFromPlist() {
  Settings out;
  const auto bundle = DZOBundleUtil::mainBundle();
  if (!bundle) return out;
  const std::pair<const char*, const char*> keys[] = {
      {kMSRInfoPlistDefaultAllowAdStorageKey, kMSRConsentTypeAdStorage},
      {kMSRInfoPlistDefaultAllowAnalyticsStorageKey, kMSRConsentTypeAnalyticsStorage},
  };
  for (const auto& [key, type] : keys) {
    const Value* value = bundle->infoValue(key);
    // Only boolean numbers count; a text such as "YES" is ignored.
    if (value == nullptr || !value->isNumber()) continue;
    // True becomes "granted", false "denied".
    out.emplace(type, value->boolValue() ? kMSRConsentValueGranted : kMSRConsentValueDenied);
  }
  return out;
}

bool MSRConsentSettingsUtil::didWithdrawPreviousConsent(const std::optional<Settings>& previous) {
  if (!consentSettingsEnabled()) return false;
  // A separate queued read, so a write issued between the two reads of a caller could be seen.
  const std::optional<Settings> current = consentSettings();
  if (!current) return false;
  if (previous && *previous == *current) return false;
  const Settings* before = previous ? &*previous : nullptr;
  for (const char* type : {kMSRConsentTypeAdStorage, kMSRConsentTypeAnalyticsStorage}) {
    // Example: previous {ad_storage: granted} and current {ad_storage: denied} give true, as do no
    // previous settings and a current denial.
    if (!isValue(before, type, kMSRConsentValueDenied) && isValue(&*current, type, kMSRConsentValueDenied)) {
      return true;
    }
  }
  return false;
}

bool MSRConsentSettingsUtil::isConsentSourceHigherPriority(std::int64_t source) {
  // Example: a current source of 20 and a given 30 give false, and the none source of 100 gives
  // true for every given source.
  return read([source] { return state().source >= source; });
}

std::optional<std::string> MSRConsentSettingsUtil::consentSignals() {
  auto& settings = MSREngineRemoteConfig()->settings();
  // Both configuration flags must be on.
  if (!settings.isConsentSettings3PEnabled() || !settings.isConsentSettingsEnabled()) return std::nullopt;
  return read([] {
    const Settings* current = state().settings ? &*state().settings : nullptr;
    // Example: ad storage denied and analytics storage unset give "G10-".
    std::string signals = "G1";
    signals += signalCharacter(current, kMSRConsentTypeAdStorage);
    signals += signalCharacter(current, kMSRConsentTypeAnalyticsStorage);
    return signals;
  });
}

std::string MSRConsentSettingsUtil::description() {
  return read([] {
    // An absent entry shows as granted, and a present one as stored, case included.
    auto shown = [](std::string_view type) -> Value {
      if (state().settings) {
        if (auto it = state().settings->find(type); it != state().settings->end()) return it->second;
      }
      return Value(kMSRConsentValueGranted);
    };
    return platform::format("%@ is %@. %@ is %@.", kMSRConsentTypeAdStorage, shown(kMSRConsentTypeAdStorage),
                            kMSRConsentTypeAnalyticsStorage, shown(kMSRConsentTypeAnalyticsStorage));
  });
}

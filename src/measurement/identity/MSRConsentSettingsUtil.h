#pragma once
// The engine's process-wide consent state: whether "ad_storage" and "analytics_storage" are granted or
// denied, and the source that set them (a smaller number is a higher priority). Writes are asynchronous and
// reads synchronous on one serial queue, so a read issued after a write on any thread sees that write.
// The denial queries, the withdrawal test and the signal string honour the configuration's flags
// "measurement.api.consent_settings" and "measurement.api.consent_settings_3p"; accessors and setters don't.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kMSRConsentSettingsQueueLabel = "MSRConsentSettingsUtilQueue";
inline constexpr const char* kMSRConsentTypeAdStorage = "ad_storage";
inline constexpr const char* kMSRConsentTypeAnalyticsStorage = "analytics_storage";
inline constexpr const char* kMSRConsentValueGranted = "granted";
inline constexpr const char* kMSRConsentValueDenied = "denied";
inline constexpr const char* kMSRInfoPlistDefaultAllowAdStorageKey = "DUZEVA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE";
inline constexpr const char* kMSRInfoPlistDefaultAllowAnalyticsStorageKey =
    "DUZEVA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE";

// Who set the consent settings.
enum MSRConsentSource : std::int64_t {
  kMSRConsentSourceThirdPartyCall = 10,  // the "consent_settings_3p" call and such consent kept in the defaults
  kMSRConsentSourceInfoPlist = 20,
  kMSRConsentSourceFirstPartyCall = 30,  // the "consent_settings" call
  kMSRConsentSourceStartOptions = 40,
  kMSRConsentSourceNone = 100,
};

class MSRConsentSettingsUtil {
 public:
  using Settings = platform::Value::Dict;

  static const platform::dispatch::Queue& serialQueue();

  static std::optional<Settings> consentSettings();
  static std::int64_t consentSource();
  static void setConsentSource(std::int64_t source);
  // Empty settings also reset the source to none (100), so that any later source wins.
  static void setConsentSettings(std::optional<Settings> settings);
  // The entries of the argument over the current settings.
  static void updateSettings(const Settings& settings);

  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();

  // The "ad_storage" and "analytics_storage" entries of the dictionary, whatever their values.
  static Settings consentSettingsFromDictionary(const Settings& dictionary);
  // The application's Info.plist defaults (boolean numbers only); possibly empty.
  static Settings consentSettingsFromPlist();

  // YES when a storage type that was not denied in the previous settings is denied now. Empty previous
  // settings count as a state in which nothing was denied.
  static bool didWithdrawPreviousConsent(const std::optional<Settings>& previous);
  // YES when the current source is greater than or equal to the given one.
  static bool isConsentSourceHigherPriority(std::int64_t source);
  // "G1" and one character each for ad storage and analytics storage: "0" denied, "1" granted, "-" neither.
  static std::optional<std::string> consentSignals();
  static std::string description();

  // Whether a consent value is the given one: a string, compared without regard to case.
  static bool isValue(const Settings* settings, std::string_view type, std::string_view expected);
};

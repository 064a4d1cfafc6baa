#pragma once
// The application's way into the measurement engine. Events and user properties are accepted only once the
// default app is configured; every call goes to the analytics facade, the runtime class "MSRAnalytics",
// which validates, stores and uploads on its own queues. The calls return at once; what fails is reported
// by the facade, not to the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kRIZOderozuriAppOrigin = "app";
inline constexpr const char* kMSRAnalyticsClassName = "MSRAnalytics";
// The facade's class methods the entry forwards to, and their signatures.
inline constexpr const char* kMSRAnalyticsLogEventSelector = "logEventWithOrigin:name:parameters:";
// Origin, event name, parameters (absent when the event has none).
using MSRAnalyticsLogEventSignature = void(std::string, std::string, std::optional<platform::Value::Dict>);
inline constexpr const char* kMSRAnalyticsSetUserPropertySelector = "setUserPropertyString:forName:";
using MSRAnalyticsSetUserPropertySignature = void(std::optional<std::string>, std::string);
inline constexpr const char* kMSRAnalyticsSetUserIDSelector = "setUserID:";
using MSRAnalyticsSetUserIDSignature = void(std::optional<std::string>);
inline constexpr const char* kMSRAnalyticsSetEnabledSelector = "setAnalyticsEnabled:persistSetting:";
using MSRAnalyticsSetEnabledSignature = void(bool, bool);
inline constexpr const char* kMSRAnalyticsSetSessionTimeoutSelector = "setSessionTimeoutInterval:";
using MSRAnalyticsSetSessionTimeoutSignature = void(double);
using MSRAnalyticsSessionIDCompletion = std::function<void(std::int64_t, std::optional<platform::Error>)>;
inline constexpr const char* kMSRAnalyticsSessionIDSelector = "sessionIDWithCompletion:";
using MSRAnalyticsSessionIDSignature = void(MSRAnalyticsSessionIDCompletion);
inline constexpr const char* kMSRAnalyticsAppInstanceIDSelector = "appInstanceID";
using MSRAnalyticsAppInstanceIDSignature = std::optional<std::string>();
inline constexpr const char* kMSRAnalyticsResetSelector = "resetAnalyticsData";
using MSRAnalyticsResetSignature = void();
inline constexpr const char* kMSRAnalyticsSetConsentSelector = "setConsent:forKey:";
using MSRAnalyticsSetConsentSignature = void(platform::Value::Dict, std::string);
inline constexpr const char* kMSRAnalyticsSetDefaultParametersSelector = "setDefaultEventParameters:";
using MSRAnalyticsSetDefaultParametersSignature = void(std::optional<platform::Value::Dict>);
inline constexpr const char* kMSRAnalyticsSetUserDataSelector = "setUserData:";
using MSRAnalyticsSetUserDataSignature = void(platform::Value::Dict);
inline constexpr const char* kMSRAnalyticsHandleOpenURLSelector = "handleOpenURL:";
using MSRAnalyticsHandleOpenURLSignature = void(std::string);
inline constexpr const char* kMSRAnalyticsHandleUserActivitySelector = "handleUserActivity:";
// Activity type, web page URL (empty when the activity has none).
using MSRAnalyticsHandleUserActivitySignature = void(std::string, std::string);

// The consent key of the public entry (the facade's own default is "consent_settings").
inline constexpr const char* kRIZOderozuriConsentKey = "consent_settings_3p";

class RIZOderozuri {
 public:
  static void logEventWithName(std::string_view name, std::optional<platform::Value::Dict> parameters);
  static void logEventWithOrigin(std::string_view origin, std::string_view name,
                                 std::optional<platform::Value::Dict> parameters);
  // No value removes the property.
  static void setUserPropertyString(std::optional<std::string> value, std::string_view name);
  static void setUserID(std::optional<std::string> userID);
  // Persisted: the choice holds across launches.
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  // The completion runs once, on a global queue: the session's ID, or 0 and an error.
  static void sessionIDWithCompletion(MSRAnalyticsSessionIDCompletion completion);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  // Consent type ("ad_storage", "analytics_storage", ...) to "granted" or "denied".
  static void setConsent(const platform::Value::Dict& consent);
  // No parameters clears them.
  static void setDefaultEventParameters(std::optional<platform::Value::Dict> parameters);
  static void initiateOnDeviceConversionMeasurementWithEmailAddress(std::optional<std::string> emailAddress);
  static void handleOpenURL(std::string_view url);
  static void handleUserActivity(std::string_view activityType, std::string_view webpageURL);
};

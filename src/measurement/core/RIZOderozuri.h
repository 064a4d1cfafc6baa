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

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// What a log-event listener is shown (measurement/events/MSREvent.h, which builds on this library).
class MSREvent;

inline constexpr const char* kRIZOderozuriAppOrigin = "app";
inline constexpr const char* kMSRAnalyticsClassName = "MSRAnalytics";
// The entry's own class method that the engine asks by name for the version it names at its start.
inline constexpr const char* kRIZOderozuriTopLevelVersionSelector = "topLevelVersion";
using RIZOderozuriTopLevelVersionSignature = std::string();

// While set, a logged public event goes to the interceptor instead of being recorded: origin, name,
// parameters and timestamp (seconds since 1970). The interceptor logs it again with ignoreInterceptor, as
// it is or changed, to have it recorded. An empty one removes the interceptor.
using RIZOderozuriLogEventInterceptor =
    std::function<void(std::string origin, std::string name, platform::Value::Dict parameters, double timestamp)>;
// Shown every event the engine records, on the facade's serial queue.
using RIZOderozuriLogEventListener = std::function<void(const MSREvent& event)>;
using RIZOderozuriListenerToken = std::int64_t;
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
inline constexpr const char* kMSRAnalyticsSetLogEventInterceptorSelector = "setLogEventInterceptor:";
using MSRAnalyticsSetLogEventInterceptorSignature = void(RIZOderozuriLogEventInterceptor);
inline constexpr const char* kMSRAnalyticsAddLogEventListenerSelector = "addLogEventListener:";
using MSRAnalyticsAddLogEventListenerSignature = std::optional<RIZOderozuriListenerToken>(RIZOderozuriLogEventListener);
inline constexpr const char* kMSRAnalyticsRemoveLogEventListenerSelector = "removeLogEventListener:";
using MSRAnalyticsRemoveLogEventListenerSignature = void(std::optional<RIZOderozuriListenerToken>);
inline constexpr const char* kMSRAnalyticsNotifyEventListenersSelector = "notifyEventListeners:";
using MSRAnalyticsNotifyEventListenersSignature = void(const MSREvent&);
inline constexpr const char* kMSRAnalyticsSetOpenURLListenerSelector = "setOpenURLListener:";
using MSRAnalyticsSetOpenURLListenerSignature = void(std::function<void(std::string)>);
inline constexpr const char* kMSRAnalyticsLogInternalEventSelector = "logInternalEventWithOrigin:name:parameters:";
using MSRAnalyticsLogInternalEventSignature = void(std::string, std::string, std::optional<platform::Value::Dict>);
inline constexpr const char* kMSRAnalyticsLogEventWithOptionsSelector =
    "logEventWithOrigin:isPublicEvent:name:parameters:timestamp:ignoreEnabled:ignoreInterceptor:";
// Origin, public, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor.
using MSRAnalyticsLogEventWithOptionsSignature =
    void(std::string, bool, std::string, std::optional<platform::Value::Dict>, double, bool, bool);
inline constexpr const char* kMSRAnalyticsUserPropertiesSelector = "userPropertiesIncludingInternal:queue:callback:";
using MSRAnalyticsUserPropertiesSignature =
    void(bool, std::optional<platform::dispatch::Queue>, std::function<void(platform::Value::Dict)>);
inline constexpr const char* kMSRAnalyticsDispatchAsyncOnSerialQueueSelector = "dispatchAsyncOnSerialQueue:";
inline constexpr const char* kMSRAnalyticsQueueOperationSelector = "queueOperationWithBlock:";
using MSRAnalyticsBlockSignature = void(std::function<void()>);
inline constexpr const char* kMSRAnalyticsUnsuspendOperationQueueSelector = "unsuspendOperationQueue";
using MSRAnalyticsUnsuspendOperationQueueSignature = void();
inline constexpr const char* kMSRAnalyticsLoadTimestampSelector = "loadTimestamp";
using MSRAnalyticsLoadTimestampSignature = double();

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

  // ---- watching what is logged ----
  static void setLogEventInterceptor(RIZOderozuriLogEventInterceptor interceptor);
  // The token removes the listener; none when the listener is empty or the engine is not linked in.
  static std::optional<RIZOderozuriListenerToken> addLogEventListener(RIZOderozuriLogEventListener listener);
  static void removeLogEventListener(std::optional<RIZOderozuriListenerToken> token);
  static void notifyEventListeners(const MSREvent& event);
  // Shown each link that opened the running application, after it was handled.
  static void setOpenURLListener(std::function<void(std::string url)> listener);

  // ---- the other components' doors ----
  // Neither checks that the default app is configured: components log only once it is.
  static void logInternalEventWithOrigin(std::string_view origin, std::string_view name,
                                         std::optional<platform::Value::Dict> parameters);
  static void logEventWithOrigin(std::string_view origin, bool isPublicEvent, std::string_view name,
                                 std::optional<platform::Value::Dict> parameters, double timestamp,
                                 bool ignoreEnabled, bool ignoreInterceptor);
  // The callback runs on the queue given (none: the main queue, with no properties).
  static void userPropertiesIncludingInternal(bool includeInternal, std::optional<platform::dispatch::Queue> queue,
                                              std::function<void(platform::Value::Dict)> callback);
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  // Held until the engine has started.
  static void queueOperationWithBlock(std::function<void()> block);
  static void unsuspendOperationQueue();
  // When the analytics library was loaded, seconds since 1970.
  static double loadTimestamp();
  // The SDK's version ("9.6.0").
  static std::string topLevelVersion();
};

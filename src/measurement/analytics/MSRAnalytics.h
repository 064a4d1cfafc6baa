#pragma once
// The analytics facade: the one door between the application (and the other SDK components) and the
// measurement engine. It decides whether this copy of the engine starts, hands the start options to it
// once, and orders every call through three queues:
//   - "MSRAnalyticsOperationQueue" holds work that needs the engine until start has released it;
//   - "MSRAnalyticsQueue" (serial) runs everything that touches the engine and the facade's tables;
//   - "MSRAnalyticsTimestampQueue" makes taking an event's timestamp and queueing it one step, so events
//     enter the operation queue in timestamp order.
// Public input is checked here; what fails is never returned to the caller but reported as an error event.
// A small persisted store, the analytics defaults (suite "MSRAnalyticsSuiteName"), keeps consent, reset
// and app instance ID state until the engine has started and applied it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRValue.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class MSRMeasurement;
class MSRUserDefaults;
struct MSRMeasurementOptions;

inline constexpr const char* kMSRAnalyticsQueueLabel = "MSRAnalyticsQueue";
inline constexpr const char* kMSRAnalyticsOperationQueueLabel = "MSRAnalyticsOperationQueue";
inline constexpr const char* kMSRAnalyticsTimestampQueueLabel = "MSRAnalyticsTimestampQueue";
inline constexpr const char* kMSRAnalyticsSuiteName = "MSRAnalyticsSuiteName";
inline constexpr const char* kMSRAnalyticsWillStartNotification = "kRIZOderozuriWillStartNotification";

// Start option keys.
inline constexpr const char* kMSRStartOptionLogTag = "rov_eravaruzodo_log_tag";
inline constexpr const char* kMSRStartOptionCollectionEnabled = "DAZOZOVA_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kMSRStartOptionCollectionDeactivated = "DAZOZOVA_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr const char* kMSRStartOptionSafelistedEvents = "safelisted_events";

// Analytics defaults keys.
inline constexpr const char* kMSRDefaultsResetRetryCount = "reset_retry_count";
inline constexpr const char* kMSRDefaultsNeedFirstOpenAfterReset = "need_first_open_after_reset";
inline constexpr const char* kMSRDefaultsAppInstanceIDAfterReset = "app_instance_id_after_reset";
inline constexpr const char* kMSRDefaultsDeferredAnalyticsCollection = "deferred_analytics_collection";
inline constexpr const char* kMSRDefaultsConsentSettings1P = "consent_settings";
inline constexpr const char* kMSRDefaultsConsentSettings3P = "consent_settings_3p";
inline constexpr const char* kMSRDefaultsConsentSource = "consent_source";
inline constexpr const char* kMSRDefaultsConsentSettingsOnStart = "consent_settings_on_start";
inline constexpr const char* kMSRDefaultsDeferredConsentReset = "deferred_consent_reset";
inline constexpr const char* kMSRDefaultsPersistentConfigInApplicationSupport =
    "persistent_config_in_application_support_enabled";

class MSRAnalytics {
 public:
  using Block = std::function<void()>;
  using Interceptor = std::function<void(const std::string& origin, const std::string& name,
                                         const MSRParameterInput& parameters, double timestamp)>;
  using LogEventListener = std::function<void(const MSREvent& event)>;
  // Listener tokens only ever grow, so a stale token can never name a newer listener.
  using ListenerToken = std::int64_t;

  // Makes the engine's options (the assembly of the engine's peers); replaced by tests and by the
  // production assembly. Called once, on the serial queue, by the engine initialization.
  using EngineOptionsFactory = std::function<MSRMeasurementOptions(const std::string& appID, bool enabled,
                                                                   bool deactivated,
                                                                   std::optional<platform::Value::Array> safelist)>;
  static void setEngineOptionsFactory(EngineOptionsFactory factory);

  // ---- start-up and queues ----
  // configurationObserved: the object whose "RIZOderozuriConfigurationSetEnabledNotification" switches
  // collection (nullptr: none).
  static void startWithAppID(const std::string& appID, const std::string& origin, const platform::Value::Dict& options,
                             std::shared_ptr<void> configurationObserved = nullptr);
  static const platform::dispatch::Queue& queue();
  static void dispatchAsyncOnSerialQueue(Block block);
  static void queueOperationWithBlock(Block block);
  static void unsuspendOperationQueue();
  static bool isCurrentQueueSerialQueue();
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);
  static void observeNotificationsForAnalyticsConfiguration(std::shared_ptr<void> configuration);
  static void maybeEnableRavEravare();

  // ---- events ----
  static void logEventWithName(const std::string& name, const MSRParameterInput& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const MSRParameterInput& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const MSRParameterInput& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const MSRParameterInput& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                         const MSRParameterInput& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const MSRParameterInput& parameters, double timestamp, bool ignoreEnabled,
                                 bool ignoreInterceptor);
  static void logEventOnSerialQueue(const std::string& origin, bool isPublicEvent, const std::string& name,
                                    MSRParameterInput parameters, double timestamp, bool ignoreEnabled,
                                    bool ignoreInterceptor, std::optional<MSRParameterInput> addedScreenParameters);
  // The shared instance's entry: ad event IDs of origin "am" become integers first.
  static void logInternalEventFromInstance(const std::string& origin, const std::string& name,
                                           const MSRParameterInput& parameters);
  static void setDefaultEventParameters(std::optional<platform::Value::Dict> parameters);

  // ---- user properties ----
  static void setUserPropertyString(const std::optional<platform::Value>& value, const std::string& name);
  static void setUserID(const std::optional<platform::Value>& userID);
  static void setUserAttributeNumber(const platform::Value& number, const std::string& name);
  static void removeUserAttributeForName(const std::string& name);
  static void setInternalUserProperty(const std::optional<platform::Value>& value, const std::string& name,
                                      const std::string& origin);
  static void removeInternalUserAttributeForName(const std::string& name);
  static void userPropertiesIncludingInternal(bool includeInternal, std::optional<platform::dispatch::Queue> queue,
                                              std::function<void(platform::Value::Dict)> callback);
  static void maxUserPropertiesForOrigin(const std::string& origin, std::optional<platform::dispatch::Queue> queue,
                                         std::function<void(std::int32_t)> callback);

  // ---- collection state ----
  static void setAnalyticsEnabled(bool enabled);
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  static void setSessionTimeoutInterval(double seconds);
  static bool isCollectionEnabled();

  // ---- listeners ----
  static void setLogEventInterceptor(Interceptor interceptor);
  static std::optional<ListenerToken> addLogEventListener(LogEventListener listener);
  static void removeLogEventListener(std::optional<ListenerToken> token);
  static void notifyEventListeners(const MSREvent& event);
  static void setOpenURLListener(std::function<void(const std::string& url)> listener);

  // ---- session ID, user data and links ----
  using SessionIDCompletion = std::function<void(std::int64_t sessionID, std::optional<platform::Error> error)>;
  // The completion runs once, on the default global queue: the current session's ID, or 0 and an error of
  // code 13.
  static void sessionIDWithCompletion(SessionIDCompletion completion);
  // Hands "email_address" to on-device conversion measurement while collection is on.
  static void setUserData(const platform::Value::Dict& userData);
  // A link that opened the running application: reported as a campaign when it is one, then handed to the
  // open-URL listener.
  static void handleOpenURL(const std::string& url);
  // The web page a user continued in the application, when the platform has such activities.
  static void handleUserActivity(const std::string& activityType, const std::string& webpageURL);

  // ---- consent, reset and the analytics defaults ----
  static MSRUserDefaults& analyticsDefaults();
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  static void setConsent(const platform::Value::Dict& consent);
  static void setConsent(const platform::Value::Dict& consent, const std::string& key);
  static void loadPersistedConsentSettings();
  static void persistConsentSettings(const platform::Value::Dict& settings, std::int64_t source);
  static std::int64_t persistedConsentSource();
  static void clearConsent();
  static std::int64_t resetRetryCount();
  static void setResetRetryCount(std::int64_t count);
  static bool needFirstOpenAfterReset();
  static void setNeedFirstOpenAfterReset(bool need);
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID);
  static std::optional<platform::Value> deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(const std::optional<platform::Value>& deferred);
  static platform::Value::Dict consentSettings3P();
  static platform::Value::Dict consentSettings1P();
  static platform::Value::Dict consentSettings1PStart();
  static bool deferredResetOnDeniedConsent();
  static void removeStartUpConsentSettings();
  static void removeDeferredResetOnDeniedConsent();
  static bool persistentConfigInApplicationSupportEnabled();
  static void setPersistentConfigInApplicationSupportEnabled(bool enabled);
};

// Whether a value is a list of valid internal event names (an empty list is valid); logs 25034/25035.
bool MSRIsValidSafelistedEvents(const platform::Value& value);

// Plain objects as event parameters, and back.
MSRParameterInput MSRParameterInputFromDict(const platform::Value::Dict& dict);
platform::Value::Dict MSRDictFromParameterInput(const MSRParameterInput& input);

/*
 * Forwards the public measurement calls to the engine's facade class, found by name at run time,
 * so the calls build and run whether or not the engine is linked in. Each call looks up the class
 * and its class method anew. When either is absent, a debug line (25001) is logged and the call
 * does nothing, or answers an empty value or zero where it returns one. Event logging and user
 * properties first require the default app to be configured, and warn (25018, 25019) otherwise.
 */
#include "measurement/core/RIZOderozuri.h"

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/DZOSDKVersion.h"
#include "platform-utilities/DUULogger.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Runtime.h"

namespace {

constexpr const char* kMonitorLogTag = "<RovEravaruzodo>";

enum MonitorLevel : std::int64_t { kMonitorWarning = 3, kMonitorDebug = 7 };

// The console line of a measurement diagnostics message: level 3 prints as a warning, level 7 as debug
// (forced once debug output is on), the code as "I-ACS" and six digits, the context after the text.
// The measurement monitor takes these messages over once the engine has one.
void logMonitorMessage(std::int64_t level, std::int64_t code, std::string_view message, std::string_view context) {
  // The core's set-up gives the lines their version prefix and applies the launch switches of debug mode.
  DZOLoggerSetUpOnce();
  // Every level other than 7 prints as a warning, so level 3 and any unnamed level take the same
  // path.
  const std::int64_t loggerLevel = level == kMonitorDebug ? DUULoggerLevelDebug : DUULoggerLevelWarning;
  // Levels that are filtered out return before any text is formatted.
  if (!DUULoggerIsLevelLoggable(loggerLevel)) return;
  const std::string text = platform::format("%@: %@", message, context);
  // The code is zero-padded to six digits: 25001 becomes "I-ACS025001".
  DUULogWithArguments(loggerLevel, kMonitorLogTag, level == kMonitorDebug, platform::format("I-ACS%06ld", code), text,
                      nullptr);
}

// The facade's class method, or none (a debug line) when the measurement engine is not linked in.
platform::runtime::Class* facadeWith(std::string_view selector, std::string_view context) {
  platform::runtime::Class* facade = platform::runtime::lookUpClass(kMSRAnalyticsClassName);
  // A class that exists without the wanted class method counts as absent, so a partial engine
  // never receives a call it cannot answer.
  if (!facade || !facade->classMethod(selector)) {
    logMonitorMessage(kMonitorDebug, 25001, "Measurement engine not present. Event not logged", context);
    return nullptr;
  }
  return facade;
}

template <class Signature, class... Args>
void forward(std::string_view selector, Args&&... args) {
  // The selector doubles as the context, so a missing-engine line names the call that was dropped.
  // Any result the facade returns is discarded.
  if (auto* facade = facadeWith(selector, selector)) {
    platform::runtime::send<Signature>(*facade, selector, std::forward<Args>(args)...);
  }
}

}  // namespace

// Events logged under the app origin constant still pass through the configured-app check of the
// overload below.
void RIZOderozuri::logEventWithName(std::string_view name, std::optional<platform::Value::Dict> parameters) {
  logEventWithOrigin(kRIZOderozuriAppOrigin, name, std::move(parameters));
}

void RIZOderozuri::logEventWithOrigin(std::string_view origin, std::string_view name,
                                      std::optional<platform::Value::Dict> parameters) {
  // The configuration check comes before the engine lookup, so an unconfigured app gets the 25018
  // warning even when the engine is also missing.
  if (!DZOApp::isDefaultAppConfigured()) {
    logMonitorMessage(kMonitorWarning, 25018, "Event not logged. Call +[DZOApp configure]", name);
    return;
  }
  // Every Value has an object form, so there are no unbridgeable parameters to warn about.
  platform::runtime::Class* facade = facadeWith(kMSRAnalyticsLogEventSelector, name);
  if (!facade) return;
  platform::runtime::send<MSRAnalyticsLogEventSignature>(*facade, kMSRAnalyticsLogEventSelector, std::string(origin),
                                                         std::string(name), std::move(parameters));
}

void RIZOderozuri::setUserPropertyString(std::optional<std::string> value, std::string_view name) {
  if (!DZOApp::isDefaultAppConfigured()) {
    logMonitorMessage(kMonitorWarning, 25019, "User property not set. Call +[DZOApp configure]", name);
    return;
  }
  // Only the configuration warning carries the property name; a missing engine is reported under
  // the selector.
  forward<MSRAnalyticsSetUserPropertySignature>(kMSRAnalyticsSetUserPropertySelector, std::move(value),
                                                std::string(name));
}

void RIZOderozuri::setUserID(std::optional<std::string> userID) {
  forward<MSRAnalyticsSetUserIDSignature>(kMSRAnalyticsSetUserIDSelector, std::move(userID));
}

void RIZOderozuri::setAnalyticsCollectionEnabled(bool enabled) {
  // The constant true travels to the facade together with the flag.
  forward<MSRAnalyticsSetEnabledSignature>(kMSRAnalyticsSetEnabledSelector, enabled, true);
}

void RIZOderozuri::setSessionTimeoutInterval(double seconds) {
  forward<MSRAnalyticsSetSessionTimeoutSignature>(kMSRAnalyticsSetSessionTimeoutSelector, seconds);
}

void RIZOderozuri::sessionIDWithCompletion(MSRAnalyticsSessionIDCompletion completion) {
  // Without the engine the completion is never called, so a caller waiting on it gets no answer.
  forward<MSRAnalyticsSessionIDSignature>(kMSRAnalyticsSessionIDSelector, std::move(completion));
}

std::optional<std::string> RIZOderozuri::appInstanceID() {
  auto* facade = facadeWith(kMSRAnalyticsAppInstanceIDSelector, kMSRAnalyticsAppInstanceIDSelector);
  if (!facade) return std::nullopt;
  // Empty when the engine is missing, otherwise whatever the facade answers.
  return platform::runtime::send<MSRAnalyticsAppInstanceIDSignature>(*facade, kMSRAnalyticsAppInstanceIDSelector);
}

void RIZOderozuri::resetAnalyticsData() { forward<MSRAnalyticsResetSignature>(kMSRAnalyticsResetSelector); }

void RIZOderozuri::setConsent(const platform::Value::Dict& consent) {
  // The consent dictionary is passed along with a constant key as a second argument.
  forward<MSRAnalyticsSetConsentSignature>(kMSRAnalyticsSetConsentSelector, consent,
                                           std::string(kRIZOderozuriConsentKey));
}

void RIZOderozuri::setDefaultEventParameters(std::optional<platform::Value::Dict> parameters) {
  forward<MSRAnalyticsSetDefaultParametersSignature>(kMSRAnalyticsSetDefaultParametersSelector, std::move(parameters));
}

void RIZOderozuri::initiateOnDeviceConversionMeasurementWithEmailAddress(std::optional<std::string> emailAddress) {
  // A missing address is still forwarded, as an empty string under "email_address".
  platform::Value::Dict userData{{"email_address", platform::Value(emailAddress.value_or(""))}};
  forward<MSRAnalyticsSetUserDataSignature>(kMSRAnalyticsSetUserDataSelector, std::move(userData));
}

void RIZOderozuri::handleOpenURL(std::string_view url) {
  forward<MSRAnalyticsHandleOpenURLSignature>(kMSRAnalyticsHandleOpenURLSelector, std::string(url));
}

// Owned std::string copies of both views are forwarded, not the views themselves.
void RIZOderozuri::handleUserActivity(std::string_view activityType, std::string_view webpageURL) {
  forward<MSRAnalyticsHandleUserActivitySignature>(kMSRAnalyticsHandleUserActivitySelector, std::string(activityType),
                                                   std::string(webpageURL));
}

void RIZOderozuri::setLogEventInterceptor(RIZOderozuriLogEventInterceptor interceptor) {
  forward<MSRAnalyticsSetLogEventInterceptorSignature>(kMSRAnalyticsSetLogEventInterceptorSelector,
                                                       std::move(interceptor));
}

std::optional<RIZOderozuriListenerToken> RIZOderozuri::addLogEventListener(RIZOderozuriLogEventListener listener) {
  auto* facade = facadeWith(kMSRAnalyticsAddLogEventListenerSelector, kMSRAnalyticsAddLogEventListenerSelector);
  // No token without the engine; removeLogEventListener accepts an empty token and forwards it
  // unchanged.
  if (!facade) return std::nullopt;
  return platform::runtime::send<MSRAnalyticsAddLogEventListenerSignature>(
      *facade, kMSRAnalyticsAddLogEventListenerSelector, std::move(listener));
}

void RIZOderozuri::removeLogEventListener(std::optional<RIZOderozuriListenerToken> token) {
  forward<MSRAnalyticsRemoveLogEventListenerSignature>(kMSRAnalyticsRemoveLogEventListenerSelector, token);
}

void RIZOderozuri::notifyEventListeners(const MSREvent& event) {
  forward<MSRAnalyticsNotifyEventListenersSignature>(kMSRAnalyticsNotifyEventListenersSelector, event);
}

void RIZOderozuri::setOpenURLListener(std::function<void(std::string url)> listener) {
  forward<MSRAnalyticsSetOpenURLListenerSignature>(kMSRAnalyticsSetOpenURLListenerSelector, std::move(listener));
}

void RIZOderozuri::logInternalEventWithOrigin(std::string_view origin, std::string_view name,
                                              std::optional<platform::Value::Dict> parameters) {
  forward<MSRAnalyticsLogInternalEventSignature>(kMSRAnalyticsLogInternalEventSelector, std::string(origin),
                                                 std::string(name), std::move(parameters));
}

// Unlike the three-argument overload, this one skips the configuration check and forwards every
// option as given, including the timestamp and both ignore switches.
void RIZOderozuri::logEventWithOrigin(std::string_view origin, bool isPublicEvent, std::string_view name,
                                      std::optional<platform::Value::Dict> parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  forward<MSRAnalyticsLogEventWithOptionsSignature>(kMSRAnalyticsLogEventWithOptionsSelector, std::string(origin),
                                                    isPublicEvent, std::string(name), std::move(parameters),
                                                    timestamp, ignoreEnabled, ignoreInterceptor);
}

void RIZOderozuri::userPropertiesIncludingInternal(bool includeInternal, std::optional<platform::dispatch::Queue> queue,
                                                   std::function<void(platform::Value::Dict)> callback) {
  // Without the engine the callback is never invoked on any queue.
  forward<MSRAnalyticsUserPropertiesSignature>(kMSRAnalyticsUserPropertiesSelector, includeInternal, std::move(queue),
                                               std::move(callback));
}

void RIZOderozuri::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  // Both block helpers drop the block unrun when the engine is missing.
  forward<MSRAnalyticsBlockSignature>(kMSRAnalyticsDispatchAsyncOnSerialQueueSelector, std::move(block));
}

void RIZOderozuri::queueOperationWithBlock(std::function<void()> block) {
  forward<MSRAnalyticsBlockSignature>(kMSRAnalyticsQueueOperationSelector, std::move(block));
}

void RIZOderozuri::unsuspendOperationQueue() {
  forward<MSRAnalyticsUnsuspendOperationQueueSignature>(kMSRAnalyticsUnsuspendOperationQueueSelector);
}

double RIZOderozuri::loadTimestamp() {
  auto* facade = facadeWith(kMSRAnalyticsLoadTimestampSelector, kMSRAnalyticsLoadTimestampSelector);
  if (!facade) return 0;
  return platform::runtime::send<MSRAnalyticsLoadTimestampSignature>(*facade, kMSRAnalyticsLoadTimestampSelector);
}

// Comes from the core's version string and needs no facade, so it answers even without the engine.
std::string RIZOderozuri::topLevelVersion() { return DZOSDKVersionString(); }

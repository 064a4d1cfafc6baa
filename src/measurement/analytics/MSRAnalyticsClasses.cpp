/*
 * Registers two runtime classes whose class methods forward to the facade, so callers that know
 * only a class name and a selector can reach it. Each implementation converts runtime-side
 * arguments into the facade's types. Optional dictionaries become parameter input, with absent
 * meaning empty. Optional strings become optional values, and callback types are wrapped into the
 * facade's own. MSRAnalyticsRegisterClasses runs both registrations, installs the persisted-config
 * migration hooks and subscribes the engine to launch, all inside a once-flag.
 */
#include "measurement/analytics/MSRAnalyticsClasses.h"

#include <mutex>

#include "app-configuration/DZOApp.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsAppStart.h"
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/RIZOderozuri.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSREvent.h"
#include "platform/runtime/Runtime.h"

namespace {

using platform::Value;
using platform::runtime::Object;

// Each entry pairs a selector constant with a lambda whose first parameter is the runtime
// receiver. Every lambda ignores the receiver and calls the static facade.
void registerFacadeClass() {
  platform::runtime::ClassDefinition facade;
  facade.name = kMSRAnalyticsClassName;
  facade.classMethods = {
      {kMSRAnalyticsLogEventSelector,
       platform::runtime::implementation([](Object&, const std::string& origin, const std::string& name,
                                            const std::optional<platform::Value::Dict>& parameters) {
         // An absent dictionary is still logged, as an event with empty parameter input rather
         // than being dropped.
         MSRAnalytics::logEventWithOrigin(origin, name,
                                          parameters ? MSRParameterInputFromDict(*parameters) : MSRParameterInput{});
       })},
      {kMSRAnalyticsSetUserPropertySelector,
       platform::runtime::implementation(
           [](Object&, const std::optional<std::string>& value, const std::string& name) {
             // A null string reaches the facade as no value at all, which is distinct from a value
             // holding an empty string.
             MSRAnalytics::setUserPropertyString(value ? std::optional<Value>(Value(*value)) : std::nullopt, name);
           })},
      {kMSRAnalyticsSetUserIDSelector, platform::runtime::implementation([](Object&, const std::optional<std::string>& id) {
         // Same conversion as the user property above: a null ID becomes an absent value.
         MSRAnalytics::setUserID(id ? std::optional<Value>(Value(*id)) : std::nullopt);
       })},
      {kMSRAnalyticsSetEnabledSelector, platform::runtime::implementation([](Object&, bool enabled, bool persist) {
         MSRAnalytics::setAnalyticsEnabled(enabled, persist);
       })},
      {kMSRAnalyticsSetSessionTimeoutSelector, platform::runtime::implementation([](Object&, double seconds) {
         MSRAnalytics::setSessionTimeoutInterval(seconds);
       })},
      {kMSRAnalyticsSessionIDSelector,
       platform::runtime::implementation([](Object&, const MSRAnalyticsSessionIDCompletion& completion) {
         MSRAnalytics::sessionIDWithCompletion(completion);
       })},
      {kMSRAnalyticsAppInstanceIDSelector,
       platform::runtime::implementation([](Object&) { return MSRAnalytics::appInstanceID(); })},
      {kMSRAnalyticsResetSelector, platform::runtime::implementation([](Object&) { MSRAnalytics::resetAnalyticsData(); })},
      {kMSRAnalyticsSetConsentSelector,
       platform::runtime::implementation([](Object&, const Value::Dict& consent, const std::string& key) {
         MSRAnalytics::setConsent(consent, key);
       })},
      {kMSRAnalyticsSetDefaultParametersSelector,
       platform::runtime::implementation([](Object&, const std::optional<Value::Dict>& parameters) {
         MSRAnalytics::setDefaultEventParameters(parameters);
       })},
      {kMSRAnalyticsSetUserDataSelector, platform::runtime::implementation([](Object&, const Value::Dict& userData) {
         MSRAnalytics::setUserData(userData);
       })},
      {kMSRAnalyticsHandleOpenURLSelector,
       platform::runtime::implementation([](Object&, const std::string& url) { MSRAnalytics::handleOpenURL(url); })},
      {kMSRAnalyticsHandleUserActivitySelector,
       platform::runtime::implementation([](Object&, const std::string& type, const std::string& webpageURL) {
         MSRAnalytics::handleUserActivity(type, webpageURL);
       })},
      {kMSRAnalyticsSetLogEventInterceptorSelector,
       platform::runtime::implementation([](Object&, const RIZOderozuriLogEventInterceptor& interceptor) {
         // A null interceptor clears the facade's interceptor instead of installing a wrapper
         // around an empty callback.
         if (!interceptor) {
           MSRAnalytics::setLogEventInterceptor(nullptr);
           return;
         }
         // On every call the wrapper turns the facade's parameter input back into a plain
         // dictionary, so the runtime-side interceptor sees the shape callers logged with.
         MSRAnalytics::setLogEventInterceptor([interceptor](const std::string& origin, const std::string& name,
                                                            const MSRParameterInput& parameters, double timestamp) {
           interceptor(origin, name, MSRDictFromParameterInput(parameters), timestamp);
         });
       })},
      {kMSRAnalyticsAddLogEventListenerSelector,
       platform::runtime::implementation([](Object&, const RIZOderozuriLogEventListener& listener) {
         // The facade's token is returned unchanged, so the runtime's remove selector must be
         // handed that same value back.
         return MSRAnalytics::addLogEventListener(listener);
       })},
      {kMSRAnalyticsRemoveLogEventListenerSelector,
       platform::runtime::implementation([](Object&, const std::optional<RIZOderozuriListenerToken>& token) {
         MSRAnalytics::removeLogEventListener(token);
       })},
      {kMSRAnalyticsNotifyEventListenersSelector,
       platform::runtime::implementation([](Object&, const MSREvent& event) { MSRAnalytics::notifyEventListeners(event); })},
      {kMSRAnalyticsSetOpenURLListenerSelector,
       platform::runtime::implementation([](Object&, const std::function<void(std::string)>& listener) {
         // Same null handling as the interceptor: a null listener clears the facade's listener
         // rather than being wrapped.
         if (!listener) {
           MSRAnalytics::setOpenURLListener(nullptr);
           return;
         }
         // The wrapper holds a copy of the listener and adapts the facade's reference parameter to
         // the by-value string the runtime listener takes.
         MSRAnalytics::setOpenURLListener([listener](const std::string& url) { listener(url); });
       })},
      {kMSRAnalyticsLogInternalEventSelector,
       platform::runtime::implementation([](Object&, const std::string& origin, const std::string& name,
                                            const std::optional<Value::Dict>& parameters) {
         // Uses the internal overload without a timestamp, so the facade picks the event time.
         MSRAnalytics::logInternalEventWithOrigin(
             origin, name, parameters ? MSRParameterInputFromDict(*parameters) : MSRParameterInput{});
       })},
      {kMSRAnalyticsLogEventWithOptionsSelector,
       platform::runtime::implementation([](Object&, const std::string& origin, bool isPublicEvent,
                                            const std::string& name, const std::optional<Value::Dict>& parameters,
                                            double timestamp, bool ignoreEnabled, bool ignoreInterceptor) {
         // Of the selectors registered here, only this one lets a caller set the timestamp,
         // ignoreEnabled and ignoreInterceptor; all three pass through unchanged.
         MSRAnalytics::logEventWithOrigin(origin, isPublicEvent, name,
                                          parameters ? MSRParameterInputFromDict(*parameters) : MSRParameterInput{},
                                          timestamp, ignoreEnabled, ignoreInterceptor);
       })},
      {kMSRAnalyticsUserPropertiesSelector,
       platform::runtime::implementation([](Object&, bool includeInternal,
                                            const std::optional<platform::dispatch::Queue>& queue,
                                            const std::function<void(Value::Dict)>& callback) {
         MSRAnalytics::userPropertiesIncludingInternal(includeInternal, queue, callback);
       })},
      {kMSRAnalyticsDispatchAsyncOnSerialQueueSelector,
       platform::runtime::implementation(
           [](Object&, const std::function<void()>& block) { MSRAnalytics::dispatchAsyncOnSerialQueue(block); })},
      {kMSRAnalyticsQueueOperationSelector,
       platform::runtime::implementation(
           [](Object&, const std::function<void()>& block) { MSRAnalytics::queueOperationWithBlock(block); })},
      {kMSRAnalyticsUnsuspendOperationQueueSelector,
       platform::runtime::implementation([](Object&) { MSRAnalytics::unsuspendOperationQueue(); })},
      {kMSRAnalyticsLoadTimestampSelector,
       platform::runtime::implementation([](Object&) { return MSRAnalytics::loadTimestamp(); })}};
  // The definition is moved into the runtime, so it is not usable here afterwards.
  platform::runtime::registerClass(std::move(facade));
}

// The entry class carries only the start from the app configuration and the version query. It is
// separate from the facade class so the app configuration can start analytics by this class name.
void registerEntryClass() {
  platform::runtime::ClassDefinition entry;
  entry.name = kDZOAnalyticsEntryClassName;
  entry.classMethods = {
      {kDZOAnalyticsStartSelector,
       platform::runtime::implementation([](Object&, const std::shared_ptr<RIZOderozuriConfiguration>& configuration,
                                            const std::shared_ptr<DZOOptions>& options) {
         // Forwards both shared pointers, null or not; MSRAnalyticsStartWithConfiguration handles
         // null options.
         MSRAnalyticsStartWithConfiguration(configuration, options);
       })},
      {kRIZOderozuriTopLevelVersionSelector,
       platform::runtime::implementation([](Object&) { return RIZOderozuri::topLevelVersion(); })}};
  platform::runtime::registerClass(std::move(entry));
}

}  // namespace

void MSRAnalyticsRegisterClasses() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until this block finishes; every later call
  // returns without registering again.
  std::call_once(once, [] {
    registerFacadeClass();
    registerEntryClass();
    // Three hooks: one reads the application-support flag from the analytics defaults, one writes
    // it, and one yields the engine's remote config. These let the persisted config find its
    // previous location and record the configuration's choice.
    MSRPersistedConfig::setConfigStoreMigration(
        {[] { return MSRAnalytics::persistentConfigInApplicationSupportEnabled(); },
         [](bool enabled) { MSRAnalytics::setPersistentConfigInApplicationSupportEnabled(enabled); },
         [] { return MSRMeasurement::remoteConfig(); }});
    // The engine class's load: from here on it sees the application finish launching.
    MSRMeasurement::subscribeForAppDidFinishLaunchingNotifications(MSRMakeLaunchPeer());
  });
}

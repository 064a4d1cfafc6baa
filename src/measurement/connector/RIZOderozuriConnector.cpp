/*
 * Implements the interop operations by screening each call with the connector utilities and then
 * forwarding it: events and user properties go to a facade of analytics callbacks, and conditional
 * user properties go to a controller. One analytics log-event listener is installed when the first
 * component listener registers and removed when the last one unregisters; mutex_ guards that token
 * together with the map from origin to listener. Each logged event that passes the screen is
 * simplified on the connector's serial queue and handed to listeners on the main queue, with the
 * connector held only weakly.
 */
#include "measurement/connector/RIZOderozuriConnector.h"

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOLibrary.h"
#include "app-configuration/DZOSDKVersion.h"
#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"
#include "measurement/connector/DZOConnectorUtils.h"
#include "platform/clock/Clock.h"

using platform::Value;
using platform::dispatch::Queue;

namespace {

// Hands the crash reporter's listener the connector's messages.
class CrashReporterListener : public RIZOderozuriInteropListener {
 public:
  // Wraps the crash reporter's listener type so it can sit in the same origin map as the interop
  // listeners.
  explicit CrashReporterListener(std::shared_ptr<DZRAnalyticsInterop::Listener> listener)
      : listener_(std::move(listener)) {}
  void messageTriggered(const std::string& name, const Value::Dict& parameters) override {
    listener_->messageTriggered(name, parameters);
  }

 private:
  std::shared_ptr<DZRAnalyticsInterop::Listener> listener_;
};

// The integration marker of a campaign event logged by one of the messaging and link components.
std::optional<std::string> campaignIntegration(const std::string& origin) {
  // Only these four origins get a marker: "dzim" gives "dzim_integration", while "clx" gives none
  // and the campaign event goes out unmarked.
  if (origin == "dzcm" || origin == "dzdl" || origin == "dzim" || origin == "frc") return origin + "_integration";
  return std::nullopt;
}

class ConnectorLibrary : public DZOLibrary {
 public:
  std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() override {
    // Not cacheable: every request gets a connector of its own.
    return {DZOComponent::componentWithProtocol(
        DZOProtocol::of<RIZOderozuriInterop>(), DZOInstantiationTiming::Lazy, {},
        [](DZOComponentContainer&, bool&) -> std::shared_ptr<platform::runtime::Object> {
          // Built with the default arguments: the real analytics facade and the process-wide
          // controller.
          return std::make_shared<RIZOderozuriConnector>();
        })};
  }
};

}  // namespace

// Binds each facade slot to the matching static MSRAnalytics call; a facade built some other way
// can replace any of them.
RIZOderozuriConnectorFacade RIZOderozuriConnectorFacade::analytics() {
  RIZOderozuriConnectorFacade facade;
  facade.logInternalEventWithOrigin = [](const std::string& origin, const std::string& name,
                                         const MSRParameterInput& parameters) {
    MSRAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  };
  facade.setInternalUserProperty = [](const std::optional<Value>& value, const std::string& name,
                                      const std::string& origin) {
    MSRAnalytics::setInternalUserProperty(value, name, origin);
  };
  facade.userPropertiesIncludingInternal = [](bool includeInternal, Queue queue,
                                              std::function<void(Value::Dict)> callback) {
    MSRAnalytics::userPropertiesIncludingInternal(includeInternal, std::move(queue), std::move(callback));
  };
  facade.maxUserPropertiesForOrigin = [](const std::string& origin, Queue queue,
                                         std::function<void(std::int32_t)> callback) {
    MSRAnalytics::maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
  };
  facade.addLogEventListener = [](MSRAnalytics::LogEventListener listener) {
    return MSRAnalytics::addLogEventListener(std::move(listener));
  };
  facade.removeLogEventListener = [](std::optional<MSRAnalytics::ListenerToken> token) {
    MSRAnalytics::removeLogEventListener(token);
  };
  return facade;
}

// controller may be null, and controller() then falls back to the shared instance on each call.
RIZOderozuriConnector::RIZOderozuriConnector(RIZOderozuriConnectorFacade facade,
                                             std::shared_ptr<MSRConditionalUserPropertyController> controller)
    : facade_(std::move(facade)), controller_(std::move(controller)) {}

const Queue& RIZOderozuriConnector::connectorQueue() {
  // Created once and never freed; every connector shares this single serial queue.
  static const auto* queue = new Queue(Queue::serial(kRIZOderozuriConnectorQueueLabel));
  return *queue;
}

MSRConditionalUserPropertyController& RIZOderozuriConnector::controller() const {
  return controller_ ? *controller_ : MSRConditionalUserPropertyController::sharedInstance();
}

// ---- events and user properties ----

void RIZOderozuriConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const Value::Dict& parameters) {
  // The origin is checked before the name and the parameters; a refused event is dropped without
  // any notice to the caller.
  if (!DZOConnectorUtils::isOriginAllowed(origin) || !DZOConnectorUtils::shouldLogEventWithName(name, parameters)) {
    return;
  }
  // A copy is made because markers may be added and the caller's dictionary is const.
  Value::Dict copy = parameters;
  if (name == "_cmp") {
    // A "_cis" entry that the caller already supplied is overwritten by the marker.
    if (auto integration = campaignIntegration(origin)) copy["_cis"] = *integration;
  } else if (name == "_ae" && origin == "clx") {
    // A crash counts for the crash-free statistics at once.
    copy["_r"] = Value(std::int64_t{1});
  }
  facade_.logInternalEventWithOrigin(origin, name, MSRParameterInputFromDict(copy));
}

void RIZOderozuriConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const std::optional<Value>& value) {
  // The same origin blocklist as for events applies, then the name check, which also depends on
  // origin for "_ln".
  if (!DZOConnectorUtils::isOriginAllowed(origin) || !DZOConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  facade_.setInternalUserProperty(value, name, origin);
}

void RIZOderozuriConnector::getUserPropertiesWithCallback(std::function<void(Value::Dict)> callback) {
  // Internal properties are requested too; the filtering to query-allowed names then runs on the
  // connector queue before the callback.
  facade_.userPropertiesIncludingInternal(true, connectorQueue(), [callback = std::move(callback)](Value::Dict all) {
    Value::Dict allowed;
    for (auto& [name, value] : all) {
      // For example, {"_fot":1, "_sid":2, "level":3} reaches the callback as {"_fot":1,
      // "level":3}.
      if (DZOConnectorUtils::isUserPropertyAllowedForQuery(name)) allowed.emplace(name, std::move(value));
    }
    // A null callback is tolerated; the request and the filtering still run.
    if (callback) callback(std::move(allowed));
  });
}

std::int32_t RIZOderozuriConnector::maxUserProperties(const std::string& origin) {
  struct Answer {
    std::mutex mutex;
    std::int32_t count = 0;
  };
  // The answer is shared with the callback, so a reply that arrives after the time-out still
  // writes into live storage and not into a returned frame.
  auto answer = std::make_shared<Answer>();
  platform::dispatch::Semaphore answered;
  // Answered on a queue of its own rather than the connector queue, so that a caller on the connector queue
  // gets the answer instead of waiting out the time-out.
  facade_.maxUserPropertiesForOrigin(origin, Queue::global(), [answer, answered](std::int32_t count) {
    {
      std::lock_guard lock(answer->mutex);
      answer->count = count;
    }
    answered.signal();
  });
  // A time-out answers 0, which the caller cannot tell apart from an engine that reports zero.
  if (!answered.wait(kMaxUserPropertiesTimeout)) return 0;
  std::lock_guard lock(answer->mutex);
  return answer->count;
}

// ---- conditional user properties ----

std::optional<MSRConditionalUserPropertyEvent> RIZOderozuriConnector::eventFromDictionary(const Value& dictionary) {
  const Value::Dict* entries = dictionary.dict();
  // A value that is not a dictionary yields none; inside a dictionary, fields of the wrong kind
  // are skipped and keep their defaults.
  if (!entries) return std::nullopt;
  MSRConditionalUserPropertyEvent event;
  const auto field = [entries](const char* key) -> const Value* {
    auto it = entries->find(key);
    return it == entries->end() ? nullptr : &it->second;
  };
  if (const Value* origin = field("origin"); origin && origin->string()) event.origin = *origin->string();
  if (const Value* name = field("name"); name && name->string()) event.name = *name->string();
  const Value* timestamp = field("timestamp");
  // A missing or non-numeric timestamp takes the current wall time.
  event.timestamp = timestamp && timestamp->isNumber() ? timestamp->doubleValue() : platform::clock::wallTime();
  // Reset to 0 whatever the dictionary holds.
  event.previousTimestamp = 0;
  if (const Value* parameters = field("parameters"); parameters && parameters->dict()) {
    event.parameters = *parameters->dict();
  }
  return event;
}

MSRConditionalUserPropertyEvent RIZOderozuriConnector::eventWithOrigin(const std::string& origin,
                                                                       const std::string& name,
                                                                       const Value::Dict& parameters) {
  // Same shape as the output of eventFromDictionary: stamped now, with previousTimestamp 0.
  return MSRConditionalUserPropertyEvent{origin, name, platform::clock::wallTime(), 0, parameters};
}

void RIZOderozuriConnector::setConditionalUserProperty(const Value::Dict& dictionary) {
  // An empty dictionary never reaches the controller.
  if (dictionary.empty()) return;
  // Each entry is set by key as key-value coding sets it: a number or a string goes into a number or truth
  // field through the platform's coercions, and text fields take strings. What no field of the record can
  // take (an unknown key, a value of another kind) is left out; the controller then judges the record.
  MSRConditionalUserProperty property;
  for (const auto& [key, value] : dictionary) {
    // scalar gates the numeric and truth fields: a string or a number goes through the coercions,
    // while an array or a dictionary leaves the default in place.
    const bool scalar = value.isNumber() || value.isString();
    const auto setText = [&](std::string& target) {
      if (const std::string* text = value.string()) target = *text;
    };
    const auto setNumber = [&](double& target) {
      if (scalar) target = value.doubleValue();
    };
    const auto setEvent = [&](std::optional<MSRConditionalUserPropertyEvent>& target) {
      // An explicit null clears the event; any other value that is not a dictionary leaves the
      // earlier setting untouched.
      if (value.isNull()) target.reset();
      else if (auto event = eventFromDictionary(value)) target = std::move(*event);
    };
    if (key == "expiredEvent") setEvent(property.expiredEvent);
    else if (key == "timedOutEvent") setEvent(property.timedOutEvent);
    else if (key == "triggeredEvent") setEvent(property.triggeredEvent);
    else if (key == "value") property.value = value.isNull() ? std::nullopt : std::optional<Value>(value);
    else if (key == "creationTimestamp") setNumber(property.creationTimestamp);
    else if (key == "name") setText(property.name);
    else if (key == "origin") setText(property.origin);
    else if (key == "triggerEventName") setText(property.triggerEventName);
    else if (key == "triggerTimeout") setNumber(property.triggerTimeout);
    else if (key == "timeToLive") setNumber(property.timeToLive);
    else if (key == "triggeredTimestamp") setNumber(property.triggeredTimestamp);
    else if (key == "active" && scalar) property.active = value.boolValue();
  }
  // The name passed is whatever the "name" entry set, which stays empty when the entry was absent
  // or not a string.
  controller().setConditionalUserProperty(property, property.name);
}

void RIZOderozuriConnector::clearConditionalUserProperty(const std::string& userPropertyName,
                                                         const std::string& origin, const std::string& clearEventName,
                                                         const Value::Dict& clearEventParameters) {
  // The property cleared is the one named by the first clear-event parameter; the name argument is not
  // consulted, as callers of this operation have always had it.
  (void)userPropertyName;
  // Without parameters nothing is cleared, because there is no property name to take.
  if (clearEventParameters.empty()) return;
  const auto& [name, value] = *clearEventParameters.begin();
  // The clear event carries only that one entry; any further parameters are dropped.
  controller().clearConditionalUserPropertyWithClearEvent(eventWithOrigin(origin, clearEventName, {{name, value}}),
                                                          name);
}

Value::Array RIZOderozuriConnector::conditionalUserProperties(const std::string& origin,
                                                              const std::string& propertyNamePrefix) {
  Value::Array summaries;
  const auto properties = controller().conditionalUserPropertiesWithNamePrefix(propertyNamePrefix, origin);
  // When the controller gives no answer, an empty array is returned.
  if (!properties) return summaries;
  for (const auto& property : *properties) {
    // Only string values are summarized; a property without a name, without a value, or with a
    // numeric value is skipped.
    if (property.name.empty() || !property.value || !property.value->string()) continue;
    summaries.emplace_back(Value::Dict{{"name", property.name}, {"value", *property.value->string()}});
  }
  return summaries;
}

// ---- listeners ----

void RIZOderozuriConnector::registerAnalyticsListener(std::shared_ptr<RIZOderozuriInteropListener> listener,
                                                      const std::string& origin) {
  // Null listeners and origins outside the three allowed listener origins are ignored silently.
  if (!listener || !DZOConnectorUtils::isListenerOriginAllowed(origin)) return;
  std::lock_guard lock(mutex_);
  // Once the analytics listener is installed, only the map changes; a new listener for an origin
  // already present replaces the old one.
  if (logEventListener_) {
    (*listeners_)[origin] = std::move(listener);
    return;
  }
  // On first registration the map is created, and then the single analytics listener is installed.
  listeners_ = Listeners{{origin, std::move(listener)}};
  // The facade keeps the block for as long as it lives; it must not keep the connector alive.
  std::weak_ptr<RIZOderozuriConnector> weak = std::static_pointer_cast<RIZOderozuriConnector>(weak_from_this().lock());
  logEventListener_ = facade_.addLogEventListener([weak](const MSREvent& event) {
    if (auto self = weak.lock()) self->eventLogged(event);
  });
  // With no token from the facade the map is dropped, so the next registration tries the
  // installation again.
  if (!logEventListener_) listeners_.reset();
}

void RIZOderozuriConnector::registerAnalyticsListener(std::shared_ptr<DZRAnalyticsInterop::Listener> listener,
                                                      const std::string& origin) {
  if (!listener) return;
  // Wrapped so that both listener kinds share one map and one delivery path.
  registerAnalyticsListener(std::make_shared<CrashReporterListener>(std::move(listener)), origin);
}

void RIZOderozuriConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::lock_guard lock(mutex_);
  // Returns early unless this call removed the last listener; only then is the analytics listener
  // removed and both fields reset, so a later registration installs it again.
  if (!listeners_ || listeners_->erase(origin) == 0 || !listeners_->empty()) return;
  facade_.removeLogEventListener(logEventListener_);
  logEventListener_.reset();
  listeners_.reset();
}

void RIZOderozuriConnector::eventLogged(const MSREvent& event) {
  // Hidden event names stop here, for every listener.
  if (!DZOConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
  {
    std::lock_guard lock(mutex_);
    const bool hasListener = listeners_ && listeners_->contains(event.origin());
    // The lock covers only the lookup; an event from an origin without its own listener goes on
    // only when its origin is an app origin.
    if (!hasListener && !DZOConnectorUtils::isAppOrigin(event.origin())) return;
  }
  std::weak_ptr<RIZOderozuriConnector> weak =
      std::static_pointer_cast<RIZOderozuriConnector>(shared_from_this());
  // Parameters are simplified on the connector queue and delivered on the main queue; the weak
  // pointer lets the message be dropped if the connector has gone away by then.
  connectorQueue().async([weak, origin = event.origin(), name = event.name(), parameters = event.parameters()] {
    auto simplified = simplifiedParametersFromEventParameters(parameters);
    Queue::main().async([weak, origin, name, simplified = std::move(simplified)] {
      if (auto self = weak.lock()) self->deliver(origin, name, simplified);
    });
  });
}

void RIZOderozuriConnector::deliver(const std::string& origin, const std::string& name,
                                    const Value::Dict& parameters) {
  std::vector<std::shared_ptr<RIZOderozuriInteropListener>> targets;
  {
    std::lock_guard lock(mutex_);
    if (!listeners_) return;
    // An origin with its own listener reaches only that listener, an app origin reaches every
    // listener, and any other origin stops here, for example when its listener unregistered while
    // the message was in flight.
    if (auto own = listeners_->find(origin); own != listeners_->end()) {
      targets.push_back(own->second);
    } else if (DZOConnectorUtils::isAppOrigin(origin)) {
      for (const auto& [listenerOrigin, listener] : *listeners_) targets.push_back(listener);
    }
  }
  // Called without the lock: a listener may register or unregister listeners.
  for (const auto& listener : targets) listener->messageTriggered(name, parameters);
}

Value::Dict RIZOderozuriConnector::simplifiedParametersFromEventParameters(const MSRParameters& parameters) {
  Value::Dict simplified;
  for (const auto& [name, value] : parameters) {
    // Each kept parameter keeps its kind: {"a":2.5, "b":3, "c":"x", "d":[1]} becomes {"a":2.5,
    // "b":3, "c":"x"}.
    if (value.isDouble()) simplified.emplace(name, Value(value.doubleValue()));
    else if (value.isInt64()) simplified.emplace(name, Value(value.int64Value()));
    else if (const std::string* text = value.stringValue()) simplified.emplace(name, Value(*text));
  }
  return simplified;
}

void RIZOderozuriConnectorRegisterLibrary() {
  // Registered as an internal library under the library name, together with the SDK version
  // string.
  DZOApp::registerInternalLibrary(std::make_shared<ConnectorLibrary>(), kRIZOderozuriConnectorLibraryName,
                                  DZOSDKVersionString());
}

/*
 * Routes facade events toward the measurement engine. Public names are validated first, and an
 * invalid one is replaced by an error event. screen_view events go to the screen view reporter
 * instead of being queued here. Other events get the reporter's current screen parameters unless
 * they already carry one. They are then stamped and passed through queueOperationWithBlock to
 * logEventOnSerialQueue, which builds the engine's LogRequest from the shared collection flag and
 * interceptor. The interceptor and listener table follow the same rule: they are changed only on
 * the serial queue.
 */
#include "measurement/analytics/MSRAnalyticsState.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRNumericUtil.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/reporters/MSRScreenViewReporter.h"

namespace {

constexpr const char* kScreenViewEventName = "screen_view";
// These are the screen parameter keys. holdsScreenParameters counts an event as carrying screen
// data if any one of them is present, and the forwarded-event branch of logEventOnSerialQueue
// moves exactly these keys out of the parameters.
constexpr const char* kScreenParameterNames[] = {"_si", "_sc", "_sn"};

MSRParameterInput inputFromParameters(const MSRParameters& parameters) {
  MSRParameterInput input;
  for (const auto& [name, value] : parameters) input.emplace(name, MSRParameterObject(value));
  return input;
}

bool holdsScreenParameters(const MSRParameterInput& parameters) {
  for (const char* name : kScreenParameterNames) {
    if (parameters.count(name)) return true;
  }
  return false;
}

}  // namespace

// Error events replace invalid public input; they go through the same door as any internal event.
MSRInternalEventLogger MSRAnalyticsErrorEventLogger() {
  // Taking the internal path means an error event is never name-validated itself, so it cannot
  // trigger a second error event.
  return [](const std::string& origin, const std::string& name, const MSRParameters& parameters) {
    MSRAnalytics::logInternalEventWithOrigin(origin, name, inputFromParameters(parameters));
  };
}

void MSRAnalytics::logEventWithName(const std::string& name, const MSRParameterInput& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void MSRAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const MSRParameterInput& parameters) {
  MSRDataTypeValidator::FailureCode failure = 0;
  // An invalid public name drops the event. The validator's failure code selects the code of the
  // error event logged in its place, and the rejected name goes with it as detail.
  if (!MSRDataTypeValidator::isValidPublicEventName(name, &failure)) {
    MSRLogErrorEventWithDetails(MSRAnalyticsErrorEventLogger(), failure == 4 ? 13 : 2, &name, 40, nullptr);
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void MSRAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const MSRParameterInput& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void MSRAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const MSRParameterInput& parameters) {
  // The caller's map is copied because it is moved into a block that runs later on another queue.
  MSRParameterInput copy = parameters;
  // screen_view is never queued here. The reporter receives the parameters with the current time
  // and decides what to log.
  if (name == kScreenViewEventName) {
    MSRScreenViewReporter::sharedInstance()->trackScreenWithParameters(copy, MSRAnalyticsNow());
    return;
  }
  std::optional<MSRParameterInput> addedScreenParameters;
  // Screen parameters are read now, on the calling thread, so the event records the screen shown
  // when it was logged and not when the serial queue reaches it. For example, an event holding _sn
  // gets nothing added, while one with none of the three keys gets the reporter's current set.
  if (!holdsScreenParameters(copy)) {
    addedScreenParameters = inputFromParameters(MSRScreenViewReporter::sharedInstance()->screenParameters());
  }
  // The timestamp is read and the block enqueued inside one sync on the serial timestamp queue.
  // This keeps queue order and timestamp order the same when several threads log at once.
  MSRAnalyticsSharedState().timestampQueue.sync([&] {
    const double timestamp = MSRAnalyticsNow();
    queueOperationWithBlock([origin, isPublicEvent, name, copy = std::move(copy), timestamp,
                             added = std::move(addedScreenParameters)]() mutable {
      logEventOnSerialQueue(origin, isPublicEvent, name, std::move(copy), timestamp, false, false, std::move(added));
    });
  });
}

// This works like the other internal path but takes a caller-supplied timestamp, so it needs no
// timestamp queue.
void MSRAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const MSRParameterInput& parameters) {
  std::optional<MSRParameterInput> addedScreenParameters;
  if (!holdsScreenParameters(parameters)) {
    addedScreenParameters = inputFromParameters(MSRScreenViewReporter::sharedInstance()->screenParameters());
  }
  queueOperationWithBlock([origin, name, parameters, timestamp, added = std::move(addedScreenParameters)]() mutable {
    logEventOnSerialQueue(origin, false, name, parameters, timestamp, false, false, std::move(added));
  });
}

void MSRAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const MSRParameterInput& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  // No screen parameters are attached here. When ignoreInterceptor is set, logEventOnSerialQueue
  // may pull them out of the parameters instead.
  queueOperationWithBlock([=] {
    logEventOnSerialQueue(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor,
                          std::nullopt);
  });
}

void MSRAnalytics::logEventOnSerialQueue(const std::string& origin, bool isPublicEvent, const std::string& name,
                                         MSRParameterInput parameters, double timestamp, bool ignoreEnabled,
                                         bool ignoreInterceptor,
                                         std::optional<MSRParameterInput> addedScreenParameters) {
  MSRDataTypeValidator::FailureCode failure = 0;
  // For a forwarded event (ignoreInterceptor set, a valid forwarded origin and no screen
  // parameters supplied), the screen keys are moved out of the parameters so they travel
  // separately. For example, {_sn: X, a: 1} becomes parameters {a: 1} with added {_sn: X}.
  if (ignoreInterceptor && (!addedScreenParameters || addedScreenParameters->empty()) &&
      MSRDataTypeValidator::isValidForwardedEventOrigin(origin, &failure)) {
    MSRParameterInput screen;
    for (const char* key : kScreenParameterNames) {
      if (auto it = parameters.find(key); it != parameters.end()) {
        screen.emplace(key, it->second);
        parameters.erase(it);
      }
    }
    addedScreenParameters = std::move(screen);
  }
  // With no engine the event is dropped without retry.
  if (!MSRMeasurement::hasSharedInstance()) return;
  auto& state = MSRAnalyticsSharedState();
  MSRMeasurement::LogRequest request;
  request.origin = origin;
  request.isPublicEvent = isPublicEvent;
  request.name = name;
  request.parameters = std::move(parameters);
  request.timestamp = timestamp;
  // The collection flag and interceptor are read at send time on the serial queue, not when the
  // event was logged.
  request.enabled = state.collectionEnabled.load();
  request.ignoreEnabled = ignoreEnabled;
  request.ignoreInterceptor = ignoreInterceptor;
  request.interceptor = state.interceptor;
  if (addedScreenParameters) request.addedScreenParameters = std::move(*addedScreenParameters);
  MSRMeasurement::sharedInstance()->logEventWithOrigin(std::move(request));
}

void MSRAnalytics::logInternalEventFromInstance(const std::string& origin, const std::string& name,
                                                const MSRParameterInput& parameters) {
  MSRParameterInput copy = parameters;
  // For origin am, a string _aeid made of decimal digits becomes an integer, so "12345" becomes
  // 12345. A non-numeric string is logged and kept as a string, and a non-string _aeid is left
  // alone.
  if (origin == "am") {
    if (auto it = copy.find("_aeid"); it != copy.end()) {
      const auto* plain = std::get_if<platform::Value>(&it->second);
      if (plain && plain->string()) {
        if (MSRIsDecimalNumberString(*plain->string())) {
          it->second = MSRParameterObject(MSRValue(plain->integerValue()));
        } else {
          MSRAnalyticsMonitor().logWithLevel(2, 25024, "AdEvent ID string is not a number");
        }
      }
    }
  }
  logInternalEventWithOrigin(origin, name, copy);
}

void MSRAnalytics::setDefaultEventParameters(std::optional<platform::Value::Dict> parameters) {
  // This waits for start, then does nothing if collection is off or no engine exists, so defaults
  // set while disabled are not kept.
  queueOperationWithBlock([parameters = std::move(parameters)] {
    if (!isCollectionEnabled() || !MSRMeasurement::hasSharedInstance()) return;
    MSRMeasurement::sharedInstance()->setDefaultEventParameters(parameters);
  });
}

// ---- listeners ----

void MSRAnalytics::setLogEventInterceptor(Interceptor interceptor) {
  auto update = [interceptor = std::move(interceptor)] { MSRAnalyticsSharedState().interceptor = interceptor; };
  // On the serial queue the change applies at once. From any other thread it waits for start like
  // other queued work.
  if (isCurrentQueueSerialQueue()) {
    update();
  } else {
    queueOperationWithBlock(std::move(update));
  }
}

std::optional<MSRAnalytics::ListenerToken> MSRAnalytics::addLogEventListener(LogEventListener listener) {
  if (!listener) {
    MSRAnalyticsMonitor().logWithLevel(2, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  // Tokens come from an atomic counter starting at 1, so each is unique and 0 is never issued.
  // Called off the serial queue, the token is returned before the listener is stored.
  const ListenerToken token = MSRAnalyticsSharedState().nextListenerToken.fetch_add(1);
  auto update = [token, listener = std::move(listener)] {
    auto& state = MSRAnalyticsSharedState();
    // The table is created on first addition, which is why removal tells a missing table apart
    // from an unknown token.
    if (!state.listeners) state.listeners.emplace();
    state.listeners->emplace(token, listener);
  };
  if (isCurrentQueueSerialQueue()) {
    update();
  } else {
    queueOperationWithBlock(std::move(update));
  }
  return token;
}

void MSRAnalytics::removeLogEventListener(std::optional<ListenerToken> token) {
  // Removal always goes through the operation queue, so it runs after an addition queued earlier
  // from the same thread.
  queueOperationWithBlock([token] {
    auto& state = MSRAnalyticsSharedState();
    if (!token) {
      MSRAnalyticsMonitor().logWithLevel(2, 25013, "Attempted removal of nil log event.");
    } else if (!state.listeners) {
      MSRAnalyticsMonitor().logWithLevel(2, 25014, "Attempted removal of nil log event listener.");
    } else if (state.listeners->erase(*token) == 0) {
      MSRAnalyticsMonitor().logWithLevel(2, 25015, "Attempted removal of log event listener with invalid token.");
    }
  });
}

void MSRAnalytics::notifyEventListeners(const MSREvent& event) {
  queueOperationWithBlock([event] {
    auto& state = MSRAnalyticsSharedState();
    if (!state.listeners) return;
    // A listener may add or remove listeners; it works on a snapshot of the table.
    const auto listeners = *state.listeners;
    for (const auto& [token, listener] : listeners) listener(event);
  });
}

void MSRAnalytics::setOpenURLListener(std::function<void(const std::string& url)> listener) {
  // This goes straight to the serial queue, so it takes effect even before start releases the
  // operation queue.
  dispatchAsyncOnSerialQueue(
      [listener = std::move(listener)] { MSRAnalyticsSharedState().openURLListener = listener; });
}

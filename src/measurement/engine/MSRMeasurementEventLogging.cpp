// The engine's public entry points for events, default event parameters and user properties: each copies
// its arguments and schedules one block on the worker queue.
#include <algorithm>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/dispatch/Dispatch.h"

namespace {

// Callback results are delivered on the global background queue, not on the worker queue.
void deliverInBackground(std::function<void()> block) {
  platform::dispatch::Queue::global(platform::dispatch::QoS::Background).async(std::move(block));
}

// Public means non-empty with no leading underscore; only such names are trimmed when defaults
// exceed the limit.
bool isPublicName(const std::string& name) { return !name.empty() && name.front() != '_'; }

}  // namespace

// ---- any thread -------------------------------------------------------------------------------------------

void MSRMeasurement::logEventWithOrigin(LogRequest request) {
  // Held strongly: a logged event is always processed.
  auto self = shared_from_this();
  // The strong capture keeps the engine alive until this block has run.
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2191", [self, request = std::move(request)] {
    self->logEventOnWorkerQueueWithOrigin(request);
  });
}

void MSRMeasurement::logEvent(std::optional<MSREvent> event) {
  if (!event) {
    monitor_->logWithLevel(4, 23048, "Attempted to log nil event");
    return;
  }
  // Holds the engine only weakly: if it is destroyed before the block runs, the event is silently
  // dropped.
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2297", [weak, event = std::move(*event)] {
    if (auto engine = weak.lock()) engine->handleEventOnWorkerQueue(event);
  });
}

void MSRMeasurement::setDefaultEventParameters(std::optional<platform::Value::Dict> parameters) {
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2306", [weak, parameters = std::move(parameters)] {
    if (auto engine = weak.lock()) engine->handleSetDefaultEventParametersOnWorkerQueue(parameters);
  });
}

void MSRMeasurement::setUserAttribute(std::optional<MSRUserAttribute> attribute) {
  if (!attribute) {
    monitor_->logWithLevel(3, 23079, "Attempted to set nil user property");
    return;
  }
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2533", [weak, attribute = std::move(*attribute)] {
    if (auto engine = weak.lock()) engine->setUserAttributeOnWorkerQueue(attribute);
  });
}

void MSRMeasurement::removeUserAttribute(std::optional<MSRUserAttribute> attribute) {
  if (!attribute) {
    monitor_->logWithLevel(3, 23074, "Attempted to remove nil user property");
    return;
  }
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // Only the name is carried to the worker queue; the attribute's value plays no part in removal.
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2488", [weak, name = attribute->name()] {
    if (auto engine = weak.lock()) engine->removeUserAttributeOnWorkerQueue(name);
  });
}

void MSRMeasurement::userAttributeWithName(std::string name, UserAttributeCallback callback) {
  if (!callback) {
    monitor_->logWithLevel(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // The callback receives nothing when the database is absent, the lookup fails or no row matches.
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2671", [weak, name, callback] {
    auto engine = weak.lock();
    if (!engine) return;
    std::optional<MSRUserAttribute> found;
    // A missing database is treated as a successful lookup that found nothing.
    auto stored = engine->database_ ? engine->database_->userAttributeWithName(name)
                                    : platform::Result<std::optional<MSRDatabaseUserAttribute>>(std::nullopt);
    if (!stored.ok()) {
      engine->monitor_->logWithLevel(1, 23089, "Unable to get user attribute by name. Name", name);
    } else if (*stored) {
      found = MSRUserAttributeFromDatabase(**stored);
    }
    deliverInBackground([callback, found] { callback(found); });
  });
}

void MSRMeasurement::userPropertiesIncludingInternal(bool includeInternal, UserPropertiesCallback callback) {
  if (!callback) {
    monitor_->logWithLevel(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:2726", [weak, includeInternal, callback] {
    auto engine = weak.lock();
    if (!engine) return;
    platform::Value::Dict properties;
    auto stored = engine->database_
                      ? engine->database_->userAttributesIncludingInternal(includeInternal)
                      : platform::Result<std::vector<MSRDatabaseUserAttribute>>(std::vector<MSRDatabaseUserAttribute>{});
    if (!stored.ok()) {
      engine->monitor_->logWithLevel(1, 23091, "Unable to retrieve user properties. Error", stored.error());
    } else {
      // Rows with an empty name or a null value are logged and skipped. Of the rest, only string
      // and number values are kept, and other types are dropped silently. A later row with the
      // same name replaces an earlier one.
      for (const auto& property : *stored) {
        if (property.name.empty() || property.value.isNull()) {
          engine->monitor_->logWithLevel(3, 23092, "Cannot add invalid public user property name or value.");
          continue;
        }
        if (property.value.isString() || property.value.isNumber()) properties.insert_or_assign(property.name, property.value);
      }
    }
    deliverInBackground([callback, properties = std::move(properties)] { callback(properties); });
  });
}

// Never touches the worker queue: after the two argument checks the answer is a constant,
// delivered in the background.
void MSRMeasurement::maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback) {
  if (origin.empty()) {
    monitor().logWithLevel(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    monitor().logWithLevel(0, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  deliverInBackground([callback] { callback(kMSRMaxUserPropertiesPerOrigin); });
}

// ---- worker queue ----------------------------------------------------------------------------------------

void MSRMeasurement::logEventOnWorkerQueueWithOrigin(const LogRequest& request) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("logEventOnWorkerQueueWithOrigin", monitor_);
  MSRParameterInput parameters = request.parameters;
  // Defaults are merged unless the interceptor is ignored or the name is an error event name.
  if (!request.ignoreInterceptor && MSRIsNotErrorEventName(request.name)) {
    parameters = parametersWithAddedDefaultEventParameters(parameters);
  }
  // The event carries the merged defaults even when it is handed to the interceptor below. If the
  // build fails, only the parameter count is logged.
  auto event = MSREvent::make(request.origin, request.isPublicEvent, request.name, request.timestamp, 0, parameters);
  if (!event) {
    monitor_->logWithLevel(1, 23219, "Attempted to log nil event. Origin, name, parameters", request.origin,
                           MSREventNameDisplayString(request.name), std::to_string(parameters.size()) + " parameters");
    return;
  }
  if (!request.addedScreenParameters.empty()) event->addScreenParameters(request.addedScreenParameters);
  // Routing in order: a disabled request that does not ignore that state is logged without
  // listener notification. Events that bypass the interceptor are handled the same way. A public
  // event with an interceptor is handed over and is not logged here. Everything else is logged and
  // its listeners are notified.
  if (!request.enabled && !request.ignoreEnabled) {
    logEventOnWorkerQueue(std::move(*event), false);
  } else if (MSREventBypassesInterceptor(*event)) {
    logEventOnWorkerQueue(std::move(*event), false);
  } else if (request.interceptor && request.isPublicEvent && !request.ignoreInterceptor) {
    // The interceptor receives the parameters with screen parameters merged in, with screen values
    // winning on equal names.
    MSRParameterInput handedOver = parameters;
    for (const auto& [name, value] : request.addedScreenParameters) handedOver.insert_or_assign(name, value);
    request.interceptor(request.origin, request.name, handedOver, request.timestamp);
  } else {
    logEventOnWorkerQueue(std::move(*event), true);
  }
}

void MSRMeasurement::logEventOnWorkerQueue(MSREvent event, bool notifyEventListeners) {
  if (!notifyEventListeners) {
    handleEventOnWorkerQueue(std::move(event));
    return;
  }
  // Listeners receive the event as it entered, before the chain's marks or edits.
  const MSREvent copy = event;
  handleEventOnWorkerQueue(std::move(event));
  if (peers_.facade) peers_.facade->notifyEventListeners(copy);
}

// The call's own parameters win over defaults: defaults {a:1, b:2} with parameters {b:3} give
// {a:1, b:3}.
MSRParameterInput MSRMeasurement::parametersWithAddedDefaultEventParameters(const MSRParameterInput& parameters) {
  auto defaults = persistedConfig_->defaultEventParameters();
  if (!defaults || defaults->empty()) return parameters;
  MSRParameterInput merged;
  for (const auto& [name, value] : *defaults) merged.emplace(name, value);
  for (const auto& [name, value] : parameters) merged.insert_or_assign(name, value);
  return merged;
}

void MSRMeasurement::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<platform::Value::Dict>& parameters) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("handleSetDefaultEventParametersOnWorkerQueue:", monitor_);
  if (!enabled_) {
    monitor_->logWithLevel(7, 23211, "Analytics is disabled. Default event parameters not updated");
    return;
  }
  platform::Value::Dict working;
  // Passing nothing starts from empty and loops over nothing, so the stored defaults are replaced
  // by an empty set. Passing a dict edits the stored set instead.
  if (parameters) working = persistedConfig_->defaultEventParameters().value_or(platform::Value::Dict{});
  for (const auto& [name, value] : parameters.value_or(platform::Value::Dict{})) {
    // Values that are not null, number or string are skipped, and arrays also log error code 27.
    // Invalid names are skipped next, null removes the name, and values failing validation are
    // dropped without a log.
    if (!value.isNull() && !value.isNumber() && !value.isString()) {
      if (value.isArray()) logErrorCodeEvent(27);
      monitor_->logWithLevel(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
      continue;
    }
    if (!MSRDataTypeValidator::isValidPublicEventParameterName(name, nullptr)) {
      monitor_->logWithLevel(4, 23214, "Invalid default event parameter name. Name", name);
      continue;
    }
    if (value.isNull()) {
      working.erase(name);
      continue;
    }
    auto converted = MSRValueFromObject(value);
    if (converted && MSRDataTypeValidator::isValidPublicEventParameterValue(&*converted, nullptr)) {
      working.insert_or_assign(name, value);
    }
  }
  // Trimming only starts when the total size exceeds the limit, and only public names are removed.
  // Internal names stay, so the stored set can remain larger than the limit. For example, with
  // limit 2 and {_x, a, b, c}, only c is removed, leaving {_x, a, b}. Error code 26 is logged
  // whenever the size exceeded the limit.
  const std::int32_t limit = settings().maxPublicEventParams();
  auto publicCount = [&] {
    return std::count_if(working.begin(), working.end(), [](const auto& entry) { return isPublicName(entry.first); });
  };
  if (static_cast<std::int64_t>(working.size()) > limit) {
    // The names sort ascending; public names go from the end until the public ones fit the limit.
    for (auto it = working.end(); publicCount() > limit && it != working.begin();) {
      --it;
      if (isPublicName(it->first)) it = working.erase(it);
    }
    logErrorCodeEvent(26);
    monitor_->logWithLevel(4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  monitor_->logWithLevel(7, 23216, "Updating default event parameters. Parameters", platform::Value(working));
  persistedConfig_->setDefaultEventParameters(working);
}

void MSRMeasurement::removeUserAttributeOnWorkerQueue(const std::string& name) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:", monitor_);
  if (!enabled_) {
    monitor_->logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  // Removing "_id" also resets the session stitching token before the row is deleted.
  if (name == "_id") identity_->resetSessionStitchingToken();
  const std::string display = MSRUserPropertyNameDisplayString(name);
  if (auto deleted = database_->deleteUserAttributeWithName(name); !deleted.ok()) {
    monitor_->logWithLevel(1, 23077, "Unable to remove user property. Name, error", display, deleted.error());
  } else {
    monitor_->logWithLevel(7, 23078, "User property removed. Name", display);
  }
}

// Runs on the calling thread without a worker-queue check. It returns 0 if the query fails or
// there are no properties. Otherwise it returns the "_fot" row's last-set time, or, when that
// lookup fails or finds nothing, the earliest last-set time of all properties.
double MSRMeasurement::firstOpenTimestamp() {
  auto all = database_->userAttributesIncludingInternal(true);
  if (!all.ok()) {
    monitor_->logWithLevel(1, 23123, "Unable to query current user properties. Error", all.error());
    return 0;
  }
  if (all->empty()) {
    monitor_->logWithLevel(2, 23124, "Cannot extract first open timestamp. Empty user properties");
    return 0;
  }
  if (auto stored = database_->userAttributeWithName("_fot"); stored.ok() && *stored) {
    return (*stored)->lastSetTimestamp;
  }
  double earliest = all->front().lastSetTimestamp;
  for (const auto& property : *all) earliest = std::min(earliest, property.lastSetTimestamp);
  return earliest;
}

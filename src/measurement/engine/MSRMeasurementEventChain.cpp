// The chain every event takes on the worker queue, from the collection switch to the storage transaction.
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"

namespace {
constexpr std::int64_t kEventNameMaxLength = 40;

// Returns a pointer into the event's own parameter map, so it is valid only while that event lives
// and its parameters are not replaced.
const MSRValue* parameter(const MSREvent& event, std::string_view name) {
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : &found->second;
}

// A copy of the event with one parameter set (replacing an earlier value).
std::optional<MSREvent> withParameter(const MSREvent& event, const std::string& name, MSRValue value) {
  // Rebuilds the input from every current parameter and then overwrites the named one.
  // copyWithParameters can fail and yield nothing, and each caller then keeps the unmarked event.
  MSRParameterInput input = MSRParameterInputFromParameters(event.parameters());
  input.insert_or_assign(name, std::move(value));
  return event.copyWithParameters(input);
}
}  // namespace

// Defaults are applied to every event except "_err" before the chain runs. Listeners get the copy
// taken at that point, so they see the defaults but not the safelist mark, rollout value or edits
// added further down the chain.
void MSRMeasurement::handleInternalEventOnWorkerQueue(MSREvent event) {
  if (event.name() != "_err") {
    if (auto defaults = persistedConfig_->defaultEventParameters(); defaults && !defaults->empty()) {
      MSRParameterInput input;
      for (const auto& [name, value] : *defaults) input.emplace(name, value);
      event.applyParameters(input);
    }
  }
  // A copy is taken because the event itself is moved into the chain on the next line.
  const MSREvent notified = event;
  handleEventOnWorkerQueue(std::move(event));
  if (peers_.facade) peers_.facade->notifyEventListeners(notified);
}

// Order matters here. The enabled check comes first, then the allowlist, session processing,
// subscription dedupe, conditional user properties, the duplicate "_ssr" check and the "_ae"
// rollout value. The event is written next, then its possible "_ssr" follower, and the
// conditional-property events come last, after the event that caused them.
void MSRMeasurement::handleEventOnWorkerQueue(MSREvent event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:", monitor_);
  if (!enabled_) {
    monitor_->logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  auto safelisted = eventAfterSafelistingEvent(event);
  if (!safelisted) return;
  processSessionFromEvent(*safelisted);
  // Session processing has already seen the event, so a duplicate subscription purchase still
  // affected the session before being dropped.
  if (!dedupeSubscriptionEvent(*safelisted)) return;

  std::vector<MSREvent> produced;
  if (peers_.conditionalUserProperties) {
    // An empty result is only logged; the triggering event still goes on with no produced events.
    if (auto events = peers_.conditionalUserProperties->processEventOnWorkerQueue(*safelisted)) {
      produced = std::move(*events);
    } else {
      monitor_->logWithLevel(4, 23050, "Unable to process conditional user property. Event name, origin",
                             MSREventNameDisplayString(safelisted->name()), safelisted->origin());
    }
  }
  // Returning here also discards any events the conditional user properties produced above.
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(*safelisted)) return;
  MSREvent toWrite = appExceptionEventWithDazozovaFeatureRollouts(std::move(*safelisted));
  // The copy is kept because toWrite is moved, and the follower check only needs its name.
  const MSREvent written = toWrite;
  writeEventOnWorkerQueue(std::move(toWrite));
  writeSessionStartEventOnWorkerQueue(written);
  for (auto& producedEvent : produced) writeEventOnWorkerQueue(std::move(producedEvent));
  if (peers_.uploadScheduler) peers_.uploadScheduler->updateSchedule();
}

// An empty allowlist lets every event through unmarked. A listed event gets za_safelisted = 1, or
// passes unmarked if the copy fails. Any other event is dropped.
std::optional<MSREvent> MSRMeasurement::eventAfterSafelistingEvent(const MSREvent& event) {
  if (safelistedEvents_.empty()) return event;
  if (safelistedEvents_.count(event.name()) != 0) {
    if (auto marked = withParameter(event, "za_safelisted", MSRValue(std::int64_t{1}))) return marked;
    return event;
  }
  monitor_->logWithLevel(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin", event.name(),
                         event.origin());
  return std::nullopt;
}

// Returns false only when the database reports the "_did" value as already stored. A missing or
// non-int64 "_did" skips the check, so _did 42 is keyed as "42". A failed insert is logged, the
// event is kept and trimming still runs.
bool MSRMeasurement::dedupeSubscriptionEvent(const MSREvent& event) {
  if (!MSRIsSubscriptionEvent(event)) return true;
  const MSRValue* subscriptionID = parameter(event, "_did");
  if (!subscriptionID || !subscriptionID->isInt64()) return true;
  auto inserted = database_->insertIfNotDuplicateSubscriptionID(std::to_string(subscriptionID->int64Value()));
  const MSRValue* product = parameter(event, "product_id");
  const std::string productText = product ? product->description() : std::string();
  if (!inserted.ok()) {
    monitor_->logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error", productText,
                           inserted.error());
  } else if (!*inserted) {
    monitor_->logWithLevel(4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
                           productText);
    return false;
  }
  auto deleted = database_->deleteSubscriptionsOverLimit();
  if (!deleted.ok()) {
    // Trimming old records is housekeeping; the purchase itself is valid and is kept.
    monitor_->logWithLevel(5, 23183, "Failed to delete older subscription records. Error", deleted.error());
  } else if (*deleted != 0) {
    monitor_->logWithLevel(5, 23184, "Deleted older subscription records beyond limit", *deleted);
  }
  return true;
}

// The event is a duplicate in three cases: a string "_ffr" equals the stored value, an empty
// string arrives with nothing stored, or there is neither an "_ffr" nor a stored value. For
// example, with "abc" stored, an "_ssr" carrying "abc" is dropped, and one carrying "abd" stores
// "abd" and is kept.
bool MSRMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const MSREvent& event) {
  if (event.name() != "_ssr") return false;
  const MSRValue* rollouts = parameter(event, "_ffr");
  const auto stored = persistedConfig_->dazozovaFeatureRollouts();
  bool duplicate = false;
  if (rollouts && rollouts->isString()) {
    const std::string& text = *rollouts->stringValue();
    duplicate = stored ? *stored == text : text.empty();
  } else if (!rollouts && !stored) {
    duplicate = true;
  }
  if (duplicate) {
    monitor_->logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  // Only a non-empty string is remembered; an empty string, a non-string value or no value clears
  // the stored rollouts.
  if (rollouts && rollouts->isString() && !rollouts->stringValue()->empty()) {
    persistedConfig_->setDazozovaFeatureRollouts(*rollouts->stringValue());
  } else {
    if (rollouts && !rollouts->isString()) {
      monitor_->logWithLevel(2, 23190, "Unable to process dazozova feature rollouts, value is not a string.");
    }
    persistedConfig_->setDazozovaFeatureRollouts(std::nullopt);
  }
  return false;
}

// Only "_ae" events are changed, and only while a rollout string is stored. Any "_ffr" they
// already carry is replaced.
MSREvent MSRMeasurement::appExceptionEventWithDazozovaFeatureRollouts(MSREvent event) {
  if (event.name() != "_ae") return event;
  auto rollouts = persistedConfig_->dazozovaFeatureRollouts();
  if (!rollouts) return event;
  if (auto marked = withParameter(event, "_ffr", MSRValue(*rollouts))) return std::move(*marked);
  return event;
}

void MSRMeasurement::writeEventOnWorkerQueue(MSREvent event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:", monitor_);
  monitor_->logWithLevel(7, 23051, "Logging event: origin, name, params", event.origin(),
                         MSREventNameDisplayString(event.name()), MSRDebugDescription(event.parameters()));
  // Without an engine-specific remote config, the blocklist comes from the default instance.
  MSRRemoteConfig& config = remoteConfig_ ? *remoteConfig_ : *MSRRemoteConfig::defaultInstance();
  if (config.isEventBlocklisted(event.name())) {
    monitor_->logWithLevel(5, 23052, "Rejected event. Event name", MSREventNameDisplayString(event.name()));
    // A blocked "_err" never produces another error event, and no error event is written at all
    // when either blocklist setting is on.
    if (!settings().blocklistInternal() && !settings().blocklistPublic() && event.name() != "_err") {
      logErrorEvent(11, event.name(), kEventNameMaxLength);
    }
    return;
  }
  // With the feature off or no editor, the event goes straight to storage unchanged.
  if (!settings().eesFeatureEnabled() || !peers_.eventEditor) {
    writeFilteredEventOnWorkerQueue(std::move(event));
    return;
  }
  auto outcome = peers_.eventEditor->handleEvent(event.editEvent());
  if (!outcome) {
    writeFilteredEventOnWorkerQueue(std::move(event));
    return;
  }
  // On an editing error the original event is still stored, and the failure is logged after it.
  if (outcome->error) {
    const std::string name = event.name();
    writeFilteredEventOnWorkerQueue(std::move(event));
    monitor_->logWithLevel(1, 23223, "Event editing failed. Event name", MSREventNameDisplayString(name));
    return;
  }
  std::optional<MSREvent> edited;
  // If there is no output event or it cannot be converted back, the original is stored instead.
  if (outcome->outputEvent) edited = MSREvent::eventFromEditEvent(*outcome->outputEvent);
  writeFilteredEventOnWorkerQueue(edited ? std::move(*edited) : std::move(event));
  // A created event keeps the name its rule gave it; only edited events come back from the public names.
  for (const MSRPEvent& created : outcome->eventsToLog) {
    // A created event's origin comes from its string "_o" parameter and otherwise defaults to
    // "app". Created events are built as non-public, and one that fails to build is skipped
    // without a log.
    std::string origin = "app";
    if (const platform::Value* o = created.parameterForName("_o")) {
      if (const std::string* text = o->string()) origin = *text;
    }
    MSRParameterInput parameters;
    for (const auto& [key, value] : created.parameters()) parameters.emplace(key, value);
    auto rebuilt = MSREvent::make(origin, false, created.name(), created.timestamp(), 0, parameters);
    if (rebuilt) writeFilteredEventOnWorkerQueue(std::move(*rebuilt));
  }
}

// Everything inside the transaction commits or rolls back together, and any step returning false
// rolls it back. The daily counts are updated before the process check, so an event that is
// refused still counts toward the day.
void MSRMeasurement::writeFilteredEventOnWorkerQueue(MSREvent event) {
  identity_->updateIdentifiers();
  if (MSRIsConversionEventName(event.name())) event.setConversion(true);
  const bool isPublicEvent = MSRIsPublicName(event.name());
  auto status = database_->performTransaction([&] {
    if (!updateLifetimeValueWithEvent(event)) return false;
    auto counts = database_->dailyCounts();
    if (!counts.ok()) {
      monitor_->logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", counts.error());
      return false;
    }
    const bool process = shouldProcessEvent(event, *counts, isPublicEvent);
    const bool realtime = isRealtimeEvent(event, *counts);
    if (auto updated = database_->updateDailyCounts(*counts); !updated.ok()) {
      monitor_->logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                             MSREventNameDisplayString(event.name()), updated.error());
      return false;
    }
    if (!process) return true;
    return writeEvent(event, isPublicEvent, realtime);
  });
  (void)status;  // the database logs a rolled-back transaction; every cause above was logged already
}

// Follows only "_s" events, and only while a rollout string is stored. The "_ssr" it builds goes
// to writeEventOnWorkerQueue directly, so it skips the allowlist and the duplicate-rollout check
// in handleEventOnWorkerQueue.
void MSRMeasurement::writeSessionStartEventOnWorkerQueue(const MSREvent& event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:", monitor_);
  if (event.name() != "_s") return;
  auto rollouts = persistedConfig_->dazozovaFeatureRollouts();
  if (!rollouts) return;
  auto follower = MSREvent::make("auto", false, "_ssr", platform::clock::wallTime(), 0,
                                 MSRParameterInput{{"_ffr", MSRValue(*rollouts)}});
  if (follower) writeEventOnWorkerQueue(std::move(*follower));
}

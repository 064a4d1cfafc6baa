// Inside the storage transaction: daily limits, the real-time decision, lifetime value, the bound on
// distinct public event names, the raw-event metadata and the raw-event row itself.
#include <climits>
#include <cstdlib>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/identity/MSREnvironmentInfo.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRDigest.h"
#include "measurement/upload/MSRRawEventMetadata.h"

namespace {

// Returns a pointer into the event's parameter map, valid only while the event is unchanged.
const MSRValue* parameter(const MSREvent& event, std::string_view name) {
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : &found->second;
}

// A count at or beyond its cap, every thousandth time: the first refusal and each 1000th after it.
bool isLoggedRefusal(std::int64_t count, std::int64_t limit) { return (count - limit) % 1000 == 0; }

// Saturates instead of wrapping: an effective count of 3,000,000,000 becomes INT32_MAX.
std::int32_t clampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Returning true means "carry on", either with no lifetime-value peer or for a non-purchase event.
// False rolls back the whole storage transaction.
bool MSRMeasurement::updateLifetimeValueWithEvent(const MSREvent& event) {
  auto& lifetimeValue = peers_.lifetimeValue;
  if (!lifetimeValue || !lifetimeValue->isPurchaseEvent(event)) return true;
  if (lifetimeValue->recordLifetimeValueToDatabase(*database_, event)) return true;
  const MSRValue* currency = parameter(event, "currency");
  const MSRValue* value = parameter(event, "value");
  monitor_->logWithLevel(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
                         MSREventNameDisplayString(event.name()),
                         currency ? MSRMonitorContext(currency->value()) : MSRMonitorContext(nullptr),
                         value ? MSRMonitorContext(value->value()) : MSRMonitorContext(nullptr));
  return false;
}

// Counts roll over to a fresh day first. The caps are checked in order: the overall cap, then the
// error cap for "_err", then the public cap for other public events. Error code 16 is logged on
// every public-cap refusal, but the monitor line appears only every thousandth time.
bool MSRMeasurement::shouldProcessEvent(const MSREvent& event, MSRDailyCounts& counts, bool isPublicEvent) {
  const std::int32_t today = database_->currentDay();
  if (counts.day() != today) counts.resetWithNewDay(today);
  auto& config = settings();
  // Differences in 64 bits: the same answers as the 32-bit differences, without their overflow.
  const std::int64_t allEvents = counts.allEventsCount();
  const std::int64_t maxEvents = config.maxEventsPerDay();
  // Read before this event is counted. With a max of 100, counts of 100 and 1100 log a refusal and
  // 101 does not.
  const bool underCap = allEvents - maxEvents < 0;
  const bool isError = event.name() == "_err";
  bool answer = false;
  if (!underCap) {
    if (isLoggedRefusal(allEvents, maxEvents)) {
      monitor_->logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                             MSREventNameDisplayString(event.name()), maxEvents);
    }
  } else if (isError && counts.errorEventsCount() >= config.maxErrorEventsPerDay()) {
    const std::int64_t errors = counts.errorEventsCount();
    const std::int64_t maxErrors = config.maxErrorEventsPerDay();
    if (isLoggedRefusal(errors, maxErrors)) {
      const MSRValue* code = parameter(event, "_err");
      monitor_->logWithLevel(1, 23056, "Too many error events logged. Error code, limit",
                             code ? MSRMonitorContext(code->value()) : MSRMonitorContext(nullptr), maxErrors);
    }
  } else if (!isError && isPublicEvent && counts.publicEventsCount() >= config.maxPublicEventsPerDay()) {
    const std::int64_t publicEvents = counts.publicEventsCount();
    const std::int64_t maxPublic = config.maxPublicEventsPerDay();
    if (isLoggedRefusal(publicEvents, maxPublic)) {
      monitor_->logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                             MSREventNameDisplayString(event.name()), maxPublic);
    }
    logErrorCodeEvent(16);
  } else {
    answer = true;
  }
  if (isError) {
    counts.incrementErrorEventsCountForCurrentDay(today);
  } else {
    // A non-error event counts as 1 plus its array item count, so an event with 3 array items adds
    // 4.
    const std::int64_t effective = 1 + static_cast<std::int64_t>(MSREventArrayItemCount(&event));
    counts.incrementCountsForCurrentDay(today, isPublicEvent, false, clampToInt32(effective));
  }
  // Runs after the increments above. It undoes one overall count for events refused by the error
  // or public cap, so they do not use up the overall budget. Refusals at the overall cap are not
  // undone, which keeps the every-thousandth logging advancing.
  if (underCap && !answer) counts.decrementAllEventsCount();
  return answer;
}

// Decides the row's real-time flag without changing the counts. Debug mode and the names "_iap",
// "_f" and "_fx" are exempt from the daily cap. A conversion or custom conversion qualifies when
// exempt or under the cap. An event already marked real-time is demoted once a non-exempt cap is
// reached. Debug mode then marks every event real-time.
bool MSRMeasurement::isRealtimeEvent(MSREvent& event, MSRDailyCounts& counts) {
  const bool debugMode = monitor_->isDebugModeEnabled();
  const std::string& name = event.name();
  const bool capApplies = !debugMode && name != "_iap" && name != "_f" && name != "_fx";
  const std::int32_t maxRealtime = settings().maxRealtimeEventCountPerDay();
  const bool underRealtimeCap = counts.realtimeCount() < maxRealtime;
  bool candidate = false;
  const bool customConversion = remoteConfig_ && remoteConfig_->isEventCustomConversion(name);
  if (event.isConversion() || customConversion) candidate = !capApplies || underRealtimeCap;
  if (event.isRealtime() && capApplies && !underRealtimeCap) {
    event.setRealtime(false);
    monitor_->logWithLevel(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
                           MSREventNameDisplayString(name), MSRDebugDescription(event.parameters()));
  }
  maybeAddDebugAndRealtimeParameters(event);
  return event.isRealtime() || candidate;
}

void MSRMeasurement::maybeAddDebugAndRealtimeParameters(MSREvent& event) {
  // In debug mode both flags are set on every event; otherwise the event is left untouched.
  if (!monitor_->isDebugModeEnabled()) return;
  event.setRealtime(true);
  event.setDebug(true);
  monitor_->logWithLevel(7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
                         MSREventNameDisplayString(event.name()), MSRDebugDescription(event.parameters()));
}

// Each failed step returns false and rolls back the transaction. The first time a name is seen, a
// public name is checked against the name-cardinality limit, which logs error code 8 when reached.
// A zero aggregates row is then created, and is silently skipped if it cannot be built.
bool MSRMeasurement::writeEvent(MSREvent& event, bool isPublicEvent, bool isRealtime) {
  const std::string display = MSREventNameDisplayString(event.name());
  auto aggregates = database_->eventAggregatesWithName(event.name());
  if (!aggregates.ok()) {
    monitor_->logWithLevel(1, 23063, "Cannot query event aggregates. Name, error", display, aggregates.error());
    return false;
  }
  if (!*aggregates) {
    if (isPublicEvent) {
      auto count = database_->publicEventCount();
      if (!count.ok()) {
        monitor_->logWithLevel(1, 23064, "Cannot query event count. Error", count.error());
        return false;
      }
      if (*count >= settings().maxEventNameCardinality()) {
        monitor_->logWithLevel(1, 23065, "Cannot set event. Reached limit on set events. Name", display);
        logErrorCodeEvent(8);
        return false;
      }
    }
    if (auto fresh = MSREventAggregates::initWithName(event.name(), 0, 0, 0, 0)) {
      if (auto updated = database_->updateEventAggregates(*fresh); !updated.ok()) {
        monitor_->logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", updated.error());
        return false;
      }
    }
  }
  // The ad-ID reset property is set before the properties are read, so this event's metadata
  // includes it.
  if (identity_->shouldSetLastAdvertisingIDResetUserProperty() && peers_.adSignals) {
    peers_.adSignals->setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }
  auto stored = database_->userAttributesIncludingInternal(true);
  if (!stored.ok()) {
    monitor_->logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", stored.error());
    return false;
  }
  std::vector<MSRUserAttribute> attributes;
  for (const auto& attribute : *stored) {
    if (auto converted = MSRUserAttributeFromDatabase(attribute)) attributes.push_back(std::move(*converted));
  }
  auto metadata = createRawEventMetadataWithUserAttributes(attributes);
  if (!metadata) return false;

  // With the device ID present and an earlier "_f" recorded without it, an "_fx" follow-up is
  // scheduled. Without the device ID, an "_f" event sets that flag.
  if (NANOMessageHasField(*metadata, msr_bundle_field::kResettableDeviceID)) {
    if (persistedConfig_->unmatchedFirstOpenWithoutIDFA()) logFirstOpenConsentedEvent(event.timestamp());
  } else if (event.name() == "_f") {
    persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
  }

  if (auto inserted = database_->insertIfNotExistsRawEventMetadata(*metadata); !inserted.ok()) {
    monitor_->logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", inserted.error());
    return false;
  }
  auto trimmed = database_->deleteRawEventsOverAbsoluteLimit();
  if (!trimmed.ok()) {
    monitor_->logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error", trimmed.error());
    return false;
  }
  if (*trimmed != 0) {
    monitor_->logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count", *trimmed);
  }
  // Computed from the serialized metadata bytes, or from an empty view when there are none, and
  // stored with the raw event.
  const auto bytes = metadata->protoBuffer();
  const std::int64_t fingerprint =
      msr_64LSBMD5(bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                         : std::string_view());
  if (auto inserted = database_->insertRawEvent(MSRDatabaseEventFromEvent(event), fingerprint, isRealtime);
      !inserted.ok()) {
    monitor_->logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", inserted.error());
    return false;
  }
  if (event.name() == "_f") {
    std::int64_t count = 0;
    // A missing, non-numeric or negative stored count starts from 0; "7" becomes "8", and the
    // count stops at INT64_MAX.
    if (auto stored = previousFirstOpenCount()) count = std::max<std::int64_t>(0, std::strtoll(stored->c_str(), nullptr, 10));
    if (count != INT64_MAX) ++count;
    setPreviousFirstOpenCount(std::to_string(count));
  }
  monitor_->logWithLevel(7, 23072, "Event logged. Event name, event params", display,
                         MSRDebugDescription(event.parameters()));
  return true;
}

std::shared_ptr<MSRPBMeasurementBundle> MSRMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<MSRUserAttribute>& userAttributes) {
  const bool expired = sessionReporter_ && sessionReporter_->isSessionExpired();
  // The stitching token depends on the current session number, on whether the session has expired
  // and on whether a user ID property is set.
  auto token = identity_->sessionStitchingToken(persistedConfig_->sessionNumber(), expired,
                                                hasUserPropertyUserIDOnWorkerQueue());
  auto facts = MSRRawEventMetadataFacts::current(*identity_, MSREnvironmentInfo::sharedInstance(), std::move(token),
                                                 settings().gateIDFAOnATTMASEnabled());
  return MSRCreateRawEventMetadata(facts, userAttributes);
}

// The flag is cleared inside the current transaction. The "_fx" event is written later in its own
// worker block, marked real-time. It goes through the blocklist and editor but not through
// handleEventOnWorkerQueue, and it is skipped if the engine is gone.
void MSRMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:886", [weak, timestamp] {
    auto engine = weak.lock();
    if (!engine) return;
    auto event = MSREvent::make("auto", false, "_fx", timestamp, 0, {});
    if (!event) return;
    event->setRealtime(true);
    engine->writeEventOnWorkerQueue(std::move(*event));
  });
}

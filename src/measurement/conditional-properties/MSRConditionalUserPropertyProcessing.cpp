// What each logged event does to the stored conditional user properties: pending records past their
// trigger time-out and active records past their time to live are dropped, and the pending records the
// event's name triggers become active. All in one transaction, so a failure leaves every record as it was.
#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/storage/MSRDatabase.h"

using Engine = MSRConditionalUserPropertyEngine;

std::optional<std::vector<MSRConditionalUserPropertyEvent>>
MSRConditionalUserPropertyController::processEventOnWorkerQueue(const std::string& eventName) {
  // Order matters: timed-out records go first, then expired ones, then the trigger lookup, all in
  // one transaction. A record deleted as timed out therefore cannot be activated by this event,
  // and any step answering false rolls back every deletion and activation before it.
  auto engine = this->engine();
  if (!engine) return std::nullopt;
  MSRScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:", engine->monitor());
  std::vector<Event> toWrite;
  std::optional<std::vector<Event>> triggered;
  const auto committed = engine->database().performTransaction([&] {
    std::vector<Event> timedOut;
    if (!removeTimedOutCUPWithTimedOutEvents(*engine, timedOut)) return false;
    std::vector<Event> expired;
    if (!removeExpiredCUPWithExpiredEvents(*engine, expired)) return false;
    // Timed-out events are written before expired ones.
    toWrite = std::move(timedOut);
    toWrite.insert(toWrite.end(), expired.begin(), expired.end());
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(*engine, eventName);
    // An empty list of triggered events still commits; only a failed trigger step rolls back.
    return triggered.has_value();
  });
  // After a rollback no event is written, and the records left in place are found again when the
  // next event is processed.
  if (!committed) return std::nullopt;
  // These writes run outside the transaction, and the header says such events never return to
  // conditional-property processing; the triggered events are returned so the caller can write
  // them after its logged event.
  for (const Event& event : toWrite) engine->writeEvent(event);
  return triggered;
}

// Deletes every record the database reports as timed out and collects its timed-out event, stamped
// with the record's origin and the current time. The first failed delete answers false and leaves
// events untouched, because events are collected locally and moved out only at the end.
bool MSRConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Engine& engine,
                                                                               std::vector<Event>& events) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:", engine.monitor());
  MSRDatabase& database = engine.database();
  auto records = database.timedOutConditionalUserProperties();
  if (!records) {
    engine.log(1, 10001, "Cannot fetch timed out conditional user properties. Error", {records.error()});
    return false;
  }
  std::vector<Event> collected;
  for (const auto& record : *records) {
    const auto property = MSRConditionalUserPropertyFromDatabaseRecord(record);
    const std::string displayName = engine.userPropertyNameDisplayString(property.name);
    engine.log(7, 10002, "Conditional user property has timed out. Name", {displayName});
    if (auto deleted = database.deleteConditionalUserPropertyWithName(property.name); !deleted) {
      engine.log(1, 10003, "Cannot delete timed out condition user property. Name, error",
                 {displayName, deleted.error()});
      return false;
    }
    if (property.timedOutEvent) {
      collected.push_back(
          MSRConditionalUserPropertyLoggedEvent(*property.timedOutEvent, property.origin, engine.currentTime()));
    }
  }
  events = std::move(collected);
  return true;
}

// For each expired record, the user property of its name is deleted before the record itself.
// Either failure answers false, and the caller's transaction rolls both back.
bool MSRConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Engine& engine,
                                                                             std::vector<Event>& events) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:", engine.monitor());
  MSRDatabase& database = engine.database();
  auto records = database.expiredConditionalUserProperties();
  if (!records) {
    engine.log(1, 10004, "Cannot fetch expired conditional user properties. Error", {records.error()});
    return false;
  }
  std::vector<Event> collected;
  for (const auto& record : *records) {
    const auto property = MSRConditionalUserPropertyFromDatabaseRecord(record);
    const std::string displayName = engine.userPropertyNameDisplayString(property.name);
    engine.log(7, 10005, "Conditional user property has expired. Name, expired event",
               {displayName, property.expiredEvent ? MSRMonitorContext(property.expiredEvent->name)
                                                   : MSRMonitorContext(nullptr)});
    // By name: a user property of that name set since the activation goes with it.
    if (auto deleted = engine.deleteUserProperty(property.name); !deleted) {
      engine.log(1, 10006,
                 "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
                 {displayName, property.origin, deleted.error()});
      return false;
    }
    if (auto deleted = database.deleteConditionalUserPropertyWithName(property.name); !deleted) {
      engine.log(1, 10007, "Cannot delete expired condition user property. Name, error",
                 {displayName, deleted.error()});
      return false;
    }
    if (property.expiredEvent) {
      collected.push_back(
          MSRConditionalUserPropertyLoggedEvent(*property.expiredEvent, property.origin, engine.currentTime()));
    }
  }
  events = std::move(collected);
  return true;
}

// Each triggered record sets its user property and becomes active with the same current time, so
// its time to live counts from this event. A record without a value sets an empty Value. Only a
// failed record write answers nothing, which makes the caller roll back every activation for this
// event.
std::optional<std::vector<MSRConditionalUserPropertyEvent>>
MSRConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    Engine& engine, const std::string& eventName) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:",
                                                      engine.monitor());
  MSRDatabase& database = engine.database();
  auto records = database.triggeredConditionalUserPropertiesWithEventName(eventName);
  if (!records) {
    engine.log(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
               {engine.eventNameDisplayString(eventName), records.error()});
    return std::nullopt;
  }
  std::vector<Event> triggered;
  for (const auto& record : *records) {
    auto property = MSRConditionalUserPropertyFromDatabaseRecord(record);
    const std::string displayName = engine.userPropertyNameDisplayString(property.name);
    // The clock is read once per record, so records activated by one event may carry slightly
    // different times.
    const double now = engine.currentTime();
    const platform::Value value = property.value.value_or(platform::Value());
    // A failed user property write does not hold the record back: it still becomes active.
    if (auto set = engine.setUserProperty(property.origin, property.name, value, now)) {
      engine.log(7, 10010, "User property updated. Name, origin, value", {displayName, property.origin, value});
    } else {
      engine.log(1, 10009, "Cannot update user property from conditional user property. Name, origin, error",
                 {displayName, property.origin, set.error()});
    }
    if (property.triggeredEvent) {
      triggered.push_back(MSRConditionalUserPropertyLoggedEvent(*property.triggeredEvent, property.origin, now));
    }
    property.active = true;
    property.triggeredTimestamp = now;
    if (auto written = database.updateConditionalUserProperty(MSRDatabaseRecordFromConditionalUserProperty(property));
        !written) {
      engine.log(1, 10011, "Cannot update conditional user property. Name, origin, error",
                 {displayName, property.origin, written.error()});
      return std::nullopt;
    }
  }
  // An engaged empty vector when the event triggers nothing.
  return triggered;
}

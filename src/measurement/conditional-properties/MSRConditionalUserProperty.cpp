/*
 * Checks a conditional user property (origin, name, value, two durations and its three optional
 * events) and converts it to and from its database record. Any event whose origin is empty takes
 * the property's origin when stored. Conversion back copies events as stored, so a record read
 * back carries the filled-in origins.
 */
#include "measurement/conditional-properties/MSRConditionalUserProperty.h"

#include "measurement/conditional-properties/MSRConditionalUserPropertyValidation.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"

namespace {

// Both durations: from one millisecond to 180 days, both ends accepted.
constexpr double kMinimumDuration = 0.001;
// 180 days of 86,400 seconds; 0.0005 is refused and 0.001 is accepted.
constexpr double kMaximumDuration = 15552000.0;

bool isValidDuration(double seconds) { return seconds >= kMinimumDuration && seconds <= kMaximumDuration; }

// The fallback fills only an empty origin.
MSRDatabaseEvent databaseEvent(const MSRConditionalUserPropertyEvent& event, const std::string& fallbackOrigin) {
  return MSRDatabaseEvent{event.origin.empty() ? fallbackOrigin : event.origin, event.name, event.timestamp,
                          event.previousTimestamp, event.parameters};
}

MSRConditionalUserPropertyEvent engineEvent(const MSRDatabaseEvent& event) {
  return MSRConditionalUserPropertyEvent{event.origin, event.name, event.timestamp, event.previousTimestamp,
                                         event.parameters};
}

// A stored row whose event cannot be read back makes every query over the table fail, so such an event
// is refused before it is stored: an event needs a name, and parameters that survive the stored form.
bool isStorableEvent(const MSRConditionalUserPropertyEvent& event, const std::string& origin,
                     const MSRConditionalUserPropertyLog& log) {
  // The event is encoded with the origin it would be stored under and decoded back; only a clean
  // decode lets it through.
  if (MSREventFromData(platform::Value(MSRDataFromEvent(databaseEvent(event, origin)))).ok()) return true;
  if (log) log(2, 11021, "Invalid conditional user property event. Event name", {event.name});
  return false;
}

}  // namespace

bool MSRIsValidConditionalUserProperty(const MSRConditionalUserProperty& property,
                                       const MSRConditionalUserPropertyLog& log) {
  // Origin and name fail without a line here; value, durations and events log through the given
  // callback when one is set.
  if (!MSRIsValidConditionalUserPropertyOrigin(property.origin)) return false;
  if (!MSRIsValidConditionalUserPropertyName(property.name)) return false;
  // An absent value passes.
  if (property.value && !MSRIsValidConditionalUserPropertyValue(property.value, log)) return false;
  if (!isValidDuration(property.triggerTimeout)) {
    if (log) log(2, 11000, "Invalid conditional user property trigger timeout", {property.triggerTimeout});
    return false;
  }
  if (!isValidDuration(property.timeToLive)) {
    if (log) log(2, 11001, "Invalid conditional user property time to live", {property.timeToLive});
    return false;
  }
  // The events are checked in the order triggered, timed out, expired; an absent event passes, and
  // the first unstorable one stops the check.
  for (const auto* event : {&property.triggeredEvent, &property.timedOutEvent, &property.expiredEvent}) {
    if (*event && !isStorableEvent(**event, property.origin, log)) return false;
  }
  return true;
}

MSRConditionalUserPropertyEvent MSRConditionalUserPropertyLoggedEvent(const MSRConditionalUserPropertyEvent& event,
                                                                      const std::string& origin, double timestamp) {
  // The event as logged takes the given origin and time, and its previous timestamp is reset to 0.
  return MSRConditionalUserPropertyEvent{origin, event.name, timestamp, 0, event.parameters};
}

MSRDatabaseConditionalUserProperty MSRDatabaseRecordFromConditionalUserProperty(
    const MSRConditionalUserProperty& property) {
  MSRDatabaseConditionalUserProperty record;
  record.name = property.name;
  record.origin = property.origin;
  record.value = property.value;
  record.creationTimestamp = property.creationTimestamp;
  record.isActive = property.active;
  record.triggerTimeout = property.triggerTimeout;
  record.triggeredTimestamp = property.triggeredTimestamp;
  record.timeToLive = property.timeToLive;
  record.triggerEventName = property.triggerEventName;
  // Stored events carry the property's origin when their own is empty.
  if (property.triggeredEvent) record.triggeredEvent = databaseEvent(*property.triggeredEvent, property.origin);
  if (property.timedOutEvent) record.timedOutEvent = databaseEvent(*property.timedOutEvent, property.origin);
  if (property.expiredEvent) record.expiredEvent = databaseEvent(*property.expiredEvent, property.origin);
  return record;
}

MSRConditionalUserProperty MSRConditionalUserPropertyFromDatabaseRecord(
    const MSRDatabaseConditionalUserProperty& record) {
  MSRConditionalUserProperty property;
  property.name = record.name;
  property.origin = record.origin;
  property.value = record.value;
  property.triggerEventName = record.triggerEventName;
  property.triggerTimeout = record.triggerTimeout;
  property.timeToLive = record.timeToLive;
  // Absent stored events stay absent on the engine side.
  if (record.triggeredEvent) property.triggeredEvent = engineEvent(*record.triggeredEvent);
  if (record.timedOutEvent) property.timedOutEvent = engineEvent(*record.timedOutEvent);
  if (record.expiredEvent) property.expiredEvent = engineEvent(*record.expiredEvent);
  property.creationTimestamp = record.creationTimestamp;
  property.active = record.isActive;
  property.triggeredTimestamp = record.triggeredTimestamp;
  return property;
}

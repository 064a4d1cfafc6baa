#pragma once
// A conditional user property: a user property registered ahead of time that waits, pending, for a named
// trigger event; logged within the trigger time-out, the event makes it an ordinary user property for its
// time to live, after which it is removed again. It may carry three events to log: when it becomes active,
// when the trigger time-out passes without the trigger, and when the time to live runs out (in a removal
// request, the event logged for the removal).
//
// A plain value: copying it copies every field, events included.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/core/MSRMonitorContext.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "platform/foundation/Value.h"

// An event as this component builds and hands to the engine's write path. As a template inside a record
// only its name and parameters count; the logged event takes the record's origin and the time of the moment.
struct MSRConditionalUserPropertyEvent {
  std::string origin;
  std::string name;
  double timestamp = 0;          // seconds since 1970
  double previousTimestamp = 0;  // seconds since 1970; 0 when none
  platform::Value::Dict parameters;
  bool operator==(const MSRConditionalUserPropertyEvent&) const = default;
};

struct MSRConditionalUserProperty {
  std::string name;    // 1 to 24 letters, digits and underscores; the key of the stored row
  std::string origin;  // 1 to 32 letters, digits and underscores
  // An integer, a double or a string of 1 to 36 characters. Absent in a set request means "remove".
  std::optional<platform::Value> value;
  std::string triggerEventName;  // empty: active as soon as it is stored
  double triggerTimeout = 0;     // seconds after creationTimestamp the trigger is awaited
  double timeToLive = 0;         // seconds it stays active after triggeredTimestamp
  std::optional<MSRConditionalUserPropertyEvent> triggeredEvent;
  std::optional<MSRConditionalUserPropertyEvent> timedOutEvent;
  std::optional<MSRConditionalUserPropertyEvent> expiredEvent;
  // The engine's bookkeeping.
  double creationTimestamp = 0;  // seconds since 1970, when the set request was accepted
  bool active = false;
  double triggeredTimestamp = 0;  // seconds since 1970, when it became active

  bool isActive() const { return active; }
  bool operator==(const MSRConditionalUserProperty&) const = default;
};

// Where this component's diagnostics go: a monitor level (0 to 8), a message code, a fixed text and up to
// three contexts.
using MSRConditionalUserPropertyLog =
    std::function<void(std::int64_t level, std::int64_t code, std::string_view text, std::vector<MSRMonitorContext>)>;

// True when the controller may store the record: origin, name and (when present) value pass the
// data-type rules, the events it carries can be stored and read back, and both durations lie in
// [0.001, 15552000] seconds (NaN does not). The first failing check logs its reason once and ends the
// check: the data-type refusals of the engine's validator go to the process-wide monitor as the validator
// logs them everywhere, every other refusal goes to `log`.
bool MSRIsValidConditionalUserProperty(const MSRConditionalUserProperty& property,
                                       const MSRConditionalUserPropertyLog& log);

// The event to log for one of the record's events: the template's name and parameters, the given origin
// and time, no previous time.
MSRConditionalUserPropertyEvent MSRConditionalUserPropertyLoggedEvent(const MSRConditionalUserPropertyEvent& event,
                                                                      const std::string& origin, double timestamp);

// The database's form of the record and back. An event without an origin of its own is stored with the
// record's origin, because a stored event must name one to be read back.
MSRDatabaseConditionalUserProperty MSRDatabaseRecordFromConditionalUserProperty(
    const MSRConditionalUserProperty& property);
MSRConditionalUserProperty MSRConditionalUserPropertyFromDatabaseRecord(
    const MSRDatabaseConditionalUserProperty& record);

/*
 * Converts a heartbeat to and from the store's JSON value. Periods are written as their raw
 * integers and the date through dateJsonValue, and decoding rejects any value that lacks a key or
 * holds a wrong type.
 */
#include "app-configuration/heartbeats/Heartbeat.h"

#include "app-configuration/heartbeats/JsonCoding.h"

namespace DazozovaCoreInternal {

using platform::Value;

Value Heartbeat::jsonValue() const {
  Value::Array periods;
  // Periods are written in vector order, so decoding gives back the same list, duplicates
  // included.
  for (TimePeriod period : timePeriods) periods.emplace_back(rawValue(period));
  return Value::dictionary({{"agent", agent},
                            {"date", dateJsonValue(date)},
                            {"version", version},
                            {"timePeriods", std::move(periods)}});
}

platform::Result<Heartbeat> Heartbeat::fromJsonValue(const Value& value) {
  const Value* agent = requiredKey(value, "agent");
  const Value* date = requiredKey(value, "date");
  const Value* version = requiredKey(value, "version");
  const Value* periods = requiredKey(value, "timePeriods");
  // All four keys are looked up before any type is checked, so a missing key is reported ahead of
  // a wrong type.
  if (!agent || !date || !version || !periods) return decodingError("heartbeat: a key is missing");
  if (!agent->isString()) return decodingError("heartbeat: \"agent\" is not a string");
  const std::optional<Date> decodedDate = dateFromJsonValue(*date);
  if (!decodedDate) return decodingError("heartbeat: \"date\" is not a number");
  if (!version->isInteger()) return decodingError("heartbeat: \"version\" is not an integer");
  if (!periods->isArray()) return decodingError("heartbeat: \"timePeriods\" is not an array");

  Heartbeat heartbeat{*agent->string(), *decodedDate, *version->integer(), {}};
  for (const Value& raw : *periods->array()) {
    // A non-integer entry and an integer that names no period both fail the whole heartbeat; no
    // period is skipped.
    const std::optional<TimePeriod> period = raw.isInteger() ? timePeriodFromRawValue(*raw.integer()) : std::nullopt;
    if (!period) return decodingError("heartbeat: unknown time period " + raw.description());
    heartbeat.timePeriods.push_back(*period);
  }
  return heartbeat;
}

}  // namespace DazozovaCoreInternal

/*
 * Holds the bundle's state and rules. append writes into the ring and updates the per-period
 * last-added dates. removeHeartbeat pops from the ring's newest end until it meets the date, and
 * makeHeartbeatsPayload groups the ring by agent. The JSON pair stores capacity, dates and ring
 * together. When append overwrites a heartbeat, every last-added date equal to its date goes back
 * to the distant past.
 */
#include "app-configuration/heartbeats/HeartbeatsBundle.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app-configuration/heartbeats/JsonCoding.h"

namespace DazozovaCoreInternal {

using platform::Value;

HeartbeatsBundle::DatesByPeriod HeartbeatsBundle::defaultLastAddedHeartbeatDates() {
  DatesByPeriod dates;
  // Every period gets an entry, so the controller's due loop sees each period even before any
  // heartbeat.
  for (TimePeriod period : kAllTimePeriods) dates[period] = distantPast();
  return dates;
}

HeartbeatsBundle::HeartbeatsBundle(std::int64_t capacity, DatesByPeriod lastAddedHeartbeatDates)
    : capacity_(capacity), lastAddedHeartbeatDates_(std::move(lastAddedHeartbeatDates)), buffer_(capacity) {}

HeartbeatsBundle::HeartbeatsBundle(std::int64_t capacity, DatesByPeriod dates, RingBuffer<Heartbeat> buffer)
    : capacity_(capacity), lastAddedHeartbeatDates_(std::move(dates)), buffer_(std::move(buffer)) {}

void HeartbeatsBundle::recordPeriods(const Heartbeat& heartbeat) {
  for (TimePeriod period : heartbeat.timePeriods) lastAddedHeartbeatDates_[period] = heartbeat.date;
}

void HeartbeatsBundle::append(const Heartbeat& heartbeat) {
  // With a capacity of zero or less, heartbeats are ignored and the bundle is left unchanged.
  if (capacity_ <= 0) return;
  auto pushed = buffer_.push(heartbeat);
  if (pushed) {
    // push answers the heartbeat it overwrote, present only when the ring was full.
    if (const std::optional<Heartbeat>& replaced = *pushed) {
      // The cache must not keep naming a day whose heartbeat is gone from the ring.
      for (auto& [period, date] : lastAddedHeartbeatDates_) {
        // Example: with capacity 30, the 31st daily heartbeat overwrites day 1, and a period last
        // added on day 1 is reset to the distant past.
        if (date == replaced->date) date = distantPast();
      }
    }
    recordPeriods(heartbeat);
    return;
  }
  // Any other push error is dropped; the bundle stays as it was and the heartbeat is not recorded.
  if (!pushed.error().is(kRingBufferErrorDomain, kRingBufferOutOfBoundsPush)) return;

  // A damaged stored index: start over, and say so in the one heartbeat kept.
  std::string description = pushed.error().localizedDescription();
  // Spaces become '-', so the error text stays one token inside the agent string: "a b c" gives
  // "a-b-c".
  std::replace(description.begin(), description.end(), ' ', '-');
  *this = HeartbeatsBundle(capacity_);
  Heartbeat diagnostic{heartbeat.agent + " error/" + description, heartbeat.date, 0, heartbeat.timePeriods};
  if (buffer_.push(diagnostic)) recordPeriods(diagnostic);
}

std::optional<Heartbeat> HeartbeatsBundle::removeHeartbeat(Date date) {
  std::optional<Heartbeat> removed;
  std::vector<Heartbeat> popped;
  // A ring with no slots is skipped, so pop is never called on it.
  if (buffer_.slotCount() > 0) {
    // pop answers the newest heartbeat first, so the first match is the newest of that date, and
    // the loop stops there.
    while (std::optional<Heartbeat> heartbeat = buffer_.pop()) {
      if (heartbeat->date == date) {
        removed = std::move(heartbeat);
        break;
      }
      popped.push_back(std::move(*heartbeat));
    }
  }
  // Popped heartbeats go back oldest first to keep their order. Example: ring A, B, C (C newest),
  // remove B: pop C, pop B (match), push C, leaving A, C.
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) {
    (void)buffer_.push(std::move(*it));
  }
  return removed;
}

HeartbeatsPayload HeartbeatsBundle::makeHeartbeatsPayload() const {
  std::map<std::string, std::vector<Date>> datesByAgent;  // std::string orders by byte: code-point order for UTF-8
  // Agents are grouped in a map ordered bytewise, dates in slot order: agents b, a, b with dates
  // d1, d2, d3 give a: [d2] then b: [d1, d3].
  for (const Heartbeat& heartbeat : buffer_.elements()) datesByAgent[heartbeat.agent].push_back(heartbeat.date);
  HeartbeatsPayload payload;
  for (auto& [agent, dates] : datesByAgent) payload.userAgentPayloads.push_back({agent, std::move(dates)});
  return payload;
}

Value HeartbeatsBundle::jsonValue() const {
  Value::Array dates;
  // Flattened as period, date, period, date… in map key order; decoding reads it back in pairs.
  for (const auto& [period, date] : lastAddedHeartbeatDates_) {
    dates.emplace_back(rawValue(period));
    dates.push_back(dateJsonValue(date));
  }
  return Value::dictionary(
      {{"capacity", capacity_}, {"lastAddedHeartbeatDates", std::move(dates)}, {"buffer", buffer_.jsonValue()}});
}

platform::Result<HeartbeatsBundle> HeartbeatsBundle::fromJsonValue(const Value& value) {
  const Value* capacity = requiredKey(value, "capacity");
  if (!capacity || !capacity->isInteger()) return decodingError("bundle: \"capacity\" is missing or not an integer");
  // Only an upper bound is checked here.
  if (*capacity->integer() > kMaxStoredCapacity) return decodingError("bundle: \"capacity\" is out of range");

  const Value* dates = requiredKey(value, "lastAddedHeartbeatDates");
  // An odd length means a period without its date, so the whole bundle is rejected.
  if (!dates || !dates->isArray() || dates->array()->size() % 2 != 0) {
    return decodingError("bundle: \"lastAddedHeartbeatDates\" is missing or not a list of period and date pairs");
  }
  DatesByPeriod lastAdded;
  const Value::Array& flat = *dates->array();
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    const std::optional<TimePeriod> period =
        flat[i].isInteger() ? timePeriodFromRawValue(*flat[i].integer()) : std::nullopt;
    const std::optional<Date> date = dateFromJsonValue(flat[i + 1]);
    if (!period || !date) return decodingError("bundle: bad entry in \"lastAddedHeartbeatDates\"");
    // A repeated period keeps the last date given for it.
    lastAdded[*period] = *date;
  }

  const Value* buffer = requiredKey(value, "buffer");
  if (!buffer) return decodingError("bundle: \"buffer\" is missing");
  auto ring = RingBuffer<Heartbeat>::fromJsonValue(*buffer);
  if (!ring) return ring.error();
  return HeartbeatsBundle(*capacity->integer(), std::move(lastAdded), std::move(ring).value());
}

}  // namespace DazozovaCoreInternal

#pragma once
// What the heartbeat store keeps for one app: a ring of the most recent heartbeats and, per time period,
// the date of the last heartbeat added for it (the controller's due test reads it).
#include <cstdint>
#include <map>
#include <optional>

#include "app-configuration/heartbeats/Heartbeat.h"
#include "app-configuration/heartbeats/HeartbeatsPayload.h"
#include "app-configuration/heartbeats/RingBuffer.h"
#include "app-configuration/heartbeats/TimePeriod.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace DazozovaCoreInternal {

class HeartbeatsBundle {
 public:
  using DatesByPeriod = std::map<TimePeriod, Date>;

  // Every period mapped to the distant past.
  static DatesByPeriod defaultLastAddedHeartbeatDates();
  // The largest capacity a stored bundle may name; more is a damaged file, not a real store.
  static constexpr std::int64_t kMaxStoredCapacity = 4096;

  explicit HeartbeatsBundle(std::int64_t capacity,
                            DatesByPeriod lastAddedHeartbeatDates = defaultLastAddedHeartbeatDates());

  // Stores the heartbeat (overwriting the oldest once full) and records its date for its periods. A
  // bundle whose stored tail index lies outside its ring starts again from an empty ring holding one
  // diagnostic heartbeat that names the fault in its agent text.
  void append(const Heartbeat& heartbeat);
  // Takes out the newest heartbeat of exactly that date, if any; the heartbeats popped on the way are
  // pushed back, so each ends one slot earlier. The last-added dates are left as they are.
  std::optional<Heartbeat> removeHeartbeat(Date date);
  // The heartbeats grouped by agent (agents in ascending order, each agent's dates in slot order).
  HeartbeatsPayload makeHeartbeatsPayload() const;

  std::int64_t capacity() const { return capacity_; }
  const DatesByPeriod& lastAddedHeartbeatDates() const { return lastAddedHeartbeatDates_; }
  const RingBuffer<Heartbeat>& buffer() const { return buffer_; }

  bool operator==(const HeartbeatsBundle&) const = default;

  // {"capacity":30,"lastAddedHeartbeatDates":[1,<date>],"buffer":{…}}
  platform::Value jsonValue() const;
  static platform::Result<HeartbeatsBundle> fromJsonValue(const platform::Value& value);

 private:
  HeartbeatsBundle(std::int64_t capacity, DatesByPeriod dates, RingBuffer<Heartbeat> buffer);
  void recordPeriods(const Heartbeat& heartbeat);

  std::int64_t capacity_;
  DatesByPeriod lastAddedHeartbeatDates_;
  RingBuffer<Heartbeat> buffer_;
};

}  // namespace DazozovaCoreInternal

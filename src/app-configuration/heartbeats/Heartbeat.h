#pragma once
// One heartbeat: the client identified by its user-agent text was in use on the UTC day of `date`, and
// this is the first sighting in each of `timePeriods`.
#include <cstdint>
#include <string>
#include <vector>

#include "app-configuration/heartbeats/HeartbeatDate.h"
#include "app-configuration/heartbeats/TimePeriod.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace DazozovaCoreInternal {

struct Heartbeat {
  std::string agent;
  Date date;  // the UTC midnight of the day it was logged on
  std::int64_t version = 0;
  std::vector<TimePeriod> timePeriods;

  bool operator==(const Heartbeat&) const = default;

  // {"agent":…,"date":<seconds since the reference date>,"version":…,"timePeriods":[1]}
  platform::Value jsonValue() const;
  // Every key is required with its JSON type, and every period must be a known raw value; unknown
  // keys are ignored.
  static platform::Result<Heartbeat> fromJsonValue(const platform::Value& value);
};

}  // namespace DazozovaCoreInternal

#pragma once
// The counting windows a heartbeat can open. There is one: a day.
#include <array>
#include <cstdint>
#include <optional>

#include "app-configuration/heartbeats/HeartbeatDate.h"

namespace DazozovaCoreInternal {

enum class TimePeriod : std::int64_t { daily = 1 };

inline constexpr std::array<TimePeriod, 1> kAllTimePeriods{TimePeriod::daily};

inline std::optional<TimePeriod> timePeriodFromRawValue(std::int64_t raw) {
  if (raw == static_cast<std::int64_t>(TimePeriod::daily)) return TimePeriod::daily;
  return std::nullopt;
}
inline std::int64_t rawValue(TimePeriod period) { return static_cast<std::int64_t>(period); }

// The length of the window in seconds.
inline double timeInterval(TimePeriod period) {
  switch (period) {
    case TimePeriod::daily: return kSecondsPerDay;
  }
  return kSecondsPerDay;
}

}  // namespace DazozovaCoreInternal

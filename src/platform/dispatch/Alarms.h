#pragma once
// Delayed actions: `after` work and timer firings. They wait on the timer thread (real clocks) or, while
// a simulation exists, in the simulation (virtual clock). An action runs on the timer thread (or the
// simulation's thread) and must be short: it posts to a queue.
#include <cstdint>

#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch::detail {

struct AlarmToken {
  std::uint64_t id = 0;          // 0: nothing waits
  std::uint64_t simulation = 0;  // the simulation it waits in; 0: the timer thread
  explicit operator bool() const { return id != 0; }
};

AlarmToken scheduleAlarm(const Deadline& deadline, Task action);
// Safe from any thread, also after the action ran (then it does nothing).
void cancelAlarm(AlarmToken token);

// Stops and joins the timer thread; waiting actions stay and a later alarm starts it again.
void joinTimerThread();

}  // namespace platform::dispatch::detail

#pragma once
// Time as the system reads it. Every component asks here, never the C library, so that the simulation
// backend of the dispatch layer can run hours of timers in no real time.
#include <cstdint>

namespace platform::clock {

// Seconds since 1970-01-01 UTC.
double wallTime();
// Seconds on a clock that never jumps and stops while the machine sleeps (CLOCK_MONOTONIC).
double monotonicTime();
// Seconds since boot, counting sleep (CLOCK_BOOTTIME).
double timeSinceBoot();
// Wall time of the boot, in seconds since 1970.
double bootWallTime();

// A source of time that the dispatch simulation installs; nullptr restores the real clocks.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual double wall() const = 0;
  virtual double monotonic() const = 0;
};
void setTimeSource(const TimeSource* source);

}  // namespace platform::clock

/*
 * Reads the real clocks unless a time source is installed, and then takes every reading from it;
 * under a source, time since boot is the source's monotonic reading.
 */
#include "platform/clock/Clock.h"

#include <atomic>
#include <ctime>

namespace platform::clock {
namespace {

std::atomic<const TimeSource*> gSource{nullptr};

double read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double wallTime() {
  if (auto* s = gSource.load(std::memory_order_acquire)) return s->wall();
  return read(CLOCK_REALTIME);
}

double monotonicTime() {
  if (auto* s = gSource.load(std::memory_order_acquire)) return s->monotonic();
  return read(CLOCK_MONOTONIC);
}

double timeSinceBoot() {
  if (auto* s = gSource.load(std::memory_order_acquire)) return s->monotonic();
  return read(CLOCK_BOOTTIME);
}

double bootWallTime() { return wallTime() - timeSinceBoot(); }

// Only the pointer is kept, so the source must stay alive until it is replaced; the release store
// pairs with the acquire loads.
void setTimeSource(const TimeSource* source) { gSource.store(source, std::memory_order_release); }

}  // namespace platform::clock

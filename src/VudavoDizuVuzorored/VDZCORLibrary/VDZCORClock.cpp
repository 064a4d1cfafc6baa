/*
 * Takes and compares snapshots of the machine's time: wall-clock milliseconds, the local time-zone
 * offset, the kernel boot time, and the uptime derived from those. snapshot() reads the boot time,
 * then the wall clock, and checks that the boot time did not move between the two reads; uptime is
 * then the wall time minus the boot time. Instances are plain values: equality and hashing cover
 * all four fields, and encode/decode move them through the archive under fixed keys.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORClock.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"

namespace {

// Archive keys shared by encode and decode; both must use the same string for each field.
constexpr const char* kTimeMillisKey = "VDZCORClockTimeMillis";
constexpr const char* kTimezoneOffsetSecondsKey = "VDZCORClockTimezoneOffsetSeconds";
constexpr const char* kKernelBootTimeKey = "VDZCORClockKernelBootTime";
constexpr const char* kUptimeKey = "VDZCORClockUptime";

// Returns the local offset from UTC in seconds at the given wall time (tm_gmtoff, e.g. 3600 for
// UTC+1), or 0 when localtime_r fails; the cast drops the fraction of a second.
std::int64_t localTimezoneOffsetSeconds(double wallSeconds) {
  const std::time_t now = static_cast<std::time_t>(wallSeconds);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

std::size_t hashInt(std::int64_t value) { return std::hash<std::int64_t>()(value); }

}  // namespace

std::int64_t VDZCORKernelBootTimeNanoseconds() {
  // The kernel's own boot time ("btime"): CLOCK_REALTIME − CLOCK_BOOTTIME would differ on every read.
  std::ifstream stat("/proc/stat");
  std::string key;
  // Each line of /proc/stat is a key followed by values. Each pass reads a line's first word and,
  // if it is not btime, skips the rest of that line (up to 1 MiB).
  while (stat >> key) {
    if (key == "btime") {
      long long seconds = 0;
      // btime is whole seconds since 1970, scaled here to nanoseconds. A btime with no readable
      // number ends the search and falls through to the platform value.
      if (stat >> seconds) return static_cast<std::int64_t>(seconds) * 1000000000LL;
      break;
    }
    stat.ignore(1 << 20, '\n');
  }
  // Fallback when /proc/stat is missing or has no btime: the platform's boot wall time, rounded to
  // whole seconds so that it also stays stable across reads.
  return static_cast<std::int64_t>(std::llround(platform::clock::bootWallTime())) * 1000000000LL;
}

VDZCORClock::VDZCORClock(std::int64_t timeMillis, std::int64_t timezoneOffsetSeconds,
                         std::int64_t kernelBootTimeNanoseconds, std::int64_t uptimeNanoseconds)
    : timeMillis_(timeMillis),
      timezoneOffsetSeconds_(timezoneOffsetSeconds),
      kernelBootTimeNanoseconds_(kernelBootTimeNanoseconds),
      uptimeNanoseconds_(uptimeNanoseconds) {}

std::shared_ptr<VDZCORClock> VDZCORClock::snapshot() {
  auto clock = std::make_shared<VDZCORClock>();
  clock->kernelBootTimeNanoseconds_ = VDZCORKernelBootTimeNanoseconds();
  // The wall clock and the boot time must belong together: read again while the boot time moved
  // (a step of the wall clock moves it), a bounded number of times.
  std::int64_t reference = clock->kernelBootTimeNanoseconds_;
  double wall = 0;
  // Makes up to four wall-clock reads. Each read is checked against the boot time read after it,
  // and the loop stops as soon as that matches the previous value. If all four differ, the last
  // boot time and the last wall reading are kept.
  for (int attempt = 0; attempt < 4; ++attempt) {
    wall = platform::clock::wallTime();
    const std::int64_t after = VDZCORKernelBootTimeNanoseconds();
    if (after == reference) break;
    reference = after;
  }
  // Example: a wall time of 1000.25 s and a boot time of 900 s (900e9 ns) give 1000 whole seconds
  // and 250000 µs. Uptime is then 1000e9 − 900e9 + 250000000 = 100.25e9 ns, and timeMillis below
  // is 1000250.
  const double wallSeconds = std::floor(wall);
  const auto wallMicros = static_cast<std::int64_t>((wall - wallSeconds) * 1e6);
  clock->uptimeNanoseconds_ = static_cast<std::int64_t>(wallSeconds) * 1000000000LL - reference + wallMicros * 1000;
  clock->timeMillis_ = static_cast<std::int64_t>(wall * 1000.0);
  clock->timezoneOffsetSeconds_ = localTimezoneOffsetSeconds(wall);
  return clock;
}

std::shared_ptr<VDZCORClock> VDZCORClock::clockSnapshotInTheFuture(std::uint64_t millisInTheFuture) {
  auto clock = snapshot();
  // Only the wall-clock milliseconds move forward; uptime, boot time and offset stay those of now.
  clock->timeMillis_ += static_cast<std::int64_t>(millisInTheFuture);
  return clock;
}

bool VDZCORClock::isAfter(const VDZCORClock& otherClock) const {
  // Snapshots from different boots are ordered by boot time alone, whatever their wall clocks say.
  if (kernelBootTimeNanoseconds_ != otherClock.kernelBootTimeNanoseconds_) {
    return otherClock.kernelBootTimeNanoseconds_ < kernelBootTimeNanoseconds_;
  }
  return timeMillis_ + timezoneOffsetSeconds_ > otherClock.timeMillis_ + otherClock.timezoneOffsetSeconds_;
}

std::size_t VDZCORClock::hash() const {
  // XOR of the four field hashes, so clocks that isEqual accepts always hash alike.
  return hashInt(timeMillis_) ^ hashInt(timezoneOffsetSeconds_) ^ hashInt(kernelBootTimeNanoseconds_) ^
         hashInt(uptimeNanoseconds_);
}

bool VDZCORClock::isEqual(const VDZCORClock& other) const {
  return timeMillis_ == other.timeMillis_ && timezoneOffsetSeconds_ == other.timezoneOffsetSeconds_ &&
         kernelBootTimeNanoseconds_ == other.kernelBootTimeNanoseconds_ &&
         uptimeNanoseconds_ == other.uptimeNanoseconds_;
}

std::string VDZCORClock::description() const {
  return platform::format("<VDZCORClock timeMillis:%lld timezoneOffsetSeconds:%lld kernelBootTime:%lld uptime:%lld>",
                          timeMillis_, timezoneOffsetSeconds_, kernelBootTimeNanoseconds_, uptimeNanoseconds_);
}

void VDZCORClock::encode(platform::ArchiveEncoder& encoder) const {
  encoder.encodeInt64(kTimeMillisKey, timeMillis_);
  encoder.encodeInt64(kTimezoneOffsetSecondsKey, timezoneOffsetSeconds_);
  encoder.encodeInt64(kKernelBootTimeKey, kernelBootTimeNanoseconds_);
  encoder.encodeInt64(kUptimeKey, uptimeNanoseconds_);
}

std::shared_ptr<platform::SecureCodable> VDZCORClock::decode(platform::ArchiveDecoder& decoder) {
  auto clock = std::make_shared<VDZCORClock>(decoder.decodeInt64(kTimeMillisKey),
                                             decoder.decodeInt64(kTimezoneOffsetSecondsKey),
                                             decoder.decodeInt64(kKernelBootTimeKey), decoder.decodeInt64(kUptimeKey));
  // The clock is built before this check so that all four keys are read; any decoder error then
  // yields null instead of a partial clock.
  if (decoder.error()) return nullptr;
  return clock;
}

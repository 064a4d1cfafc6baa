#pragma once
// A snapshot of the time as an event is sent: wall clock, time zone, kernel boot time and uptime.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/foundation/TaggedJson.h"

inline constexpr const char* kVDZCORClockClassName = "VDZCORClock";

class VDZCORClock : public platform::SecureCodable {
 public:
  VDZCORClock() = default;
  VDZCORClock(std::int64_t timeMillis, std::int64_t timezoneOffsetSeconds, std::int64_t kernelBootTimeNanoseconds,
              std::int64_t uptimeNanoseconds);

  static std::shared_ptr<VDZCORClock> snapshot();
  // A snapshot whose wall clock is the given milliseconds ahead (boot time and uptime as now).
  static std::shared_ptr<VDZCORClock> clockSnapshotInTheFuture(std::uint64_t millisInTheFuture);

  // With one boot time: the later wall clock plus time-zone offset; across boots: the later boot.
  bool isAfter(const VDZCORClock& otherClock) const;

  std::int64_t timeMillis() const { return timeMillis_; }
  std::int64_t timezoneOffsetSeconds() const { return timezoneOffsetSeconds_; }
  std::int64_t kernelBootTimeNanoseconds() const { return kernelBootTimeNanoseconds_; }
  std::int64_t uptimeNanoseconds() const { return uptimeNanoseconds_; }
  std::int64_t kernelBootTime() const { return kernelBootTimeNanoseconds_; }
  std::int64_t uptime() const { return uptimeNanoseconds_; }
  std::int64_t uptimeMilliseconds() const { return uptimeNanoseconds_ / 1000000; }

  std::size_t hash() const;
  bool isEqual(const VDZCORClock& other) const;
  std::string description() const;

  std::string className() const override { return kVDZCORClockClassName; }
  void encode(platform::ArchiveEncoder& encoder) const override;
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder);

 private:
  std::int64_t timeMillis_ = 0;
  std::int64_t timezoneOffsetSeconds_ = 0;
  std::int64_t kernelBootTimeNanoseconds_ = 0;
  std::int64_t uptimeNanoseconds_ = 0;
};

// The kernel boot time as wall-clock nanoseconds since 1970 (whole seconds: stable across reads and
// processes of one boot).
std::int64_t VDZCORKernelBootTimeNanoseconds();

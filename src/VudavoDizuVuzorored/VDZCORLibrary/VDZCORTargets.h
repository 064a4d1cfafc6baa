#pragma once
// The backends an event can be sent to, and the quality-of-service tiers events carry.
#include <cstdint>
#include <string>

enum VDZCORTarget : std::int64_t {
  kVDZCORTargetTest = 999,  // storage only: no uploader, no endpoint
  kVDZCORTargetLGX = 1000,
  kVDZCORTargetDZL = 1001,
  kVDZCORTargetCSH = 1002,
  kVDZCORTargetINT = 1003,
};

enum VDZCOREventQoS : std::int64_t {
  kVDZCOREventQoSUnknown = 0,
  kVDZCOREventQoSTelemetry = 1,
  kVDZCOREventQoSDaily = 2,
  kVDZCOREventQoSDefault = 3,
  kVDZCOREventQoSFast = 4,  // uploaded at once after it is stored
  kVDZCOREventQoSWifiOnly = 5,
};

// "lgx", "dzl", "csh", "int" for 1000 to 1003; "unknown" for any other target.
std::string VDZCORTargetShortName(std::int64_t target);

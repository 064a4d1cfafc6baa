#pragma once
// The older per-tag daily code: for a tag, whether a day has passed since the date last stored for it in
// the heartbeat date file "HEARTBEAT_INFO_STORAGE".
#include <cstdint>
#include <string>

enum DZOHeartbeatInfoCode : std::int64_t {
  DZOHeartbeatInfoCodeNone = 0,
  DZOHeartbeatInfoCodeSDK = 1,
  DZOHeartbeatInfoCodeGlobal = 2,
  DZOHeartbeatInfoCodeCombined = 3,
};

inline constexpr const char* kDZOHeartbeatInfoStorageFileName = "HEARTBEAT_INFO_STORAGE";
inline constexpr const char* kDZOHeartbeatInfoGlobalTag = "GLOBAL";

class DZOHeartbeatInfo {
 public:
  // False while less than a day has passed since the tag's stored date (a clock set back included);
  // otherwise stores the current time for the tag and answers whether that write succeeded.
  static bool updateIfNeededHeartbeatDateForTag(const std::string& tag);
  // Updates the tag, then "GLOBAL" (both always run): neither due → none, the tag only → SDK, "GLOBAL"
  // only → global, both → combined.
  static DZOHeartbeatInfoCode heartbeatCodeForTag(const std::string& tag);
};

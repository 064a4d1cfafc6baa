/*
 * Gives each tag a daily heartbeat code. Each check opens the date file, measures the seconds
 * elapsed since the tag's stored time, and stores the current time when it is due.
 * heartbeatCodeForTag checks the tag first and then "GLOBAL", and combines the two results. A
 * process-wide mutex keeps each read-then-write step from interleaving.
 */
#include "app-configuration/heartbeats/DZOHeartbeatInfo.h"

#include <mutex>

#include "app-configuration/heartbeats/HeartbeatDate.h"
#include "platform-utilities/DUUHeartbeatDateStorage.h"
#include "platform/clock/Clock.h"

namespace {

std::mutex& classLock() {
  // The mutex is never freed, so it stays valid through static destruction.
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace

bool DZOHeartbeatInfo::updateIfNeededHeartbeatDateForTag(const std::string& tag) {
  std::lock_guard lock(classLock());
  DUUHeartbeatDateStorage storage(kDZOHeartbeatInfoStorageFileName);
  const double now = platform::clock::wallTime();
  if (auto last = storage.heartbeatDateForTag(tag)) {
    // Elapsed time is used, not the calendar day. For example, a date stored at t with now at t +
    // kSecondsPerDay − 1 gives false. A clock set back gives a negative difference, which also
    // gives false.
    if (now - last->secondsSince1970 < DazozovaCoreInternal::kSecondsPerDay) return false;
  }
  return storage.setHearbeatDate(platform::Value::Date{now}, tag);
}

DZOHeartbeatInfoCode DZOHeartbeatInfo::heartbeatCodeForTag(const std::string& tag) {
  const bool sdk = updateIfNeededHeartbeatDateForTag(tag);
  const bool global = updateIfNeededHeartbeatDateForTag(kDZOHeartbeatInfoGlobalTag);
  if (sdk && global) return DZOHeartbeatInfoCodeCombined;
  if (sdk) return DZOHeartbeatInfoCodeSDK;
  if (global) return DZOHeartbeatInfoCodeGlobal;
  return DZOHeartbeatInfoCodeNone;
}

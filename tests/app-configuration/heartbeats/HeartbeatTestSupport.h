#pragma once
// Dates and stored bundles for the heartbeat tests.
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "app-configuration/heartbeats/FileStorage.h"
#include "app-configuration/heartbeats/HeartbeatsBundle.h"
#include "platform/files/Files.h"
#include "platform/foundation/ValueJson.h"

namespace heartbeat_test {

using namespace DazozovaCoreInternal;

// Seconds since 1970 of a UTC wall time.
inline double utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<double>(timegm(&tm));
}
inline Date day(int year, int month, int d) { return Date{utc(year, month, d)}; }

inline Heartbeat heartbeat(std::string agent, Date date) {
  return Heartbeat{std::move(agent), date, 0, {TimePeriod::daily}};
}

// The bundle in the identifier's file, read back from disk; empty when there is none.
inline std::optional<HeartbeatsBundle> bundleOnDisk(const std::string& id) {
  auto text = platform::files::readFile(FileStorage::fileURL(id));
  if (!text || text->empty()) return std::nullopt;
  auto json = platform::parseJson(*text);
  if (!json) return std::nullopt;
  auto bundle = HeartbeatsBundle::fromJsonValue(*json);
  if (!bundle) return std::nullopt;
  return *bundle;
}

}  // namespace heartbeat_test

namespace DazozovaCoreInternal {
// Readable failure messages.
inline void PrintTo(const Heartbeat& h, std::ostream* os) {
  *os << h.jsonValue().description();
}
inline void PrintTo(const HeartbeatsPayload& p, std::ostream* os) { *os << p.headerJsonValue().description(); }
}  // namespace DazozovaCoreInternal

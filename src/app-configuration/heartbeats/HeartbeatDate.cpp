/*
 * Implements the heartbeat date conversions. It truncates to UTC midnight, writes a date's JSON
 * number in reference-date seconds, and builds the header's calendar text through a
 * days-to-civil-date conversion.
 */
#include "app-configuration/heartbeats/HeartbeatDate.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace DazozovaCoreInternal {
namespace {

struct CivilDay {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 → proleptic Gregorian year, month and day (exact for every 64-bit day count
// that a double date can reach).
CivilDay civilFromDays(std::int64_t z) {
  z += 719468;
  // 719468 shifts day 0 from 1970-01-01 to 0000-03-01, so leap days fall at year end. Floor
  // division by the 400-year era of 146097 days puts negative counts in the earlier era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Years run March to February here, so months 1 and 2 belong to the next calendar year, as the
  // return adds. Example: day 0 gives era 4, day-of-era 135080, yoe 369, doy 306 and mp 10, hence
  // 1970-01-01.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

Date startOfUTCDay(Date date) {
  // Infinite or NaN dates pass through unchanged rather than being floored.
  if (!std::isfinite(date.secondsSince1970)) return date;
  // Floor, not truncation, so a date before 1970 goes to its earlier midnight: -1 second gives
  // -86400.
  return Date{std::floor(date.secondsSince1970 / kSecondsPerDay) * kSecondsPerDay};
}

platform::Value dateJsonValue(Date date) {
  const double seconds = referenceSeconds(date);
  constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
  // Whole seconds below 2^53 in magnitude fit an int64 exactly; other values, such as 0.5, stay
  // doubles.
  if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < kExactIntegerLimit) {
    return platform::Value(static_cast<std::int64_t>(seconds));
  }
  return platform::Value(seconds);
}

std::optional<Date> dateFromJsonValue(const platform::Value& value) {
  if (!value.isInteger() && !value.isDouble()) return std::nullopt;
  return dateFromReferenceSeconds(*value.number());
}

std::string headerDateString(Date date) {
  const double days = std::floor(date.secondsSince1970 / kSecondsPerDay);
  // Far outside any clock's range; kept finite so the arithmetic below stays defined.
  constexpr double kDayLimit = 1e15;
  // NaN and infinities become day 0, so they print as 1970-01-01.
  const double clamped = std::isfinite(days) ? std::fmax(-kDayLimit, std::fmin(kDayLimit, days)) : 0.0;
  const CivilDay civil = civilFromDays(static_cast<std::int64_t>(clamped));
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(civil.year), civil.month, civil.day);
  return text;
}

}  // namespace DazozovaCoreInternal

#pragma once
// The dates of the heartbeat store: absolute times kept as seconds since 1970, written to the store's JSON
// as seconds since 2001-01-01 00:00:00 UTC (the reference date) and to the client header as "yyyy-MM-dd".
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace DazozovaCoreInternal {

using Date = platform::Value::Date;

// 2001-01-01 00:00:00 UTC in seconds since 1970.
inline constexpr double kReferenceDateSince1970 = 978307200.0;
// The platform's "distant past", in seconds since the reference date.
inline constexpr double kDistantPastSinceReferenceDate = -63114076800.0;
inline constexpr double kSecondsPerDay = 86400.0;

inline Date dateFromReferenceSeconds(double secondsSinceReferenceDate) {
  return Date{secondsSinceReferenceDate + kReferenceDateSince1970};
}
inline double referenceSeconds(Date date) { return date.secondsSince1970 - kReferenceDateSince1970; }
inline Date distantPast() { return dateFromReferenceSeconds(kDistantPastSinceReferenceDate); }

// The UTC midnight at or before the date.
Date startOfUTCDay(Date date);

// The store's JSON number for a date: an integer when the date is a whole second (725760000 for
// 2024-01-01T00:00:00Z), else a double.
platform::Value dateJsonValue(Date date);
// Any JSON number; anything else (booleans included) is not a date.
std::optional<Date> dateFromJsonValue(const platform::Value& value);

// "yyyy-MM-dd" of the UTC calendar day, with the calendar year (never the week-based year, which gives
// late-December days the next year's number).
std::string headerDateString(Date date);

}  // namespace DazozovaCoreInternal

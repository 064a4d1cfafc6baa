/*
 * Builds user attributes only after their name and value pass the internal validators, and turns
 * one into a protocol message whose fields are set by numeric index. At most one value field is
 * filled, chosen by the value's type in the order double, 64-bit integer, string; a value of any
 * other type leaves all three unset. The timestamp is kept in seconds and converted to
 * milliseconds, saturating at the 64-bit limits. Also holds the table of public to internal user
 * property names.
 */
#include "measurement/events/MSRUserAttribute.h"

#include <cmath>

#include "measurement/events/MSRDataTypeValidator.h"

namespace {
// UserAttribute runtime indexes.
constexpr std::int32_t kSetTimestampMillis = 0;
// Used only as field indexes for the NANOMessage setters in protoUserAttribute.
constexpr std::int32_t kName = 1;
constexpr std::int32_t kStringValue = 2;
constexpr std::int32_t kIntValue = 3;
constexpr std::int32_t kDoubleValue = 5;
}  // namespace

std::optional<MSRUserAttribute> MSRUserAttribute::make(std::string origin, std::string name, MSRValue value,
                                                       double lastSetTimestamp) {
  // Returns none rather than a partly valid attribute; the name is checked first, and the value
  // check also receives the name.
  if (!MSRDataTypeValidator::isValidInternalUserAttributeName(name, nullptr)) return std::nullopt;
  if (!MSRDataTypeValidator::isValidInternalUserAttributeValue(&value, name, nullptr)) return std::nullopt;
  return MSRUserAttribute(std::move(origin), std::move(name), std::move(value), lastSetTimestamp);
}

std::shared_ptr<MSRPBUserAttribute> MSRUserAttribute::protoUserAttribute() const {
  auto message = MSRPBUserAttribute::initWithMessageInfo();
  // A message that cannot be created yields a null pointer, which callers must handle.
  if (!message) return nullptr;
  NANOMessageSetString(*message, kName, name_);
  if (value_.isDouble()) {
    NANOMessageSetDouble(*message, kDoubleValue, value_.doubleValue());
  } else if (value_.isInt64()) {
    NANOMessageSetInt64(*message, kIntValue, value_.int64Value());
  } else if (const std::string* text = value_.stringValue()) {
    NANOMessageSetString(*message, kStringValue, *text);
  }
  // The timestamp is set for every value type, even when no value field was.
  NANOMessageSetInt64(*message, kSetTimestampMillis, MSRMillisecondsFromSeconds(lastSetTimestamp_));
  return message;
}

// Every internal user property name here starts with "_".
const MSRNameMap& MSRPublicToInternalUserPropertyNames() {
  static const auto* names = new MSRNameMap{
      {"dazozova_last_notification", "_ln"},
      {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},
      {"za_session_id", "_sid"},
      {"za_session_number", "_sno"},
      {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"},
      {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},
      {"user_id", "_id"},
  };
  return *names;
}

std::int64_t MSRMillisecondsFromSeconds(double seconds) {
  // trunc rounds toward zero: 1.2345 s gives 1234 ms and -1.2345 s gives -1234 ms. NaN gives 0,
  // and the infinities saturate at the checks below.
  const double millis = std::trunc(seconds * 1000.0);
  if (std::isnan(millis)) return 0;
  // 2^63 is the first double past the 64-bit range; converting anything at or beyond it is undefined.
  if (millis >= 0x1p63) return INT64_MAX;
  // -2^63 is exactly INT64_MIN and converts directly; only values below it saturate.
  if (millis < -0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(millis);
}

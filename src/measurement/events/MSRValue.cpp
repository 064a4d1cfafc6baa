/*
 * Converts plain platform objects into typed values and names their kinds for log lines, refusing
 * with a logged code what it cannot take. The checked constructors and MSRValueFromObject all end
 * in the header's typed constructors, so each value made here pairs a type tag with a boxed object
 * of the matching kind; equality and hashing then read both halves.
 */
#include "measurement/events/MSRValue.h"

#include "measurement/core/MSRMonitor.h"

double MSRValue::doubleValue() const {
  // The tag is checked before the box, so a number stored under another tag answers 0.0 rather
  // than that number; int64Value below works the same way.
  if (!isDouble()) return 0.0;
  return value_.number().value_or(0.0);
}

std::int64_t MSRValue::int64Value() const {
  if (!isInt64()) return 0;
  return value_.integer().value_or(0);
}

bool MSRValue::operator==(const MSRValue& other) const {
  // Tag and boxed kind must both match before the boxed comparison runs, so an Int64 tag over a
  // double box never equals a Double tag over the same number.
  if (type_ != other.type_ || value_.kind() != other.value_.kind()) return false;
  return value_ == other.value_;
}

std::size_t MSRValue::hash() const {
  std::size_t boxed = 0;
  // Strings and numbers are hashed directly; any other box, such as an array, is hashed by its
  // description text.
  if (const std::string* text = value_.string()) {
    boxed = std::hash<std::string>{}(*text);
  } else if (value_.isDouble()) {
    boxed = std::hash<double>{}(*value_.number());
  } else if (value_.isInteger()) {
    boxed = std::hash<std::int64_t>{}(*value_.integer());
  } else {
    boxed = std::hash<std::string>{}(value_.description());
  }
  // The tag is folded in as type times 31: a String value XORs in 62, while a Double value XORs in
  // 0 and so hashes by its box alone.
  return boxed ^ static_cast<std::size_t>(static_cast<std::int64_t>(type_) * 31);
}

std::optional<MSRValue> MSRValue::initWithString(const platform::Value& object) {
  if (object.isNull()) {
    MSRMeasurementMonitor().logWithLevel(0, 35002, "Cannot create String value with nil");
    return std::nullopt;
  }
  if (!object.isString()) {
    MSRMeasurementMonitor().logWithLevel(0, 35003, "Cannot create String value with non-string value. Value",
                                         MSRMonitorContext(object));
    return std::nullopt;
  }
  return MSRValue(*object.string());
}

std::optional<MSRValue> MSRValue::initWithArray(const platform::Value& object) {
  if (object.isNull()) {
    MSRMeasurementMonitor().logWithLevel(0, 35004, "Cannot create Array value with nil");
    return std::nullopt;
  }
  if (!object.isArray()) {
    MSRMeasurementMonitor().logWithLevel(0, 35005, "Cannot create Array value with non-array value. Value",
                                         MSRMonitorContext(object));
    return std::nullopt;
  }
  return MSRValue(*object.array());
}

std::string MSRObjectClassName(const platform::Value& object) {
  // Booleans and both number kinds all report NSNumber; the return after the switch covers a kind
  // outside the listed enumerators.
  switch (object.kind()) {
    case platform::Value::Kind::Null: return "NSNull";
    case platform::Value::Kind::Bool:
    case platform::Value::Kind::Integer:
    case platform::Value::Kind::Double: return "NSNumber";
    case platform::Value::Kind::String: return "NSString";
    case platform::Value::Kind::Data: return "NSData";
    case platform::Value::Kind::Date: return "NSDate";
    case platform::Value::Kind::Array: return "NSArray";
    case platform::Value::Kind::Dictionary: return "NSDictionary";
  }
  return "NSObject";
}

std::string MSRObjectClassName(const MSRParameterObject& object) {
  if (std::holds_alternative<MSRValue>(object)) return "MSRValue";
  return MSRObjectClassName(std::get<platform::Value>(object));
}

std::optional<MSRValue> MSRValueFromObject(const platform::Value& object, bool allowArray) {
  switch (object.kind()) {
    case platform::Value::Kind::Null:
      MSRMeasurementMonitor().logWithLevel(0, 35000, "Cannot create Value type with nil value");
      return std::nullopt;
    case platform::Value::Kind::String: return MSRValue(*object.string());
    case platform::Value::Kind::Double: return MSRValue(*object.number());
    case platform::Value::Kind::Bool:
    // A boolean becomes an Int64 value, so it later compares unequal to a Double holding the same
    // number.
    case platform::Value::Kind::Integer: return MSRValue(object.integerValue());
    case platform::Value::Kind::Array:
      if (allowArray) return MSRValue(*object.array());
      // A refused array falls through to the same 35001 log as data, dates and dictionaries.
      break;
    default: break;
  }
  MSRMeasurementMonitor().logWithLevel(
      0, 35001,
      "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString or NSArray (if "
      "supported). Value",
      MSRMonitorContext(object));
  return std::nullopt;
}

std::optional<MSRValue> MSRValueFromObject(const MSRParameterObject& object, bool allowArray) {
  // An already-made value is returned unchanged and allowArray is not consulted, so an array value
  // passes even when arrays are not allowed.
  if (const MSRValue* value = std::get_if<MSRValue>(&object)) return *value;
  return MSRValueFromObject(std::get<platform::Value>(object), allowArray);
}

#pragma once
// The typed value of an event parameter or user property: a double, a signed 64-bit integer, a string,
// or an array of parameter dictionaries. Immutable once made.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/foundation/Value.h"

class MSRValue {
 public:
  enum class Type : std::int64_t { Double = 0, Int64 = 1, String = 2, Array = 3 };

  // Stores the pair as given, without any check; the typed constructors below are the checked ways in.
  MSRValue(Type type, platform::Value value) : type_(type), value_(std::move(value)) {}
  explicit MSRValue(double value) : MSRValue(Type::Double, platform::Value(value)) {}
  explicit MSRValue(std::int64_t value) : MSRValue(Type::Int64, platform::Value(value)) {}
  explicit MSRValue(std::string value) : MSRValue(Type::String, platform::Value(std::move(value))) {}
  explicit MSRValue(const char* value) : MSRValue(std::string(value)) {}
  // The elements are copies of the caller's (event-parameter arrays hold dictionaries of parameters).
  explicit MSRValue(platform::Value::Array value) : MSRValue(Type::Array, platform::Value(std::move(value))) {}

  // Checked constructors from a plain object: none, logged (35002/35003, 35004/35005), for null or another kind.
  static std::optional<MSRValue> initWithString(const platform::Value& object);
  static std::optional<MSRValue> initWithArray(const platform::Value& object);

  Type valueType() const { return type_; }
  const platform::Value& value() const { return value_; }

  bool isDouble() const { return type_ == Type::Double; }
  bool isInt64() const { return type_ == Type::Int64; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }

  // Each answers its zero (0.0, 0, none) for a value of another type; numbers are never converted.
  double doubleValue() const;
  std::int64_t int64Value() const;
  const std::string* stringValue() const { return isString() ? value_.string() : nullptr; }
  const platform::Value::Array* arrayValue() const { return isArray() ? value_.array() : nullptr; }

  std::string description() const { return value_.description(); }
  // Equal only with the same type and equal boxed values: the double 1.0 and the integer 1 differ.
  bool operator==(const MSRValue& other) const;
  std::size_t hash() const;

 private:
  Type type_;
  platform::Value value_;
};

template <>
struct std::hash<MSRValue> {
  std::size_t operator()(const MSRValue& value) const { return value.hash(); }
};

// What callers hand in as a parameter: a plain object (string, number, array of dictionaries, ...) or a
// value that was already made.
using MSRParameterObject = std::variant<platform::Value, MSRValue>;
using MSRParameterInput = std::map<std::string, MSRParameterObject, std::less<>>;
// Parameters after conversion: name -> value, in name order.
using MSRParameters = std::map<std::string, MSRValue, std::less<>>;

// The name of the object's kind in log lines ("MSRValue", "NSString", "NSNumber", "NSArray", ...).
std::string MSRObjectClassName(const MSRParameterObject& object);
std::string MSRObjectClassName(const platform::Value& object);

// Converts an object: a value is answered as it is, a string gives a string value, a floating number a
// double, any other number (booleans too) an integer, an array an array value when arrays are allowed.
// Null (35000) and other objects (35001) are logged and give none.
std::optional<MSRValue> MSRValueFromObject(const MSRParameterObject& object, bool allowArray = false);
std::optional<MSRValue> MSRValueFromObject(const platform::Value& object, bool allowArray = false);

// The other way: the plain object boxed in the value.
inline const platform::Value& MSRObjectFromValue(const MSRValue& value) { return value.value(); }

#include "measurement/conditional-properties/MSRConditionalUserPropertyValidation.h"

#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSRValue.h"

namespace {

const char* kindName(platform::Value::Kind kind) {
  using Kind = platform::Value::Kind;
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Integer: return "integer";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Data: return "data";
    case Kind::Date: return "date";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
  }
  return "unknown";
}

// The value a user property holds for an integer, a double or a string; none for any other kind.
std::optional<MSRValue> userPropertyValue(const platform::Value& value) {
  if (value.isInteger()) return MSRValue(*value.integer());
  if (value.isDouble()) return MSRValue(value.doubleValue());
  if (const std::string* text = value.string()) return MSRValue(*text);
  return std::nullopt;
}

}  // namespace

bool MSRIsValidConditionalUserPropertyOrigin(const std::string& origin) {
  return MSRDataTypeValidator::isValidConditionalUserPropertyOrigin(origin, nullptr);
}

bool MSRIsValidConditionalUserPropertyName(const std::string& name) {
  return MSRDataTypeValidator::isValidConditionalUserPropertyName(name, nullptr);
}

bool MSRIsValidConditionalUserPropertyValue(const std::optional<platform::Value>& value,
                                            const MSRConditionalUserPropertyLog& log) {
  if (!value) return MSRDataTypeValidator::isValidConditionalUserPropertyValue(nullptr, nullptr);
  // The validator passes any value object that is no string, but a user property holds only an integer, a
  // double or a string: a record with another kind would be refused by the store only after its triggered
  // event had been logged.
  const std::optional<MSRValue> held = userPropertyValue(*value);
  if (!held) {
    if (log) {
      log(3, 13005, "Conditional user property value must be a MSRValue instance. value", {kindName(value->kind())});
    }
    return false;
  }
  return MSRDataTypeValidator::isValidConditionalUserPropertyValue(&*held, nullptr);
}

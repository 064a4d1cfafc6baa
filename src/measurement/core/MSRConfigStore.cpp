/*
 * Typed getters and setters built only on the two virtual calls objectForKey and setObject. Each
 * getter reads the raw value once and checks its kind before converting it.
 */
#include "measurement/core/MSRConfigStore.h"

using platform::Value;

std::optional<Value::Array> MSRConfigStore::arrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isArray()) return std::nullopt;
  // The value is a local returned by value, so moving out of it avoids a copy and leaves the store
  // untouched.
  return std::move(*value->array());
}
std::optional<Value::Dict> MSRConfigStore::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value->dict());
}
std::optional<std::string> MSRConfigStore::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}
std::int64_t MSRConfigStore::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value && value->isNumber() ? value->integerValue() : 0;
}
// Read as a double and narrowed to float, so precision beyond float's is lost.
float MSRConfigStore::floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }
double MSRConfigStore::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value && value->isNumber() ? value->doubleValue() : 0.0;
}
bool MSRConfigStore::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Only a number counts here: a stored string such as "true" reads as false.
  return value && value->isNumber() && value->boolValue();
}
// The setters drop setObject's answer, so a refused write is not reported to their callers.
void MSRConfigStore::setFloat(float value, std::string_view key) { setObject(Value(value), key); }
void MSRConfigStore::setDouble(double value, std::string_view key) { setObject(Value(value), key); }
void MSRConfigStore::setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }
void MSRConfigStore::setBool(bool value, std::string_view key) { setObject(Value(value), key); }
void MSRConfigStore::removeObjectForKey(std::string_view key) { setObject(std::nullopt, key); }

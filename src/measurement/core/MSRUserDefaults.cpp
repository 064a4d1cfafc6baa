#include "measurement/core/MSRConfigStore.h"
#include "platform-utilities/DUULogger.h"
#include "platform/defaults/PreferencesStore.h"

using platform::Value;

namespace {

constexpr const char* kTag = "<RovEravaruzodo>";

bool isAcceptedValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Array:
      for (const auto& element : *value.array()) {
        if (!isAcceptedValue(element)) return false;
      }
      return true;
    case Value::Kind::Dictionary:
      for (const auto& [key, element] : *value.dict()) {
        if (!isAcceptedValue(element)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

MSRUserDefaults::MSRUserDefaults(std::string_view suiteName)
    : suiteName_(suiteName), store_(platform::defaults::PreferencesStore::forDomain(suiteName)) {}

std::shared_ptr<MSRUserDefaults> MSRUserDefaults::standardUserDefaults() {
  static auto* standard = new std::shared_ptr<MSRUserDefaults>(std::make_shared<MSRUserDefaults>());
  return *standard;
}

std::optional<Value> MSRUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    DUULogAtWarningLevel(kTag, false, "I-ACS041001", "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  return store_->get(key);
}

bool MSRUserDefaults::setObject(std::optional<Value> value, std::string_view key) {
  if (key.empty()) {
    DUULogAtWarningLevel(kTag, false, "I-ACS041002", "Cannot set object for invalid user default key.");
    return false;
  }
  if (!value) {
    store_->remove(key);
    return true;
  }
  if (!isAcceptedValue(*value) || !store_->set(key, *value)) {
    DUULogAtWarningLevel(kTag, false, "I-ACS041003",
                         "Cannot set invalid object to user defaults. Must be a string or number or an array. Value %@",
                         *value);
    return false;
  }
  return true;
}

void MSRUserDefaults::removeObjectForKey(std::string_view key) { setObject(std::nullopt, key); }

std::optional<Value::Array> MSRUserDefaults::arrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isArray()) return std::nullopt;
  return *value->array();
}
std::optional<Value::Dict> MSRUserDefaults::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->dict();
}
std::optional<std::string> MSRUserDefaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}
std::int64_t MSRUserDefaults::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value && value->isNumber() ? value->integerValue() : 0;
}
float MSRUserDefaults::floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }
double MSRUserDefaults::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value && value->isNumber() ? value->doubleValue() : 0.0;
}
bool MSRUserDefaults::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value && value->isNumber() && value->boolValue();
}
void MSRUserDefaults::setFloat(float value, std::string_view key) { setObject(Value(value), key); }
void MSRUserDefaults::setDouble(double value, std::string_view key) { setObject(Value(value), key); }
void MSRUserDefaults::setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }
void MSRUserDefaults::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

void MSRUserDefaults::clearAllData() {
  for (const auto& [key, value] : store_->dictionaryRepresentation()) store_->remove(key);
}

void MSRUserDefaults::synchronize() {
  if (auto status = store_->synchronize(); !status) {
    DUULogAtErrorLevel(kTag, false, "I-ACS041004", "Cannot synchronize user defaults to disk");
  }
}

/*
 * Reads and writes typed preferences through a per-domain store. Every read goes through
 * objectForKey and every write through setObject, so the empty-key check and its log line apply to
 * all typed accessors. Typed reads answer zero, false or empty when the key is missing. Writes
 * refuse values that hold null at any depth, and they log the same code when the store itself
 * refuses a value.
 */
#include "platform-utilities/DUUUserDefaults.h"

#include "platform-utilities/DUULogger.h"
#include "platform/defaults/PreferencesStore.h"

using platform::Value;

namespace {

constexpr const char* kService = "[DuzevaUtilities/UserDefaults]";

// Six-digit, zero-padded code with the I-DUU prefix: 3 gives "I-DUU000003".
std::string messageCode(long code) { return platform::format("I-DUU%06ld", code); }

// Null (at any depth) is no preference value: the stored file must stay readable as preferences.
bool isPreferenceValue(const Value& value) {
  // Example: [1, null] and {"a": {"b": null}} are refused, while [1, "x"] passes.
  switch (value.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Array:
      for (const Value& element : *value.array()) {
        if (!isPreferenceValue(element)) return false;
      }
      return true;
    case Value::Kind::Dictionary:
      for (const auto& [key, element] : *value.dict()) {
        if (!isPreferenceValue(element)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::shared_ptr<DUUUserDefaults> DUUUserDefaults::standardUserDefaults() {
  // Allocated once and never freed; every call answers the same shared instance.
  static auto* shared = new std::shared_ptr<DUUUserDefaults>(std::make_shared<DUUUserDefaults>());
  return *shared;
}

DUUUserDefaults::DUUUserDefaults() : DUUUserDefaults(std::string_view()) {}

DUUUserDefaults::DUUUserDefaults(std::string_view suiteName)
    : store_(platform::defaults::PreferencesStore::forDomain(suiteName)) {}

std::optional<Value> DUUUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    DUULogAtWarningLevel("<DuzevaUtilities>", false, messageCode(1), "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  return store_->get(key);
}

void DUUUserDefaults::setObject(std::optional<Value> value, std::string_view key) {
  if (key.empty()) {
    DUULogAtWarningLevel(kService, false, messageCode(2), "Cannot set object for invalid user default key.");
    return;
  }
  // No value removes the key instead of storing null.
  if (!value) {
    store_->remove(key);
    return;
  }
  constexpr const char* kInvalidValue =
      "Cannot set invalid object to user defaults. Must be a string, number, array, dictionary, date, or data. "
      "Value: %@";
  if (!isPreferenceValue(*value)) {
    DUULogAtWarningLevel(kService, false, messageCode(3), kInvalidValue, *value);
    return;
  }
  // Kept because the value is moved into the store, yet the log line after a refusal still needs
  // it.
  Value copy = *value;
  if (!store_->set(key, std::move(*value)).ok()) {
    DUULogAtWarningLevel(kService, false, messageCode(3), kInvalidValue, copy);
  }
}

// Goes through setObject, so an empty key logs code 2 and removes nothing.
void DUUUserDefaults::removeObjectForKey(std::string_view key) { setObject(std::nullopt, key); }

std::int64_t DUUUserDefaults::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // A missing or empty key gives 0; a present value is converted by integerValue.
  return value ? value->integerValue() : 0;
}

// Narrowed from the double read, so a missing key gives 0.
float DUUUserDefaults::floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }

double DUUUserDefaults::doubleForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value ? value->doubleValue() : 0.0;
}

bool DUUUserDefaults::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  return value ? value->boolValue() : false;
}

std::optional<std::string> DUUUserDefaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Only a stored string counts; a number under the key gives empty, with no conversion.
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

std::optional<Value::Array> DUUUserDefaults::arrayForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->array()) return std::nullopt;
  return *value->array();
}

std::optional<Value::Dict> DUUUserDefaults::dictionaryForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value || !value->dict()) return std::nullopt;
  return *value->dict();
}

void DUUUserDefaults::setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }
void DUUUserDefaults::setFloat(float value, std::string_view key) { setObject(Value(value), key); }
void DUUUserDefaults::setDouble(double value, std::string_view key) { setObject(Value(value), key); }
void DUUUserDefaults::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

void DUUUserDefaults::synchronize() {
  // A failed write to disk is logged as code 4 and is not reported to the caller.
  if (!store_->synchronize().ok()) {
    DUULogAtErrorLevel(kService, false, messageCode(4), "Cannot synchronize user defaults to disk");
  }
}

/*
 * Persists small settings for the measurement engine in the preferences store of one domain,
 * chosen by suite name at construction. Reads and writes refuse an empty key with a warning.
 * Writing no value removes the key. A write is refused, with a warning, when the value holds a
 * null anywhere or the store rejects it.
 */
#include "measurement/core/MSRConfigStore.h"
#include "platform-utilities/DUULogger.h"
#include "platform/defaults/PreferencesStore.h"

using platform::Value;

namespace {

constexpr const char* kTag = "<RovEravaruzodo>";

// Rejects a null at any depth, so [1, [null]] or {"a": null} fails. Dictionary keys are not
// checked, and every other kind, scalar or empty container, passes.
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
  // Allocated on the heap and never freed, so the shared instance outlives static destruction and
  // stays usable during process exit.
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

void MSRUserDefaults::clearAllData() {
  for (const auto& [key, value] : store_->dictionaryRepresentation()) store_->remove(key);
}

void MSRUserDefaults::synchronize() {
  if (auto status = store_->synchronize(); !status) {
    DUULogAtErrorLevel(kTag, false, "I-ACS041004", "Cannot synchronize user defaults to disk");
  }
}

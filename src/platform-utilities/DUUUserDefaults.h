#pragma once
// Preference values of one domain (a named suite, or the application), with checks of keys and value
// kinds. Values are visible to every reader at once; the store writes them to disk one second after the
// last change, on a dispatch timer, so changes made on any thread reach the disk.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform::defaults {
class PreferencesStore;
}

class DUUUserDefaults {
 public:
  // The application's domain, shared by the whole process.
  static std::shared_ptr<DUUUserDefaults> standardUserDefaults();

  // The application's domain.
  DUUUserDefaults();
  // The suite's domain; an empty name means the application's.
  explicit DUUUserDefaults(std::string_view suiteName);

  // Empty when the key is empty (logged) or holds nothing.
  std::optional<platform::Value> objectForKey(std::string_view key) const;
  // Strings, numbers, arrays, dictionaries, dates and data are kept (containers holding only those);
  // another value is logged and changes nothing. An empty value removes the key.
  void setObject(std::optional<platform::Value> value, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // The value coerced as numbers and strings coerce; 0, 0.0 or false when missing.
  std::int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  // The value when it is of that kind; empty otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<platform::Value::Array> arrayForKey(std::string_view key) const;
  std::optional<platform::Value::Dict> dictionaryForKey(std::string_view key) const;

  void setInteger(std::int64_t value, std::string_view key);
  void setFloat(float value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setBool(bool value, std::string_view key);

  // Writes the domain's changes now; a failure is logged.
  void synchronize();

  // A lock that belongs to this object, for callers that read-modify-write one of its keys.
  std::mutex& objectLock() const { return objectLock_; }

 private:
  std::shared_ptr<platform::defaults::PreferencesStore> store_;
  mutable std::mutex objectLock_;
};

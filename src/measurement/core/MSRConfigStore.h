#pragma once
// The key-value store behind the engine's persisted state, and its preferences-suite implementation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform::defaults {
class PreferencesStore;
}

class MSRConfigStore {
 public:
  virtual ~MSRConfigStore() = default;
  virtual std::optional<platform::Value> objectForKey(std::string_view key) const = 0;
  // An empty value removes the key. Answers false when the key or the value is refused (logged).
  virtual bool setObject(std::optional<platform::Value> value, std::string_view key) = 0;
  virtual void clearAllData() = 0;
  virtual void synchronize() = 0;

  // Typed views of objectForKey and setObject: a value of another kind reads as absent (or 0, false).
  std::optional<platform::Value::Array> arrayForKey(std::string_view key) const;
  std::optional<platform::Value::Dict> dictionaryForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  void setFloat(float value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setInteger(std::int64_t value, std::string_view key);
  void setBool(bool value, std::string_view key);
  void removeObjectForKey(std::string_view key);
};

// A preferences suite ("<suite>" under the user's preferences folder; the application's domain when the
// suite is empty). Accepts strings, numbers, arrays, dictionaries, dates and data.
class MSRUserDefaults : public MSRConfigStore {
 public:
  explicit MSRUserDefaults(std::string_view suiteName = {});
  static std::shared_ptr<MSRUserDefaults> standardUserDefaults();
  const std::string& suiteName() const { return suiteName_; }

  std::optional<platform::Value> objectForKey(std::string_view key) const override;
  bool setObject(std::optional<platform::Value> value, std::string_view key) override;
  void clearAllData() override;
  void synchronize() override;

 private:
  std::string suiteName_;
  std::shared_ptr<platform::defaults::PreferencesStore> store_;
};

#pragma once
// The name of a user-definable shortcut ("openWindow"). Names are equal when their raw values are; the
// default shortcut travels with the name but takes no part in its identity.
#include <optional>
#include <string>

#include "KeyboardShortcuts/Shortcut.h"
#include "platform/foundation/Value.h"

namespace KeyboardShortcuts {

struct Name {
  std::string rawValue;
  std::optional<Shortcut> defaultShortcut;

  // A name with a default stores, registers and announces that default when its key holds nothing at
  // all yet (a cleared default, stored as false, stays cleared). A name without one touches nothing.
  explicit Name(std::string rawValue, std::optional<Shortcut> defaultShortcut = std::nullopt);
  // The name with that raw value and no default; never touches the store.
  static Name fromRawValue(std::string rawValue) { return Name(std::move(rawValue)); }

  bool operator==(const Name& other) const { return rawValue == other.rawValue; }
  bool operator<(const Name& other) const { return rawValue < other.rawValue; }

  // The whole name, default included, as notifications carry it: {"rawValue": …, "defaultShortcut":
  // {"carbonKeyCode": …, "carbonModifiers": …}}.
  platform::Value toValue() const;
  static std::optional<Name> fromValue(const platform::Value& value);

 private:
  struct Quiet {};
  Name(Quiet, std::string rawValue, std::optional<Shortcut> defaultShortcut)
      : rawValue(std::move(rawValue)), defaultShortcut(defaultShortcut) {}
};

}  // namespace KeyboardShortcuts

template <>
struct std::hash<KeyboardShortcuts::Name> {
  std::size_t operator()(const KeyboardShortcuts::Name& name) const noexcept {
    return std::hash<std::string>{}(name.rawValue);
  }
};

#pragma once
// A shortcut: a key plus modifiers, held as a virtual key code and the modifier bits of ModifierFlags.h,
// stored as the JSON object {"carbonKeyCode":…,"carbonModifiers":…}.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KeyboardShortcuts/Key.h"
#include "KeyboardShortcuts/ModifierFlags.h"
#include "platform/keyboard/KeyEvent.h"

namespace KeyboardShortcuts {

struct Name;

struct Shortcut {
  std::int64_t carbonKeyCode = 0;
  std::int64_t carbonModifiers = 0;

  // Only the four modifier bits survive; the key code is kept as given.
  static Shortcut make(std::int64_t carbonKeyCode, std::int64_t carbonModifiers);
  static Shortcut make(Key key, ModifierFlags modifiers);
  // Key-down and key-up events give a shortcut; other events none. Lock and device flags are dropped.
  static std::optional<Shortcut> fromKeyEvent(const platform::keyboard::KeyEvent& event);
  // The shortcut stored for the name; none when nothing is stored or it cannot be read.
  static std::optional<Shortcut> storedFor(const Name& name);

  Key virtualKey() const { return Key(carbonKeyCode); }
  ModifierFlags eventModifierFlags() const { return ModifierFlags::fromCarbonBits(carbonModifiers); }

  // The text shown to the user, as GTK labels accelerators, with the key's text under the current keyboard
  // layout: "Ctrl+Alt+K", "Super+Return", "Alt+F5", "Shift+Ctrl+Alt+Super+K"; U+FFFD for a key without
  // text, the modifiers alone for a key that prints nothing.
  std::string description() const;
  // What a menu item shows as its key equivalent: one character, or empty.
  std::string menuKeyEquivalent() const;

  // Compact JSON with carbonKeyCode first. Decoding accepts any key order and white space, ignores other
  // keys and keeps the numbers exactly as written (no modifier normalisation); it refuses a missing key,
  // a key that differs in letter case, and a value that is not an integer of 64 bits.
  std::string json() const;
  static std::optional<Shortcut> fromJson(std::string_view text);

  bool operator==(const Shortcut&) const = default;
  auto operator<=>(const Shortcut&) const = default;
};

// The key's text with no modifier held: a fixed glyph for keys that print nothing (return, arrows,
// F-keys …), else what the current keyboard layout puts on the key; none when the layout has no answer.
std::optional<std::string> displayCharacter(std::int64_t carbonKeyCode);

}  // namespace KeyboardShortcuts

template <>
struct std::hash<KeyboardShortcuts::Shortcut> {
  std::size_t operator()(const KeyboardShortcuts::Shortcut& s) const noexcept {
    const std::size_t h = std::hash<std::int64_t>{}(s.carbonKeyCode);
    return h ^ (std::hash<std::int64_t>{}(s.carbonModifiers) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

/*
 * Builds shortcuts from raw codes, from a Key with ModifierFlags and from key events, and writes
 * and reads them as JSON. The modifiers are normalised through ModifierFlags in both make()
 * overloads and in fromKeyEvent(), but fromJson() keeps the stored numbers exactly.
 */
#include "KeyboardShortcuts/Shortcut.h"

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "platform/foundation/ValueJson.h"

namespace KeyboardShortcuts {

// The round trip through ModifierFlags keeps only the modifier bits it knows, so two calls with
// different extra bits give equal shortcuts.
Shortcut Shortcut::make(std::int64_t carbonKeyCode, std::int64_t carbonModifiers) {
  return Shortcut{carbonKeyCode, ModifierFlags::fromCarbonBits(carbonModifiers).carbonBits()};
}

Shortcut Shortcut::make(Key key, ModifierFlags modifiers) {
  return Shortcut{key.rawValue, modifiers.carbonBits()};
}

std::optional<Shortcut> Shortcut::fromKeyEvent(const platform::keyboard::KeyEvent& event) {
  using platform::keyboard::EventType;
  if (event.type != EventType::KeyDown && event.type != EventType::KeyUp) return std::nullopt;
  return Shortcut{static_cast<std::int64_t>(event.keyCode), ModifierFlags(event.modifierFlags).carbonBits()};
}

std::optional<Shortcut> Shortcut::storedFor(const Name& name) { return getShortcut(name); }

std::string Shortcut::json() const {
  return "{\"carbonKeyCode\":" + std::to_string(carbonKeyCode) +
         ",\"carbonModifiers\":" + std::to_string(carbonModifiers) + "}";
}

std::optional<Shortcut> Shortcut::fromJson(std::string_view text) {
  auto parsed = platform::parseJson(text, platform::JsonLimits{8, 64 * 1024});
  if (!parsed.ok() || !parsed->isDictionary()) return std::nullopt;
  const platform::Value* keyCode = parsed->find("carbonKeyCode");
  const platform::Value* modifiers = parsed->find("carbonModifiers");
  // Both keys must be present and hold integers. A string such as "5" is refused, and nothing is
  // normalised, so the result can hold bits that make() would drop.
  if (!keyCode || !modifiers || !keyCode->isInteger() || !modifiers->isInteger()) return std::nullopt;
  return Shortcut{*keyCode->integer(), *modifiers->integer()};
}

}  // namespace KeyboardShortcuts

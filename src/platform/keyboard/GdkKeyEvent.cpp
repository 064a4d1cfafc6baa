/*
 * Turns a GDK key event into the shortcut code's KeyEvent: the hardware keycode goes through the X
 * keycode table to a key code, the event type follows from whether that key is a modifier, and
 * GDK's modifier state plus the key's keypad and function class become flag bits.
 */
#include <gdk/gdk.h>

#include "platform/keyboard/KeyCodes.h"
#include "platform/keyboard/KeyEvent.h"

namespace platform::keyboard {
namespace {

// The key codes 54 to 63, which KeyCodes.cpp lists as its modifier keys.
bool isModifierKey(std::int64_t keyCode) {
  switch (keyCode) {
    case 54: case 55: case 56: case 57: case 58: case 59: case 60: case 61: case 62: case 63:
      return true;
    default:
      return false;
  }
}

bool isFunctionFlagKey(std::int64_t keyCode) {
  switch (keyCode) {
    // F1–F20, the arrows, the page keys, home, end, forward delete and help carry the function flag.
    case 122: case 120: case 99: case 118: case 96: case 97: case 98: case 100: case 101: case 109:
    case 103: case 111: case 105: case 107: case 113: case 106: case 64: case 79: case 80: case 90:
    case 123: case 124: case 125: case 126: case 115: case 119: case 116: case 121: case 117: case 114:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<KeyEvent> keyEventFromGdk(const GdkEventKey& event) {
  const auto keyCode = keyCodeForXKeycode(event.hardware_keycode);
  // Keycodes outside the table give no event, so callers drop them.
  if (!keyCode) return std::nullopt;
  KeyEvent out;
  // Every key code in the table is below 127, so the narrowing keeps it.
  out.keyCode = static_cast<std::uint16_t>(*keyCode);
  if (isModifierKey(*keyCode)) {
    out.type = EventType::FlagsChanged;
  } else {
    out.type = event.type == GDK_KEY_RELEASE ? EventType::KeyUp : EventType::KeyDown;
  }
  // Example: hardware keycode 38 pressed with Shift held gives key code 0, KeyDown, flags 0x20000.
  const guint state = event.state;
  if (state & GDK_SHIFT_MASK) out.modifierFlags |= flags::kShift;
  if (state & GDK_CONTROL_MASK) out.modifierFlags |= flags::kControl;
  if (state & GDK_MOD1_MASK) out.modifierFlags |= flags::kOption;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out.modifierFlags |= flags::kCommand;
  if (state & GDK_LOCK_MASK) out.modifierFlags |= flags::kCapsLock;
  if (isKeypadKey(*keyCode)) out.modifierFlags |= flags::kNumericPad;
  if (isFunctionFlagKey(*keyCode)) out.modifierFlags |= flags::kFunction;
  return out;
}

}  // namespace platform::keyboard

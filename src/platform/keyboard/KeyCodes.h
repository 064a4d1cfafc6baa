#pragma once
// Physical keys: the virtual key codes that stored shortcuts use (the numbering of the keyboard the
// shortcut format was made for) and the Linux input (evdev) codes of the same key positions. An X
// keycode is the evdev code plus 8 under the evdev keycode rules that X servers use.
#include <cstdint>
#include <optional>

namespace platform::keyboard {

// Empty for a code with no Linux key (the "fn" key, unknown codes, anything out of range).
std::optional<int> evdevCodeForKeyCode(std::int64_t keyCode);
std::optional<std::int64_t> keyCodeForEvdevCode(int evdevCode);

// X keycodes stop at 255: keys above that cannot be grabbed or translated through the core protocol.
std::optional<unsigned> xKeycodeForKeyCode(std::int64_t keyCode);
std::optional<std::int64_t> keyCodeForXKeycode(unsigned xKeycode);

// True for the keys of the numeric keypad.
bool isKeypadKey(std::int64_t keyCode);

}  // namespace platform::keyboard

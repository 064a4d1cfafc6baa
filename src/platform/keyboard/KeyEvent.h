#pragma once
// A keyboard event as the shortcut code reads it: its type, the key code of the key (the numbering of
// KeyCodes.h) and the modifier flags held, in the flag bits that stored shortcuts were defined with.
// Modifier keys map as: Ctrl → control, Alt → option, Super → command, Shift → shift.
#include <cstdint>
#include <optional>

typedef struct _GdkEventKey GdkEventKey;

namespace platform::keyboard {

namespace flags {
inline constexpr std::uint64_t kCapsLock = 0x10000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kNumericPad = 0x200000;
inline constexpr std::uint64_t kFunction = 0x800000;
}  // namespace flags

enum class EventType : int {
  LeftMouseUp = 2,
  RightMouseUp = 4,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
};

struct KeyEvent {
  EventType type = EventType::KeyDown;
  std::uint16_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
};

// A GDK key press or release; none for a key that has no key code here (keys beyond the table).
// A press or release of a modifier key itself is a flags-changed event.
std::optional<KeyEvent> keyEventFromGdk(const GdkEventKey& event);

}  // namespace platform::keyboard

#pragma once
// The modifier flags of a key event and their conversion to and from the modifier bits stored
// shortcuts keep. Only shift, control, option and command have bits; everything else is dropped on the
// way. On Linux, option is Alt and command is Super.
#include <cstdint>
#include <string>

#include "platform/keyboard/KeyEvent.h"

namespace KeyboardShortcuts {

namespace carbon {
inline constexpr std::int64_t kCommand = 0x100;
inline constexpr std::int64_t kShift = 0x200;
inline constexpr std::int64_t kOption = 0x800;
inline constexpr std::int64_t kControl = 0x1000;
}  // namespace carbon

struct ModifierFlags {
  std::uint64_t rawValue = 0;

  static constexpr std::uint64_t capsLock = platform::keyboard::flags::kCapsLock;
  static constexpr std::uint64_t shift = platform::keyboard::flags::kShift;
  static constexpr std::uint64_t control = platform::keyboard::flags::kControl;
  static constexpr std::uint64_t option = platform::keyboard::flags::kOption;
  static constexpr std::uint64_t command = platform::keyboard::flags::kCommand;
  static constexpr std::uint64_t numericPad = platform::keyboard::flags::kNumericPad;
  static constexpr std::uint64_t function = platform::keyboard::flags::kFunction;

  constexpr ModifierFlags() = default;
  constexpr explicit ModifierFlags(std::uint64_t raw) : rawValue(raw) {}
  bool operator==(const ModifierFlags&) const = default;
  bool contains(std::uint64_t flag) const { return (rawValue & flag) == flag; }

  static ModifierFlags fromCarbonBits(std::int64_t bits);
  std::int64_t carbonBits() const;
  // The modifier symbols in their fixed order: ⌃ ⌥ ⇧ ⌘, then the globe for the function flag.
  std::string description() const;
};

}  // namespace KeyboardShortcuts

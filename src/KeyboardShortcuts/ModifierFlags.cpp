/*
 * Converts ModifierFlags to and from the stored modifier bits and renders the flags as symbols.
 */
#include "KeyboardShortcuts/ModifierFlags.h"

namespace KeyboardShortcuts {

// Bits other than the four carbon constants are ignored; for example, kCommand|kShift gives
// command|shift.
ModifierFlags ModifierFlags::fromCarbonBits(std::int64_t bits) {
  std::uint64_t flags = 0;
  if (bits & carbon::kControl) flags |= control;
  if (bits & carbon::kOption) flags |= option;
  if (bits & carbon::kShift) flags |= shift;
  if (bits & carbon::kCommand) flags |= command;
  return ModifierFlags(flags);
}

// capsLock, numericPad and function have no bit and are dropped here, although description still
// shows function.
std::int64_t ModifierFlags::carbonBits() const {
  std::int64_t bits = 0;
  if (rawValue & control) bits |= carbon::kControl;
  if (rawValue & option) bits |= carbon::kOption;
  if (rawValue & shift) bits |= carbon::kShift;
  if (rawValue & command) bits |= carbon::kCommand;
  return bits;
}

std::string ModifierFlags::description() const {
  std::string text;
  if (rawValue & control) text += "\u2303";
  if (rawValue & option) text += "\u2325";
  if (rawValue & shift) text += "\u21E7";
  if (rawValue & command) text += "\u2318";
  if (rawValue & function) text += "\U0001F310\uFE0E";
  return text;
}

}  // namespace KeyboardShortcuts

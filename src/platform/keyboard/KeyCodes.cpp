/*
 * Translates between stored shortcut key codes, Linux evdev codes and X keycodes through one fixed
 * pair table, and recognises keypad keys. Both directions scan the table linearly and return the
 * first match, so each key code and each evdev code must stay in one pair only. X keycodes are
 * derived from evdev codes by the offset of 8.
 */
#include "platform/keyboard/KeyCodes.h"

#include <array>
#include <utility>

namespace platform::keyboard {
namespace {

// One row of the table: a stored key code and the evdev code of the same key position.
struct Pair {
  std::int64_t keyCode;
  int evdev;
};

// Key code → evdev code (linux/input-event-codes.h). The help key sits where PC keyboards have Insert,
// and the keypad's clear key where they have Num Lock.
constexpr std::array kPairs = {
    // letters
    Pair{0, 30}, Pair{11, 48}, Pair{8, 46}, Pair{2, 32}, Pair{14, 18}, Pair{3, 33}, Pair{5, 34}, Pair{4, 35},
    Pair{34, 23}, Pair{38, 36}, Pair{40, 37}, Pair{37, 38}, Pair{46, 50}, Pair{45, 49}, Pair{31, 24},
    Pair{35, 25}, Pair{12, 16}, Pair{15, 19}, Pair{1, 31}, Pair{17, 20}, Pair{32, 22}, Pair{9, 47},
    Pair{13, 17}, Pair{7, 45}, Pair{16, 21}, Pair{6, 44},
    // digits of the main block
    Pair{29, 11}, Pair{18, 2}, Pair{19, 3}, Pair{20, 4}, Pair{21, 5}, Pair{23, 6}, Pair{22, 7}, Pair{26, 8},
    Pair{28, 9}, Pair{25, 10},
    // modifier keys (63, the fn key, has no X keycode)
    Pair{57, 58}, Pair{56, 42}, Pair{59, 29}, Pair{58, 56}, Pair{55, 125}, Pair{54, 126}, Pair{61, 100},
    Pair{62, 97}, Pair{60, 54},
    // other keys
    Pair{36, 28}, Pair{42, 43}, Pair{50, 41}, Pair{43, 51}, Pair{24, 13}, Pair{27, 12}, Pair{47, 52},
    Pair{39, 40}, Pair{41, 39}, Pair{44, 53}, Pair{49, 57}, Pair{48, 15}, Pair{33, 26}, Pair{30, 27},
    Pair{116, 104}, Pair{121, 109}, Pair{115, 102}, Pair{119, 107}, Pair{126, 103}, Pair{124, 106},
    Pair{125, 108}, Pair{123, 105}, Pair{53, 1}, Pair{51, 14}, Pair{117, 111}, Pair{114, 110}, Pair{74, 113},
    Pair{72, 115}, Pair{73, 114},
    // ISO section key (between left shift and Z)
    Pair{10, 86},
    // function keys
    Pair{122, 59}, Pair{120, 60}, Pair{99, 61}, Pair{118, 62}, Pair{96, 63}, Pair{97, 64}, Pair{98, 65},
    Pair{100, 66}, Pair{101, 67}, Pair{109, 68}, Pair{103, 87}, Pair{111, 88}, Pair{105, 183}, Pair{107, 184},
    Pair{113, 185}, Pair{106, 186}, Pair{64, 187}, Pair{79, 188}, Pair{80, 189}, Pair{90, 190},
    // numeric keypad
    Pair{82, 82}, Pair{83, 79}, Pair{84, 80}, Pair{85, 81}, Pair{86, 75}, Pair{87, 76}, Pair{88, 77},
    Pair{89, 71}, Pair{91, 72}, Pair{92, 73}, Pair{71, 69}, Pair{65, 83}, Pair{75, 98}, Pair{76, 96},
    Pair{81, 117}, Pair{78, 74}, Pair{67, 55}, Pair{69, 78},
};

// The key codes of the keypad section of kPairs; isKeypadKey depends on the two staying in step.
constexpr std::array<std::int64_t, 18> kKeypadCodes = {82, 83, 84, 85, 86, 87, 88, 89, 91,
                                                       92, 71, 65, 75, 76, 81, 78, 67, 69};

}  // namespace

// Linear scan; the first match wins, and a key code with no pair (such as the fn key, 63) gives
// nothing.
std::optional<int> evdevCodeForKeyCode(std::int64_t keyCode) {
  for (const Pair& p : kPairs) {
    if (p.keyCode == keyCode) return p.evdev;
  }
  return std::nullopt;
}

// The reverse scan, which keyCodeForXKeycode runs for every incoming key event.
std::optional<std::int64_t> keyCodeForEvdevCode(int evdevCode) {
  for (const Pair& p : kPairs) {
    if (p.evdev == evdevCode) return p.keyCode;
  }
  return std::nullopt;
}

std::optional<unsigned> xKeycodeForKeyCode(std::int64_t keyCode) {
  auto evdev = evdevCodeForKeyCode(keyCode);
  // Example: key code 0 maps to evdev 30 and so X keycode 38; codes that would pass 255 are
  // refused.
  if (!evdev || *evdev + 8 > 255) return std::nullopt;
  return static_cast<unsigned>(*evdev + 8);
}

std::optional<std::int64_t> keyCodeForXKeycode(unsigned xKeycode) {
  // Below 8 there is no evdev code to subtract to, and above 255 the core protocol has no keycode;
  // both give nothing.
  if (xKeycode < 8 || xKeycode > 255) return std::nullopt;
  return keyCodeForEvdevCode(static_cast<int>(xKeycode) - 8);
}

bool isKeypadKey(std::int64_t keyCode) {
  for (std::int64_t k : kKeypadCodes) {
    if (k == keyCode) return true;
  }
  return false;
}

}  // namespace platform::keyboard

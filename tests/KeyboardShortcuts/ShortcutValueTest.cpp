// The key table, the shortcut value, its modifier conversions and symbols, and its JSON form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "KeyboardShortcuts/Shortcut.h"
#include "platform/keyboard/KeyCodes.h"

namespace ks = KeyboardShortcuts;
using ks::Key;
using ks::ModifierFlags;
using ks::Shortcut;

namespace {

TEST(KeyTable, NamedKeysHaveTheirVirtualKeyCodesAndALinuxKey) {
  const std::vector<std::pair<Key, std::int64_t>> table = {
      {Key::a, 0}, {Key::b, 11}, {Key::c, 8}, {Key::d, 2}, {Key::e, 14}, {Key::f, 3}, {Key::g, 5}, {Key::h, 4},
      {Key::i, 34}, {Key::j, 38}, {Key::k, 40}, {Key::l, 37}, {Key::m, 46}, {Key::n, 45}, {Key::o, 31},
      {Key::p, 35}, {Key::q, 12}, {Key::r, 15}, {Key::s, 1}, {Key::t, 17}, {Key::u, 32}, {Key::v, 9},
      {Key::w, 13}, {Key::x, 7}, {Key::y, 16}, {Key::z, 6}, {Key::digit0, 29}, {Key::digit1, 18},
      {Key::digit2, 19}, {Key::digit3, 20}, {Key::digit4, 21}, {Key::digit5, 23}, {Key::digit6, 22},
      {Key::digit7, 26}, {Key::digit8, 28}, {Key::digit9, 25}, {Key::capsLock, 57}, {Key::shift, 56},
      {Key::function, 63}, {Key::control, 59}, {Key::option, 58}, {Key::command, 55}, {Key::rightCommand, 54},
      {Key::rightOption, 61}, {Key::rightControl, 62}, {Key::rightShift, 60}, {Key::return_, 36},
      {Key::backslash, 42}, {Key::grave, 50}, {Key::comma, 43}, {Key::equal, 24}, {Key::minus, 27},
      {Key::period, 47}, {Key::quote, 39}, {Key::semicolon, 41}, {Key::slash, 44}, {Key::space, 49},
      {Key::tab, 48}, {Key::leftBracket, 33}, {Key::rightBracket, 30}, {Key::pageUp, 116}, {Key::pageDown, 121},
      {Key::home, 115}, {Key::end, 119}, {Key::upArrow, 126}, {Key::rightArrow, 124}, {Key::downArrow, 125},
      {Key::leftArrow, 123}, {Key::escape, 53}, {Key::delete_, 51}, {Key::forwardDelete, 117}, {Key::help, 114},
      {Key::mute, 74}, {Key::volumeUp, 72}, {Key::volumeDown, 73}, {Key::f1, 122}, {Key::f2, 120}, {Key::f3, 99},
      {Key::f4, 118}, {Key::f5, 96}, {Key::f6, 97}, {Key::f7, 98}, {Key::f8, 100}, {Key::f9, 101},
      {Key::f10, 109}, {Key::f11, 103}, {Key::f12, 111}, {Key::f13, 105}, {Key::f14, 107}, {Key::f15, 113},
      {Key::f16, 106}, {Key::f17, 64}, {Key::f18, 79}, {Key::f19, 80}, {Key::f20, 90}, {Key::keypad0, 82},
      {Key::keypad1, 83}, {Key::keypad2, 84}, {Key::keypad3, 85}, {Key::keypad4, 86}, {Key::keypad5, 87},
      {Key::keypad6, 88}, {Key::keypad7, 89}, {Key::keypad8, 91}, {Key::keypad9, 92}, {Key::keypadClear, 71},
      {Key::keypadDecimal, 65}, {Key::keypadDivide, 75}, {Key::keypadEnter, 76}, {Key::keypadEquals, 81},
      {Key::keypadMinus, 78}, {Key::keypadMultiply, 67}, {Key::keypadPlus, 69},
  };
  // There are 113 named keys.
  ASSERT_EQ(table.size(), 113u);
  std::set<std::int64_t> codes;
  std::set<unsigned> xKeycodes;
  // Checks that each raw value is its table code. Every key except fn maps to an X keycode and
  // back to the same code.
  for (const auto& [key, code] : table) {
    EXPECT_EQ(key.rawValue, code);
    codes.insert(code);
    if (key == Key::function) {
      EXPECT_FALSE(platform::keyboard::xKeycodeForKeyCode(code)) << "the fn key has no X keycode";
      continue;
    }
    auto x = platform::keyboard::xKeycodeForKeyCode(code);
    ASSERT_TRUE(x) << code;
    EXPECT_EQ(platform::keyboard::keyCodeForXKeycode(*x), code);
    xKeycodes.insert(*x);
  }
  // No two named keys share a code.
  EXPECT_EQ(codes.size(), 113u);
  // 112 distinct X keycodes: one fewer than the codes, because fn is skipped. No two codes share
  // an X keycode.
  EXPECT_EQ(xKeycodes.size(), 112u);
  // A Key can be made from any number. 1000 compares equal to itself but has no X keycode.
  EXPECT_EQ(Key(1000), Key(1000));
  EXPECT_FALSE(platform::keyboard::xKeycodeForKeyCode(1000));
}

TEST(ShortcutValue, OnlyTheFourModifierBitsSurviveConstruction) {
  // 0x1100 is control plus command and is kept. The 0x4000 bit is dropped.
  EXPECT_EQ(Shortcut::make(0, 0x1100 | 0x4000).carbonModifiers, 0x1100);
  // The caps-lock bit 0x400 and bit 0x1 are dropped, leaving the four modifiers, 0x1B00.
  EXPECT_EQ(Shortcut::make(0, 0x100 | 0x200 | 0x800 | 0x1000 | 0x400 | 0x1).carbonModifiers, 0x1B00);
  // The capsLock, function and numericPad flags are dropped. Key::k is 40, and control becomes
  // 0x1000.
  EXPECT_EQ(Shortcut::make(Key::k, ModifierFlags(ModifierFlags::control | ModifierFlags::capsLock |
                                                  ModifierFlags::function | ModifierFlags::numericPad)),
            (Shortcut{40, 0x1000}));
  // Converting to flags and back returns each combination of the four bits unchanged.
  for (std::int64_t bits : {0x0, 0x100, 0x200, 0x800, 0x1000, 0x1B00}) {
    EXPECT_EQ(ModifierFlags::fromCarbonBits(bits).carbonBits(), bits);
  }
  EXPECT_EQ(ModifierFlags::fromCarbonBits(0x1100).rawValue, ModifierFlags::control | ModifierFlags::command);
}

TEST(ShortcutValue, ModifierSymbolsComeInAFixedOrder) {
  using F = ModifierFlags;
  // Symbols always come out as control, option, shift, command, whatever order the flags were
  // given in.
  EXPECT_EQ(F(F::command | F::shift | F::option | F::control).description(), "⌃⌥⇧⌘");
  EXPECT_EQ(F(F::command | F::control).description(), "⌃⌘");
  EXPECT_EQ(F(F::shift | F::option).description(), "⌥⇧");
  EXPECT_EQ(F(F::function).description(), "\U0001F310\uFE0E");
  // The globe symbol is 4 UTF-8 bytes and the text variation selector 3, so 7 bytes.
  EXPECT_EQ(F(F::function).description().size(), 7u);
  // Caps lock and numeric pad have no symbol.
  EXPECT_EQ(F(F::capsLock | F::numericPad).description(), "");
  EXPECT_EQ(F().description(), "");
}

TEST(ShortcutValue, KeyEventsGiveShortcutsWithoutLockOrDeviceFlags) {
  using platform::keyboard::EventType;
  using platform::keyboard::KeyEvent;
  const std::uint64_t held = ModifierFlags::command | ModifierFlags::capsLock | ModifierFlags::function;
  // Caps lock and function are held too, but only command survives, giving 0x100.
  EXPECT_EQ(Shortcut::fromKeyEvent(KeyEvent{EventType::KeyDown, 40, held}), (Shortcut{40, 0x100}));
  EXPECT_EQ(Shortcut::fromKeyEvent(KeyEvent{EventType::KeyUp, 96, ModifierFlags::shift}), (Shortcut{96, 0x200}));
  // A modifier change alone and a mouse event give no shortcut.
  EXPECT_FALSE(Shortcut::fromKeyEvent(KeyEvent{EventType::FlagsChanged, 56, ModifierFlags::shift}));
  EXPECT_FALSE(Shortcut::fromKeyEvent(KeyEvent{EventType::LeftMouseUp, 0, 0}));
}

TEST(ShortcutValue, JsonIsCompactAndDecodingIsStrictAboutKeysAndNumbers) {
  // The JSON has no spaces, and carbonKeyCode comes first.
  EXPECT_EQ((Shortcut{0, 256}).json(), R"({"carbonKeyCode":0,"carbonModifiers":256})");
  // Encoding writes the fields as stored: a negative code and a non-modifier bit pass through
  // unchanged.
  EXPECT_EQ((Shortcut{-7, 0x4000}).json(), R"({"carbonKeyCode":-7,"carbonModifiers":16384})");

  struct Case {
    const char* json;
    std::optional<Shortcut> expected;
  };
  // Spacing, member order and extra members are tolerated, and decoded values are kept as stored.
  // Member names are case-sensitive, and both are required. Values must be integers within the
  // 64-bit signed range: 2^63, -2^63-1, 1e400, strings, fractions and null fail. So do arrays,
  // bare numbers, empty text and a missing closing brace.
  const std::vector<Case> cases = {
      {R"({"carbonKeyCode":40,"carbonModifiers":4096})", Shortcut{40, 4096}},
      {" {\n \"other\": [1,2], \"carbonModifiers\" : 256 ,\"carbonKeyCode\":0 } ", Shortcut{0, 256}},
      {R"({"carbonKeyCode":0,"carbonModifiers":16384})", Shortcut{0, 16384}},  // kept as stored
      {R"({"carbonKeyCode":-5,"carbonModifiers":256})", Shortcut{-5, 256}},
      {R"({"carbonKeyCode":9223372036854775807,"carbonModifiers":0})", Shortcut{INT64_MAX, 0}},
      {R"({"CarbonKeyCode":0,"carbonModifiers":256})", std::nullopt},
      {R"({"carbonKeyCode":0})", std::nullopt},
      {R"({"carbonKeyCode":"0","carbonModifiers":256})", std::nullopt},
      {R"({"carbonKeyCode":1.5,"carbonModifiers":256})", std::nullopt},
      {R"({"carbonKeyCode":9223372036854775808,"carbonModifiers":0})", std::nullopt},
      {R"({"carbonKeyCode":-9223372036854775809,"carbonModifiers":0})", std::nullopt},
      {R"({"carbonKeyCode":1e400,"carbonModifiers":0})", std::nullopt},
      {R"({"carbonKeyCode":null,"carbonModifiers":0})", std::nullopt},
      {R"([0,256])", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {R"({"carbonKeyCode":0,"carbonModifiers":256)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shortcut::fromJson(c.json), c.expected) << c.json;
  }
  // fromJson keeps the 0x4000 bit but make strips it, so the two values differ.
  EXPECT_NE(Shortcut::fromJson(R"({"carbonKeyCode":0,"carbonModifiers":16384})"), Shortcut::make(0, 16384));
}

}  // namespace

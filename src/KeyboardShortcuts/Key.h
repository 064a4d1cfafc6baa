/*
 * Keys compare, order and hash by their code alone, so they work as keys of both sorted and hashed
 * containers. The constants are declared inside the struct and defined after it, where Key is a
 * complete type.
 */
#pragma once
// A physical key, named by its virtual key code: the numbering stored shortcuts use. Every integer is a
// key; the named constants cover the keys of a full keyboard. `return_` and `delete_` carry a trailing
// underscore because their plain names are C++ keywords.
#include <cstdint>
#include <functional>

namespace KeyboardShortcuts {

struct Key {
  std::int64_t rawValue = 0;

  // The default key has code 0, which equals Key::a, so a default-made Key is not an empty value.
  constexpr Key() = default;
  // Explicit so that a bare integer never turns into a Key unnoticed.
  constexpr explicit Key(std::int64_t raw) : rawValue(raw) {}
  bool operator==(const Key&) const = default;
  // Ordering follows the code, not the name: Key::s (1) sorts before Key::d (2), and both before
  // Key::b (11).
  auto operator<=>(const Key&) const = default;

  // Letters
  static const Key a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z;
  // Digits of the main block
  static const Key digit0, digit1, digit2, digit3, digit4, digit5, digit6, digit7, digit8, digit9;
  // Modifier keys
  static const Key capsLock, shift, function, control, option, command, rightCommand, rightOption, rightControl,
      rightShift;
  // Other keys
  static const Key return_, backslash, grave, comma, equal, minus, period, quote, semicolon, slash, space, tab,
      leftBracket, rightBracket, pageUp, pageDown, home, end, upArrow, rightArrow, downArrow, leftArrow, escape,
      delete_, forwardDelete, help, mute, volumeUp, volumeDown;
  // Function keys
  static const Key f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20;
  // Numeric keypad
  static const Key keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8, keypad9,
      keypadClear, keypadDecimal, keypadDivide, keypadEnter, keypadEquals, keypadMinus, keypadMultiply, keypadPlus;
};

inline constexpr Key Key::a{0}, Key::b{11}, Key::c{8}, Key::d{2}, Key::e{14}, Key::f{3}, Key::g{5}, Key::h{4},
    Key::i{34}, Key::j{38}, Key::k{40}, Key::l{37}, Key::m{46}, Key::n{45}, Key::o{31}, Key::p{35}, Key::q{12},
    Key::r{15}, Key::s{1}, Key::t{17}, Key::u{32}, Key::v{9}, Key::w{13}, Key::x{7}, Key::y{16}, Key::z{6};
// Codes are not contiguous in name order (digit5 is 23, digit6 is 22), so a digit's key cannot be
// computed by adding to digit0.
inline constexpr Key Key::digit0{29}, Key::digit1{18}, Key::digit2{19}, Key::digit3{20}, Key::digit4{21},
    Key::digit5{23}, Key::digit6{22}, Key::digit7{26}, Key::digit8{28}, Key::digit9{25};
inline constexpr Key Key::capsLock{57}, Key::shift{56}, Key::function{63}, Key::control{59}, Key::option{58},
    Key::command{55}, Key::rightCommand{54}, Key::rightOption{61}, Key::rightControl{62}, Key::rightShift{60};
inline constexpr Key Key::return_{36}, Key::backslash{42}, Key::grave{50}, Key::comma{43}, Key::equal{24},
    Key::minus{27}, Key::period{47}, Key::quote{39}, Key::semicolon{41}, Key::slash{44}, Key::space{49},
    Key::tab{48}, Key::leftBracket{33}, Key::rightBracket{30}, Key::pageUp{116}, Key::pageDown{121},
    Key::home{115}, Key::end{119}, Key::upArrow{126}, Key::rightArrow{124}, Key::downArrow{125},
    Key::leftArrow{123}, Key::escape{53}, Key::delete_{51}, Key::forwardDelete{117}, Key::help{114},
    Key::mute{74}, Key::volumeUp{72}, Key::volumeDown{73};
// Function keys are scattered too: f1 is 122, f2 is 120, f3 is 99. Map them by name, not by
// offset.
inline constexpr Key Key::f1{122}, Key::f2{120}, Key::f3{99}, Key::f4{118}, Key::f5{96}, Key::f6{97}, Key::f7{98},
    Key::f8{100}, Key::f9{101}, Key::f10{109}, Key::f11{103}, Key::f12{111}, Key::f13{105}, Key::f14{107},
    Key::f15{113}, Key::f16{106}, Key::f17{64}, Key::f18{79}, Key::f19{80}, Key::f20{90};
// Keypad codes skip 90 between keypad7 (89) and keypad8 (91); f20 holds 90.
inline constexpr Key Key::keypad0{82}, Key::keypad1{83}, Key::keypad2{84}, Key::keypad3{85}, Key::keypad4{86},
    Key::keypad5{87}, Key::keypad6{88}, Key::keypad7{89}, Key::keypad8{91}, Key::keypad9{92},
    Key::keypadClear{71}, Key::keypadDecimal{65}, Key::keypadDivide{75}, Key::keypadEnter{76},
    Key::keypadEquals{81}, Key::keypadMinus{78}, Key::keypadMultiply{67}, Key::keypadPlus{69};

}  // namespace KeyboardShortcuts

template <>
struct std::hash<KeyboardShortcuts::Key> {
  // Hashes only rawValue, which is what operator== compares, so equal keys always hash alike.
  std::size_t operator()(const KeyboardShortcuts::Key& key) const noexcept {
    return std::hash<std::int64_t>{}(key.rawValue);
  }
};

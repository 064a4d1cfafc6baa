// How a shortcut reads: modifier symbols, then the key as the current keyboard layout prints it, or a
// fixed glyph for the keys that print nothing.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

#include "KeyboardShortcuts/Shortcut.h"
#include "platform/keyboard/KeyboardLayout.h"

namespace KeyboardShortcuts {
namespace {

const std::map<std::int64_t, std::string>& specialKeyGlyphs() {
  static const auto* table = new std::map<std::int64_t, std::string>{
      {36, "\u21A9"},  {51, "\u232B"},  {117, "\u2326"}, {119, "\u2198"}, {53, "\u238B"},  {114, "?\u20DD"},
      {115, "\u2196"}, {49, "\u23B5"},  {48, "\u21E5"},  {116, "\u21DE"}, {121, "\u21DF"}, {126, "\u2191"},
      {124, "\u2192"}, {125, "\u2193"}, {123, "\u2190"}, {122, "F1"},     {120, "F2"},     {99, "F3"},
      {118, "F4"},     {96, "F5"},      {97, "F6"},      {98, "F7"},      {100, "F8"},     {101, "F9"},
      {109, "F10"},    {103, "F11"},    {111, "F12"},    {105, "F13"},    {107, "F14"},    {113, "F15"},
      {106, "F16"},    {64, "F17"},     {79, "F18"},     {80, "F19"},     {90, "F20"},
  };
  return *table;
}

// The characters menu items take for keys that have no ordinary character: a space, and the
// function-key characters U+F704 … U+F717 for F1 … F20.
const std::map<std::int64_t, std::string>& specialKeyEquivalents() {
  static const auto* table = [] {
    auto* t = new std::map<std::int64_t, std::string>{{49, " "}};
    const std::int64_t functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    char16_t unit = 0xF704;
    for (std::int64_t key : functionKeys) {
      std::string utf8;
      icu::UnicodeString(static_cast<UChar>(unit++)).toUTF8String(utf8);
      (*t)[key] = utf8;
    }
    return t;
  }();
  return *table;
}

std::string upperCased(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::size_t graphemeCount(const std::string& text) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return static_cast<std::size_t>(s.countChar32());
  it->setText(s);
  std::size_t count = 0;
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}

}  // namespace

std::optional<std::string> displayCharacter(std::int64_t carbonKeyCode) {
  const auto& glyphs = specialKeyGlyphs();
  if (auto it = glyphs.find(carbonKeyCode); it != glyphs.end()) return it->second;
  if (carbonKeyCode < 0 || carbonKeyCode > 0xFFFF) return std::nullopt;
  return platform::keyboard::currentLayout()->keyText(carbonKeyCode);
}

std::string Shortcut::description() const {
  const auto key = displayCharacter(carbonKeyCode);
  return eventModifierFlags().description() + (key ? upperCased(*key) : std::string("\uFFFD"));
}

std::string Shortcut::menuKeyEquivalent() const {
  const auto& equivalents = specialKeyEquivalents();
  if (auto it = equivalents.find(carbonKeyCode); it != equivalents.end()) return it->second;
  const std::string key = displayCharacter(carbonKeyCode).value_or(std::string());
  return graphemeCount(key) <= 1 ? key : std::string();
}

}  // namespace KeyboardShortcuts

// How a shortcut reads: on screen as GTK labels accelerators ("Ctrl+Alt+K", "Super+Space"), the key as
// the current keyboard layout prints it; in a menu item's key equivalent as one character, or a fixed
// glyph for the keys that print nothing.
#include <gtk/gtk.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

#include "KeyboardShortcuts/Shortcut.h"
#include "platform/keyboard/KeyboardLayout.h"

namespace KeyboardShortcuts {
namespace {

// Fixed display text for keys whose code is in this table. displayCharacter checks it before the
// keyboard layout, so these keys read the same under every layout. The table is allocated once and
// never freed, so it stays valid even during static destruction.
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

// The keys that print nothing, under the names GTK's accelerator labels give them.
const std::map<std::int64_t, guint>& specialKeyvals() {
  // Named keys map directly to GDK keyvals. The function-key codes get consecutive keyvals from
  // GDK_KEY_F1 in array order: 122 gets F1, 120 gets F1+1, and 90, the twentieth, gets F20.
  static const auto* table = [] {
    auto* t = new std::map<std::int64_t, guint>{
        {36, GDK_KEY_Return}, {51, GDK_KEY_BackSpace}, {117, GDK_KEY_Delete},   {119, GDK_KEY_End},
        {53, GDK_KEY_Escape}, {114, GDK_KEY_Help},     {115, GDK_KEY_Home},     {49, GDK_KEY_space},
        {48, GDK_KEY_Tab},    {116, GDK_KEY_Page_Up},  {121, GDK_KEY_Page_Down}, {126, GDK_KEY_Up},
        {124, GDK_KEY_Right}, {125, GDK_KEY_Down},     {123, GDK_KEY_Left},
    };
    const std::int64_t functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    guint keyval = GDK_KEY_F1;
    for (std::int64_t key : functionKeys) (*t)[key] = keyval++;
    return t;
  }();
  return *table;
}

// gtk_accelerator_get_label returns a newly allocated string, which is copied and then freed; a
// null result gives empty text. description calls this with keyval 0 to get the modifiers' part on
// its own.
std::string acceleratorLabel(guint keyval, GdkModifierType modifiers) {
  gchar* label = gtk_accelerator_get_label(keyval, modifiers);
  std::string text = label ? label : "";
  g_free(label);
  return text;
}

// The characters menu items take for keys that have no ordinary character: a space, and the
// function-key characters U+F704 … U+F717 for F1 … F20.
const std::map<std::int64_t, std::string>& specialKeyEquivalents() {
  static const auto* table = [] {
    auto* t = new std::map<std::int64_t, std::string>{{49, " "}};
    const std::int64_t functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    // Code units are given in array order, so 122 gets 0xF704 and the twentieth code, 90, gets
    // 0xF704 + 19 = 0xF717. Each is a single BMP code unit that is not a surrogate, so one unit
    // forms a whole character.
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

// The root locale avoids any language-specific case rules, so the result does not depend on the
// user's locale.
std::string upperCased(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Counts user-perceived characters, so a letter plus a combining mark counts as 1 where
// countChar32 would give 2. Empty text counts 0. If the iterator cannot be made, code points are
// counted instead.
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

// The order matters: the fixed glyphs come first, then codes outside 0…0xFFFF get no text, and
// only then is the current layout asked.
std::optional<std::string> displayCharacter(std::int64_t carbonKeyCode) {
  const auto& glyphs = specialKeyGlyphs();
  if (auto it = glyphs.find(carbonKeyCode); it != glyphs.end()) return it->second;
  if (carbonKeyCode < 0 || carbonKeyCode > 0xFFFF) return std::nullopt;
  return platform::keyboard::currentLayout()->keyText(carbonKeyCode);
}

// Maps shift, control, option and command to GDK's Shift, Control, Mod1 and Super masks. The label
// is then built by one of three paths: a named key's keyval, the keyval of a single layout
// character, or the modifiers' label joined to the raw text.
std::string Shortcut::description() const {
  const ModifierFlags flags = eventModifierFlags();
  unsigned modifiers = 0;
  if (flags.contains(ModifierFlags::shift)) modifiers |= GDK_SHIFT_MASK;
  if (flags.contains(ModifierFlags::control)) modifiers |= GDK_CONTROL_MASK;
  if (flags.contains(ModifierFlags::option)) modifiers |= GDK_MOD1_MASK;
  if (flags.contains(ModifierFlags::command)) modifiers |= GDK_SUPER_MASK;
  const auto mask = static_cast<GdkModifierType>(modifiers);

  const auto& special = specialKeyvals();
  if (auto it = special.find(carbonKeyCode); it != special.end()) return acceleratorLabel(it->second, mask);
  const auto key = displayCharacter(carbonKeyCode);
  if (key) {
    const icu::UnicodeString characters = icu::UnicodeString::fromUTF8(*key);
    // Only text made of exactly one code point is turned into a keyval. For example, "k" under a
    // control flag goes to gdk_unicode_to_keyval('k') and then to GTK's label.
    if (characters.countChar32() == 1) {
      return acceleratorLabel(gdk_unicode_to_keyval(static_cast<guint32>(characters.char32At(0))), mask);
    }
  }
  // Text GTK has no key for (several characters, none, no key at all) follows the modifiers as it is.
  const std::string modifiersLabel = acceleratorLabel(0, mask);
  // A code with no text at all shows the replacement character. Any text it does have is
  // upper-cased to match the letters in GTK's labels.
  const std::string keyText = key ? upperCased(*key) : std::string("\uFFFD");
  // Joins with "+" only when both parts are present. For example, no modifiers and "AB" gives
  // "AB", while a modifiers label M and "AB" gives "M+AB".
  if (keyText.empty() || modifiersLabel.empty()) return modifiersLabel + keyText;
  return modifiersLabel + "+" + keyText;
}

// Uses the fixed equivalents first, then the layout's text if it is at most one grapheme. A
// missing key becomes empty text, counts 0, and returns empty; longer text also returns empty.
std::string Shortcut::menuKeyEquivalent() const {
  const auto& equivalents = specialKeyEquivalents();
  if (auto it = equivalents.find(carbonKeyCode); it != equivalents.end()) return it->second;
  const std::string key = displayCharacter(carbonKeyCode).value_or(std::string());
  return graphemeCount(key) <= 1 ? key : std::string();
}

}  // namespace KeyboardShortcuts

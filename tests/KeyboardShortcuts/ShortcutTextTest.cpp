// Shortcut text and menu key equivalents under the fixed US and German layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyboardShortcuts/Shortcut.h"
#include "platform/keyboard/KeyboardLayout.h"

namespace ks = KeyboardShortcuts;
using ks::ModifierFlags;
using ks::Shortcut;
using platform::keyboard::FixedLayout;

namespace {

struct Case {
  Shortcut shortcut;
  const char* description;
  const char* menuKeyEquivalent;
};

void expectTexts(FixedLayout layout, const std::vector<Case>& cases) {
  platform::keyboard::setCurrentLayout(platform::keyboard::makeFixedLayout(layout));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortcut.json());
    EXPECT_EQ(c.shortcut.description(), c.description);
    EXPECT_EQ(c.shortcut.menuKeyEquivalent(), c.menuKeyEquivalent);
  }
}

constexpr std::int64_t kCmd = 0x100, kShift = 0x200, kOpt = 0x800, kCtrl = 0x1000;

TEST(ShortcutText, ModifierSymbolsThenTheKeyAsTheLayoutPrintsIt) {
  expectTexts(FixedLayout::US, {
      {Shortcut{122, 0}, "F1", "\uF704"},
      {Shortcut{90, 0}, "F20", "\uF717"},
      {Shortcut{96, kOpt | kCtrl}, "⌃⌥F5", "\uF708"},
      {Shortcut{49, kCmd}, "⌘⎵", " "},
      {Shortcut{0, kShift | kCmd}, "⇧⌘A", "a"},
      {Shortcut{40, kCtrl | kOpt | kShift | kCmd}, "⌃⌥⇧⌘K", "k"},
      {Shortcut{36, kShift}, "⇧↩", "↩"},
      {Shortcut{114, 0}, "?⃝", "?⃝"},
      {Shortcut{126, kCmd}, "⌘↑", "↑"},
      {Shortcut{41, kCmd}, "⌘;", ";"},
      {Shortcut{18, kCtrl}, "⌃1", "1"},
      {Shortcut{89, 0}, "7", "7"},          // the keypad prints its digit
      {Shortcut{56, kCmd}, "⌘", ""},         // a key that prints nothing
      {Shortcut{70000, kCmd}, "⌘\uFFFD", ""},
      {Shortcut{-1, 0}, "\uFFFD", ""},
      {Shortcut{5000, 0}, "\uFFFD", ""},
      {Shortcut{0, 0x4000}, "A", "a"},       // stored bits that are no modifier show nothing
  });
}

TEST(ShortcutText, FollowsTheLayoutInForceAtEachCall) {
  expectTexts(FixedLayout::German, {
      {Shortcut{6, kCmd}, "⌘Y", "y"},
      {Shortcut{16, kCmd}, "⌘Z", "z"},
      {Shortcut{27, kCtrl}, "⌃SS", "ß"},  // full upper-casing
      {Shortcut{41, 0}, "Ö", "ö"},
      {Shortcut{50, kOpt}, "⌥^", "^"},     // a dead key prints its accent
      {Shortcut{122, 0}, "F1", "\uF704"},
  });
  expectTexts(FixedLayout::US, {{Shortcut{6, kCmd}, "⌘Z", "z"}, {Shortcut{27, kCtrl}, "⌃-", "-"}});
}

}  // namespace

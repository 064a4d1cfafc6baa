// Shortcut text (as GTK labels accelerators) and menu key equivalents under the fixed US and German layouts.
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

TEST(ShortcutText, ModifierNamesThenTheKeyAsTheLayoutPrintsIt) {
  expectTexts(FixedLayout::US, {
      {Shortcut{122, 0}, "F1", "\uF704"},
      {Shortcut{90, 0}, "F20", "\uF717"},
      {Shortcut{96, kOpt | kCtrl}, "Ctrl+Alt+F5", "\uF708"},
      {Shortcut{49, kCmd}, "Super+Space", " "},
      {Shortcut{0, kShift | kCmd}, "Shift+Super+A", "a"},
      {Shortcut{40, kCtrl | kOpt | kShift | kCmd}, "Shift+Ctrl+Alt+Super+K", "k"},
      {Shortcut{36, kShift}, "Shift+Return", "↩"},
      {Shortcut{114, 0}, "Help", "?⃝"},
      {Shortcut{126, kCmd}, "Super+Up", "↑"},
      {Shortcut{41, kCmd}, "Super+;", ";"},
      {Shortcut{18, kCtrl}, "Ctrl+1", "1"},
      {Shortcut{89, 0}, "7", "7"},          // the keypad prints its digit
      {Shortcut{56, kCmd}, "Super", ""},     // a key that prints nothing
      {Shortcut{70000, kCmd}, "Super+\uFFFD", ""},
      {Shortcut{-1, 0}, "\uFFFD", ""},
      {Shortcut{5000, 0}, "\uFFFD", ""},
      {Shortcut{0, 0x4000}, "A", "a"},       // stored bits that are no modifier show nothing
  });
}

TEST(ShortcutText, FollowsTheLayoutInForceAtEachCall) {
  expectTexts(FixedLayout::German, {
      {Shortcut{6, kCmd}, "Super+Y", "y"},
      {Shortcut{16, kCmd}, "Super+Z", "z"},
      {Shortcut{27, kCtrl}, "Ctrl+ß", "ß"},  // GTK keeps a letter without a capital as it is
      {Shortcut{41, 0}, "Ö", "ö"},
      {Shortcut{50, kOpt}, "Alt+^", "^"},     // a dead key prints its accent
      {Shortcut{122, 0}, "F1", "\uF704"},
  });
  expectTexts(FixedLayout::US, {{Shortcut{6, kCmd}, "Super+Z", "z"}, {Shortcut{27, kCtrl}, "Ctrl+-", "-"}});
}

}  // namespace

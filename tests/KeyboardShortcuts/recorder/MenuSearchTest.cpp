// The menu collision search over a menu tree, under a fixed US layout.
#include <gtest/gtest.h>

#include "KeyboardShortcuts/MenuCollision.h"
#include "platform/keyboard/KeyboardLayout.h"

namespace {

namespace ks = KeyboardShortcuts;
using Flags = ks::ModifierFlags;

// An empty key adds no key equivalent, so the item itself can match nothing.
ks::MenuItemView item(std::string title, std::string key, std::uint64_t mask, ks::MenuView submenu = {}) {
  ks::MenuItemView out;
  out.title = std::move(title);
  if (!key.empty()) out.keyEquivalents.push_back({std::move(key), mask});
  out.submenu = std::move(submenu);
  return out;
}

ks::Shortcut shortcut(ks::Key key, std::uint64_t flags) { return ks::Shortcut::make(key, ks::ModifierFlags(flags)); }

class MenuSearchTest : public testing::Test {
 protected:
  // A fixed US layout makes the key text the same on any machine; TearDown clears it.
  void SetUp() override {
    platform::keyboard::setCurrentLayout(platform::keyboard::makeFixedLayout(platform::keyboard::FixedLayout::US));
  }
  void TearDown() override { platform::keyboard::setCurrentLayout(nullptr); }

  std::string found(const ks::MenuView& menu, const ks::Shortcut& s) {
    const ks::MenuItemView* match = ks::itemMatching(menu, s);
    return match ? match->title : "<none>";
  }
};

TEST_F(MenuSearchTest, KeyAndModifiersMustBothMatchWithUpperCaseImplyingShift) {
  const ks::MenuView menu = {
      item("App", "", 0,
           {item("Quit", "q", Flags::command), item("Select All", "A", Flags::command),
            item("Save As", "s", Flags::shift | Flags::command), item("Next", "\uF708", 0)}),
  };
  struct Case {
    ks::Shortcut shortcut;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {shortcut(ks::Key::q, Flags::command), "Quit"},
      {shortcut(ks::Key::q, Flags::control | Flags::command), "<none>"},  // a further modifier
      {shortcut(ks::Key::q, 0), "<none>"},
      {shortcut(ks::Key::a, Flags::shift | Flags::command), "Select All"},  // upper case implies shift
      {shortcut(ks::Key::a, Flags::command), "<none>"},
      {shortcut(ks::Key::s, Flags::shift | Flags::command), "Save As"},
      {shortcut(ks::Key::f5, 0), "<none>"},  // "F5" never equals a menu's function-key character
  };
  for (const Case& c : cases) EXPECT_EQ(found(menu, c.shortcut), c.expected) << c.shortcut.json();
  // An empty menu matches nothing.
  EXPECT_EQ(found({}, shortcut(ks::Key::q, Flags::command)), "<none>");
}

TEST_F(MenuSearchTest, SearchIsDepthFirstWithAnItemBeforeItsSubmenu) {
  const ks::MenuView menu = {
      item("File", "", 0, {item("Deep", "", 0, {item("Deeper", "", 0, {item("Nested K", "k", Flags::command)})})}),
      item("Top K", "k", Flags::command),
      item("Parent J", "j", Flags::command, {item("Child J", "j", Flags::command)}),
  };
  // Nested K sits three submenus down in the first top-level item, yet it wins over Top K, which
  // comes later. The search finishes a branch before moving to the next item.
  EXPECT_EQ(found(menu, shortcut(ks::Key::k, Flags::command)), "Nested K");
  // Parent J is checked before its own submenu, so Child J is never reached.
  EXPECT_EQ(found(menu, shortcut(ks::Key::j, Flags::command)), "Parent J");
}

TEST_F(MenuSearchTest, AKeyWithoutTextMatchesNothing) {
  // This layout gives no text for any key.
  struct NoText : platform::keyboard::KeyboardLayout {
    std::optional<std::string> keyText(std::int64_t) override { return std::nullopt; }
  };
  platform::keyboard::setCurrentLayout(std::make_shared<NoText>());
  const ks::MenuView menu = {item("Empty", "", Flags::command), item("Quit", "q", Flags::command)};
  // With no key text, no item matches, not even one without a key equivalent.
  EXPECT_EQ(found(menu, shortcut(ks::Key::q, Flags::command)), "<none>");
}

}  // namespace

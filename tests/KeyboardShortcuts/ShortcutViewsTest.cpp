// GTK views that react to a shortcut while they are on screen, and shortcut text under the X server's
// real US and German layouts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/Registry.h"
#include "KeyboardShortcuts/ShortcutEventModifiers.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/hotkeys/HotKeyTable.h"
#include "platform/keyboard/KeyboardLayout.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace ks = KeyboardShortcuts;
using ks::EventType;

namespace {

// Its stored form has carbon key code 40 and modifiers 0x100, the same pair that pressAndRelease
// sends below.
const ks::Shortcut kCmdK = ks::Shortcut::make(ks::Key::k, ks::ModifierFlags(ks::ModifierFlags::command));

// Returns a builder that makes a new GtkLabel on each call. It keeps only the pointer, so the text
// must outlive the view, as string literals do.
ks::View label(const char* text) {
  return [text] { return gtk_label_new(text); };
}

TEST(ShortcutViews, ViewsHearTheShortcutOnlyWhileTheyAreOnScreen) {
  testsupport::TempXdg xdg;
  // The hot key table becomes the default hot key service, and the main queue runs on the GLib
  // loop. Deliveries therefore arrive only while the waits below pump that loop.
  auto hotKeys = std::make_shared<platform::hotkeys::HotKeyTable>();
  platform::hotkeys::setDefaultService(hotKeys);
  platform::dispatch::bindMainQueueToGLib();
  const ks::Name name("views");
  ks::storeShortcut(kCmdK, name);

  std::vector<EventType> first, second;
  int releases = 0;
  // These two views take every event type and record their order. The third view takes key-up only
  // and just counts.
  const ks::View firstView = ks::onShortcutEvent(label("first"), name, [&](EventType t) { first.push_back(t); });
  const ks::View secondView = ks::onShortcutEvent(label("second"), name, [&](EventType t) { second.push_back(t); });
  const ks::View releaseView = ks::onShortcutEvent(label("releases"), EventType::keyUp, name, [&] { ++releases; });

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  for (const ks::View& view : {firstView, secondView, releaseView}) gtk_container_add(GTK_CONTAINER(box), view());
  auto pressAndRelease = [&] {
    hotKeys->press(40, 0x100);
    hotKeys->release(40, 0x100);
  };
  // Listening means three key-down stream handlers, with the key-up-only view included. Presses
  // are sent only after this holds.
  auto listening = [&] { return ks::detail::streamHandlerCount(EventType::keyDown, name) == 3; };

  gtk_widget_show_all(window);
  ASSERT_TRUE(testsupport::waitUntil(listening));
  pressAndRelease();
  pressAndRelease();
  // Two presses give each recording view down, up, down, up (four events) and give the release
  // view two.
  ASSERT_TRUE(testsupport::waitUntil([&] { return first.size() == 4 && second.size() == 4 && releases == 2; }));
  const std::vector<EventType> twice = {EventType::keyDown, EventType::keyUp, EventType::keyDown, EventType::keyUp};
  EXPECT_EQ(first, twice);
  EXPECT_EQ(second, twice);

  // Hiding the only window removes both stream tables. With no other user of the name, the hot key
  // goes too.
  gtk_widget_hide(window);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !ks::detail::hasStreamTable(EventType::keyDown, name); }));
  EXPECT_FALSE(ks::detail::hasStreamTable(EventType::keyUp, name));
  EXPECT_TRUE(ks::registeredShortcuts().empty());  // nothing else needed the hot key
  first.clear();
  pressAndRelease();
  // A wait cannot prove that nothing comes, so the loop is pumped for a fixed 0.2 s before
  // checking.
  testsupport::pumpFor(0.2);
  EXPECT_TRUE(first.empty());

  // Showing the window again restores listening. One press adds two events to the cleared list and
  // takes releases from two to three, since releases was never reset.
  gtk_widget_show(window);
  ASSERT_TRUE(testsupport::waitUntil(listening));
  pressAndRelease();
  ASSERT_TRUE(testsupport::waitUntil([&] { return first.size() == 2; }));
  EXPECT_EQ(releases, 3);

  // Destroying the window removes the handlers the same way hiding does.
  gtk_widget_destroy(window);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !ks::detail::hasStreamTable(EventType::keyDown, name); }));
}

TEST(ShortcutTextUnderX11, FollowsTheServersUsAndGermanLayouts) {
  struct Row {
    ks::Shortcut shortcut;
    const char* description;
    const char* menuKeyEquivalent;
  };
  struct Layout {
    const char* name;
    std::vector<Row> rows;
  };
  // These are the carbon modifier bits used by the rows; each row pairs a key code with them.
  constexpr std::int64_t kCmd = 0x100, kShift = 0x200, kOpt = 0x800, kCtrl = 0x1000;
  const std::vector<Layout> layouts = {
      {"de", {{{6, kCmd}, "Super+Y", "y"}, {{16, kCmd}, "Super+Z", "z"}, {{27, kCtrl}, "Ctrl+ß", "ß"}, {{50, kOpt}, "Alt+^", "^"},
              {{39, 0}, "Ä", "ä"}, {{24, kShift}, "Shift+´", "´"}, {{96, kCmd}, "Super+F5", "\uF708"}}},
      {"us", {{{6, kCmd}, "Super+Z", "z"}, {{0, kShift | kCmd}, "Shift+Super+A", "a"}, {{27, kCtrl}, "Ctrl+-", "-"},
              {{50, kOpt}, "Alt+`", "`"}, {{89, 0}, "7", "7"}, {{49, kCmd}, "Super+Space", " "}, {{36, 0}, "Return", "↩"}}},
  };
  // With no fixed layout set, key text comes from the X server's layout, which setxkbmap changes
  // below.
  platform::keyboard::setCurrentLayout(nullptr);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(testsupport::runProcess({"setxkbmap", "-layout", layout.name}).exitedWith(0));
    // The server's layout switch arrives asynchronously. The test waits until key code 6 shows the
    // first row's character ("y" under de, "z" under us) before checking any row.
    const std::string zKey = layout.rows[0].menuKeyEquivalent;
    ASSERT_TRUE(testsupport::waitUntil([&] { return ks::displayCharacter(6) == zKey; }));
    for (const Row& row : layout.rows) {
      // Printing the shortcut's JSON identifies the failing row.
      EXPECT_EQ(row.shortcut.description(), row.description) << row.shortcut.json();
      EXPECT_EQ(row.shortcut.menuKeyEquivalent(), row.menuKeyEquivalent) << row.shortcut.json();
    }
  }
}

}  // namespace

// The recorder on the real X server with a window manager: clicks and key presses from xdotool, the
// stored shortcut read back from the defaults file, bells heard by another X connection, alerts read off
// the screen, and another X client holding key grabs.
#include <algorithm>

#include "AppTestTools.h"
#include "KeyboardShortcuts/Registry.h"
#include "RecorderTestSupport.h"
#include "X11TestTools.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/keyboard/KeyCodes.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/X11Tools.h"
// After gtest: Xlib's macros would break it.
#include <X11/Xlib.h>

namespace recordertest {
namespace {

using hotkeytest::settleX;

TEST_F(RecorderWindowTest, ARecordedShortcutIsStoredWorksAtOnceAndIsClearedByBackspace) {
  const ks::Name other("other");
  int openWindowPresses = 0, otherPresses = 0;
  ks::onKeyDown(name, [&] { ++openWindowPresses; });
  ks::onKeyDown(other, [&] { ++otherPresses; });
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltJ, other));
  openWindow();
  EXPECT_EQ(text(), "");
  EXPECT_EQ(placeholder(), "Record Shortcut");

  startRecording();
  EXPECT_EQ(placeholder(), "Press Shortcut");
  press("ctrl+alt+j");  // a global shortcut: paused while recording
  EXPECT_EQ(otherPresses, 0);
  EXPECT_TRUE(recorder->isRecording());

  press("ctrl+alt+k");
  EXPECT_EQ(storedInFile(name), R"({"carbonKeyCode":40,"carbonModifiers":6144})");
  EXPECT_EQ(text(), "Ctrl+Alt+K");
  EXPECT_EQ(changes, (std::vector<std::optional<ks::Shortcut>>{kCtrlAltK}));
  EXPECT_TRUE(waitRecording(false));
  EXPECT_EQ(placeholder(), "Record Shortcut");

  press("ctrl+alt+k");
  press("ctrl+alt+j");
  EXPECT_EQ(openWindowPresses, 1);
  EXPECT_EQ(otherPresses, 1);

  startRecording();
  press("BackSpace");
  EXPECT_EQ(storedInFile(name), std::nullopt);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(changes.back(), std::nullopt);
  EXPECT_TRUE(recorder->isRecording()) << "clearing goes on recording";
  press("BackSpace");  // nothing left to clear: swallowed, nothing reported
  EXPECT_EQ(changes.size(), 2u);

  press("Escape");
  EXPECT_TRUE(waitRecording(false));
  press("ctrl+alt+k");
  EXPECT_EQ(openWindowPresses, 1) << "the cleared shortcut no longer works";

  // The clear icon does what Backspace does, whether the field records or not.
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "idle");
    ASSERT_TRUE(ks::storeShortcut(kCtrlAltK, name));
    ASSERT_EQ(text(), "Ctrl+Alt+K");
    ASSERT_EQ(recorder->isRecording(), recording);
    const std::size_t before = changes.size();
    GdkRectangle icon{};
    ASSERT_TRUE(testsupport::waitUntil([&] {
      gtk_entry_get_icon_area(GTK_ENTRY(recorder->widget()), GTK_ENTRY_ICON_SECONDARY, &icon);
      return icon.width > 0;
    }));
    const ScreenRect r = screenRect(recorder->widget());
    clickAt(r.x + icon.x + icon.width / 2, r.y + icon.y + icon.height / 2);
    EXPECT_EQ(storedInFile(name), std::nullopt);
    EXPECT_EQ(changes.size(), before + 1);
    EXPECT_EQ(changes.back(), std::nullopt);
    EXPECT_TRUE(waitRecording(true)) << "an emptied field records";
  }
}

TEST_F(RecorderWindowTest, RefusedCombinationsBeepOrAlertStoreNothingAndRecordingGoesOn) {
  // Another application holds Ctrl+Alt+T while Num Lock is on; without Num Lock the key reaches us.
  const unsigned xKeyT = *platform::keyboard::xKeycodeForKeyCode(ks::Key::t.rawValue);
  auto holder = hotkeytest::startPeerGrab(xKeyT, {ControlMask | hotkeytest::altMask() | hotkeytest::numLockMask()});
  ASSERT_TRUE(holder.grabbed);
  openWindow();
  apptest::BellCounter bells;
  ASSERT_TRUE(bells.ok());
  apptest::AlertWatcher alerts;

  struct Case {
    const char* keys;
    bool capsLock;
    int beeps;
    const char* alert;        // the alert's message text, or nullptr for none
    const char* informative;  // its second text
  };
  const std::vector<Case> cases = {
      {"k", false, 1, nullptr, nullptr},
      {"shift+k", false, 1, nullptr, nullptr},
      {"k", true, 1, nullptr, nullptr},  // Caps Lock is no modifier
      {"ctrl+Print", false, 1, nullptr, nullptr},  // a key with no key code makes no shortcut
      {"ctrl+q", false, 0, "This shortcut is already used by the menu item “Quit”.", ""},
      {"ctrl+alt+0", false, 0, "This shortcut is already used by the menu item “Actual Size 100%”.", ""},
      {"ctrl+alt+t", false, 0, "This shortcut is already taken by the system or by another application.",
       "System shortcuts can usually be changed in the keyboard settings of your desktop."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + (c.capsLock ? " with Caps Lock" : ""));
    if (!recorder->isRecording()) startRecording();
    ASSERT_TRUE(hotkeytest::setLock("Caps_Lock", LockMask, c.capsLock));
    const int bellsBefore = bells.count();
    const std::size_t alertsBefore = alerts.seen().size();
    press(c.keys);
    EXPECT_EQ(bells.count() - bellsBefore, c.beeps);
    if (c.alert) {
      ASSERT_EQ(alerts.seen().size(), alertsBefore + 1);
      EXPECT_EQ(alerts.seen().back().messageText, c.alert);
      EXPECT_EQ(alerts.seen().back().informativeText, c.informative);
      EXPECT_EQ(alerts.seen().back().parentTitle, "Settings");
    } else {
      EXPECT_EQ(alerts.seen().size(), alertsBefore);
    }
    EXPECT_TRUE(waitRecording(true)) << "recording goes on";
    EXPECT_EQ(ks::getShortcut(name), std::nullopt);
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(changes.empty());
    ASSERT_TRUE(hotkeytest::setLock("Caps_Lock", LockMask, false));
  }

  // F-keys need no modifier; Shift alone is enough for them.
  for (const auto& [keys, expected] : {std::pair{"F5", shortcut(ks::Key::f5, 0)},
                                       std::pair{"shift+F6", shortcut(ks::Key::f6, ks::ModifierFlags::shift)}}) {
    if (!recorder->isRecording()) startRecording();
    press(keys);
    EXPECT_EQ(ks::getShortcut(name), expected) << keys;
    EXPECT_TRUE(waitRecording(false)) << keys;
  }
  EXPECT_EQ(bells.count(), 4);
}

TEST_F(RecorderWindowTest, EscapeKeepsTabMovesOnAndOnlyClicksBeyondTheSlackEndTheRecording) {
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltK, name));
  openWindow();
  EXPECT_EQ(text(), "Ctrl+Alt+K");

  startRecording();
  press("Escape");
  EXPECT_TRUE(waitRecording(false));
  EXPECT_EQ(text(), "Ctrl+Alt+K");
  EXPECT_EQ(ks::getShortcut(name), kCtrlAltK);

  startRecording();
  press("Tab");
  EXPECT_TRUE(waitRecording(false));
  EXPECT_TRUE(gtk_widget_has_focus(neighbour)) << "the next widget of the focus chain";

  const ScreenRect r = screenRect(recorder->widget());
  ASSERT_EQ(screenRect(neighbour).x, r.x + r.width) << "the button must touch the recorder";
  const int y = r.y + r.height / 2;
  startRecording();
  clickAt(r.x + r.width + 2, y);  // within the slack: swallowed, press and release
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_EQ(neighbourClicks, 0);
  clickAt(r.x + r.width + 4, y);  // beyond it: the recording ends and the button gets the click
  EXPECT_TRUE(waitRecording(false));
  EXPECT_TRUE(testsupport::waitUntil([&] { return neighbourClicks == 1; }));
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(ks::getShortcut(name), kCtrlAltK);
}

TEST_F(RecorderWindowTest, LeavingTheWindowEndsTheRecordingAndComingBackResumesIt) {
  int presses = 0;
  ks::onKeyDown(name, [&] { ++presses; });
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltK, name));
  openWindow();
  auto peer = hotkeytest::startPeerWindow("another application");
  ASSERT_NE(peer.id, 0u);
  ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(hotkeytest::xidOf(window))}));
  startRecording();

  ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(peer.id)}));
  EXPECT_TRUE(waitRecording(false));
  press("ctrl+alt+k");
  EXPECT_EQ(presses, 1) << "global shortcuts work again while the user is elsewhere";

  ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(hotkeytest::xidOf(window))}));
  EXPECT_TRUE(waitRecording(true));
  press("ctrl+alt+k");
  EXPECT_EQ(presses, 1);

  // Another application's grab holds the keys for a moment and the recording goes on through it; when
  // the focus has gone elsewhere by the time the keys are let go (as with a window switcher), it ends.
  const unsigned xKeyT = *platform::keyboard::xKeycodeForKeyCode(ks::Key::t.rawValue);
  auto holder = hotkeytest::startPeerGrab(xKeyT, {ControlMask | hotkeytest::altMask()});
  ASSERT_TRUE(holder.grabbed);
  press("ctrl+alt+t");
  EXPECT_TRUE(waitRecording(true));
  ASSERT_TRUE(hotkeytest::xdotool({"keydown", "ctrl+alt+t"}));
  settleX();
  testsupport::pumpFor(0.5);
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(ks::isPaused());
  ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(peer.id)}));
  ASSERT_TRUE(hotkeytest::xdotool({"keyup", "t"}));
  ASSERT_TRUE(hotkeytest::xdotool({"keyup", "ctrl+alt"}));
  EXPECT_TRUE(waitRecording(false));
}

// Draws the widget afresh, then photographs its window once that drawing has reached the screen.
bool redrawnAndPhotographed(GtkWidget* widget, const std::string& png) {
  int draws = 0;
  const gulong handler = g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) {
                                                  ++*static_cast<int*>(count);
                                                  return FALSE;
                                                }),
                                                &draws);
  gtk_widget_queue_draw(widget);
  const bool drawn = testsupport::waitUntil([&] { return draws > 0; });
  g_signal_handler_disconnect(widget, handler);
  settleX();
  return drawn && testsupport::x11::screenshot(hotkeytest::xidOf(gtk_widget_get_toplevel(widget)), png);
}

TEST_F(RecorderWindowTest, TheTextsFollowTheUsersLanguage) {
  struct Case {
    const char* language;
    const char* record;
    const char* pressShortcut;
    const char* menuAlert;
  };
  const std::vector<Case> cases = {
      {"en", "Record Shortcut", "Press Shortcut", "This shortcut is already used by the menu item “Quit”."},
      {"de", "Kurzbefehl aufnehmen", "Kurzbefehl drücken",
       "Dieser Kurzbefehl wird bereits vom Menüpunkt „Quit“ verwendet."},
  };
  testsupport::TempDir tempDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    openWindow(c.language);
    EXPECT_EQ(placeholder(), c.record);
    startRecording();
    EXPECT_EQ(placeholder(), c.pressShortcut);
    // GTK hides placeholders of focused entries; the recorder draws this one itself: the field looks
    // different once the placeholder is taken away.
    const std::string shown = tempDir.file(std::string(c.language) + "-shown.png");
    const std::string hidden = tempDir.file(std::string(c.language) + "-hidden.png");
    ASSERT_TRUE(redrawnAndPhotographed(recorder->widget(), shown));
    gtk_entry_set_placeholder_text(GTK_ENTRY(recorder->widget()), "");
    ASSERT_TRUE(redrawnAndPhotographed(recorder->widget(), hidden));
    EXPECT_GT(testsupport::x11::differingPixels(shown, hidden).value_or(0), 50);
    gtk_entry_set_placeholder_text(GTK_ENTRY(recorder->widget()), c.pressShortcut);
    apptest::AlertWatcher alerts;
    press("ctrl+q");
    ASSERT_EQ(alerts.seen().size(), 1u);
    EXPECT_EQ(alerts.seen()[0].messageText, c.menuAlert);
    closeWindow();
    EXPECT_FALSE(ks::isPaused()) << "a recorder that goes away while recording ends its pause";
  }
}

TEST_F(RecorderWindowTest, ChangesMadeElsewhereShowAtOnceAndAreNotTakenForTheUsersEdits) {
  const ks::Name other("other");
  std::vector<std::optional<ks::Shortcut>> twinChanges;
  openWindow();
  auto& twin = ks::RecorderCocoa::make(name, [&](const std::optional<ks::Shortcut>& s) { twinChanges.push_back(s); });
  auto& third = ks::RecorderCocoa::make(other);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), twin.widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), third.widget(), FALSE, FALSE, 0);
  GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(second), box);
  gtk_widget_show_all(second);
  auto textOf = [](ks::RecorderCocoa& r) { return std::string(gtk_entry_get_text(GTK_ENTRY(r.widget()))); };

  startRecording();
  press("ctrl+alt+k");
  EXPECT_EQ(textOf(twin), "Ctrl+Alt+K");
  EXPECT_EQ(textOf(third), "");

  ks::setShortcut(std::nullopt, name);  // emptied by the program, not by the user
  ks::storeShortcut(kCtrlAltJ, other);
  settleX();
  EXPECT_EQ(text(), "");
  EXPECT_EQ(textOf(twin), "");
  EXPECT_EQ(textOf(third), "Ctrl+Alt+J");
  EXPECT_EQ(changes, (std::vector<std::optional<ks::Shortcut>>{kCtrlAltK}));
  EXPECT_TRUE(twinChanges.empty());
  testsupport::pumpFor(0.2);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(twin.isRecording());
  EXPECT_FALSE(ks::isPaused());

  // A name with the same raw value shows nothing new; another name shows its own shortcut.
  ASSERT_TRUE(platform::defaults::PreferencesStore::standard()
                  ->set(ks::storageKey(name), platform::Value(kCtrlAltK.json()))
                  .ok());  // behind the recorders' backs: no notification
  third.setShortcutName(ks::Name::fromRawValue("other"));
  EXPECT_EQ(textOf(third), "Ctrl+Alt+J");
  third.setShortcutName(name);
  EXPECT_EQ(textOf(third), "Ctrl+Alt+K");
  EXPECT_EQ(third.shortcutName().rawValue, "openWindow");
  gtk_widget_destroy(second);
}

TEST_F(RecorderWindowTest, AWindowOpeningWithTheRecorderDoesNotStartRecording) {
  GtkWidget* lone = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto& only = ks::RecorderCocoa::make(name);
  gtk_container_add(GTK_CONTAINER(lone), only.widget());
  gtk_widget_show_all(lone);  // GTK picks the first focusable widget for a window as it shows it
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_window_is_active(GTK_WINDOW(lone)); }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_can_focus(only.widget()); }));
  testsupport::pumpFor(0.3);
  EXPECT_FALSE(only.isRecording());
  EXPECT_FALSE(ks::isPaused());
  EXPECT_GE(gtk_widget_get_allocated_width(only.widget()), ks::RecorderCocoa::kMinimumWidth);
  gtk_widget_destroy(lone);
}

}  // namespace
}  // namespace recordertest

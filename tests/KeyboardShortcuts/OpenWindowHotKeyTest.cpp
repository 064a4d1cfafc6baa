// The "openWindow" shortcut end to end on the real X server with a window manager: stored shortcut,
// system hot key, a press from xdotool while another application is active, and the chat window
// (here a plain GTK window) coming to the front with one logged event per press.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/Registry.h"
#include "Mirelon_X/GlobalShortcutAction.h"
#include "X11TestTools.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/keyboard/KeyCodes.h"
#include "support/TempXdg.h"
#include "support/Wait.h"
// After gtest: Xlib's macros would break it.
#include <X11/Xlib.h>

namespace ks = KeyboardShortcuts;
using hotkeytest::settleX;
using hotkeytest::xdotool;

namespace {

// Ctrl+Alt+K and Ctrl+Alt+J, built from named keys and modifier flags.
const ks::Shortcut kCtrlAltK = ks::Shortcut::make(ks::Key::k, ks::ModifierFlags(ks::ModifierFlags::control | ks::ModifierFlags::option));
const ks::Shortcut kCtrlAltJ = ks::Shortcut::make(ks::Key::j, ks::ModifierFlags(ks::ModifierFlags::control | ks::ModifierFlags::option));
// The X keycode of K, used for a peer's grabs. It is dereferenced directly because the key table
// test shows K has one.
const unsigned kXKeyK = *platform::keyboard::xKeycodeForKeyCode(ks::Key::k.rawValue);

class OpenWindowHotKey : public testing::Test {
 protected:
  void SetUp() override {
    // Binds the main queue to GLib, so dispatched work runs in the loop the waits pump.
    platform::dispatch::bindMainQueueToGLib();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "chat window");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_widget_show(window);
    // The window must be mapped before any check of which window is active means anything.
    ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
    // The action shows the window and appends each event it reports to logged.
    Mirelon_X::registerOpenWindowShortcut([this] {
      Mirelon_X::showMainWindow(GTK_WINDOW(window), [this](const std::string& event) { logged.push_back(event); });
    });
    // A second X client with its own window, used as the other active application.
    peer = hotkeytest::startPeerWindow("another application");
    ASSERT_NE(peer.id, 0u);
  }

  void TearDown() override {
    // Turns both locks off, so the next test starts from no locks.
    hotkeytest::setLock("Num_Lock", hotkeytest::numLockMask(), false);
    hotkeytest::setLock("Caps_Lock", LockMask, false);
  }

  // Counts only the open_window_hot_key entries in logged.
  long opened() const { return std::count(logged.begin(), logged.end(), std::string("open_window_hot_key")); }
  bool chatWindowActive() { return hotkeytest::activeWindow() == hotkeytest::xidOf(window); }

  void focusOtherApplication() {
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(peer.id)}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return hotkeytest::activeWindow() == peer.id; }));
  }

  // Presses the keys while the other application is active; answers how many events that logged.
  long pressFromOtherApplication(const std::string& keys) {
    focusOtherApplication();
    const long before = opened();
    EXPECT_TRUE(xdotool({"key", keys}));
    // Lets the server and the loop finish handling the keys before counting.
    settleX();
    return opened() - before;
  }

  testsupport::TempXdg xdg;
  GtkWidget* window = nullptr;
  std::vector<std::string> logged;
  hotkeytest::PeerWindow peer;
};

TEST_F(OpenWindowHotKey, APressInAnotherApplicationBringsTheChatWindowForwardOnce) {
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltK, Mirelon_X::openWindowShortcutName()));

  struct Case {
    const char* locks;
    bool numLock, capsLock;
  };
  // X grabs match exact modifier masks, so the press must still count with Num Lock or Caps Lock
  // on.
  for (const Case& c : {Case{"none", false, false}, Case{"Num Lock", true, false}, Case{"Caps Lock", false, true}}) {
    SCOPED_TRACE(c.locks);
    ASSERT_TRUE(hotkeytest::setLock("Num_Lock", hotkeytest::numLockMask(), c.numLock));
    ASSERT_TRUE(hotkeytest::setLock("Caps_Lock", LockMask, c.capsLock));
    EXPECT_EQ(pressFromOtherApplication("ctrl+alt+k"), 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return chatWindowActive(); }));

    // Held for a second, while the server repeats the key: still one.
    focusOtherApplication();
    const long before = opened();
    // While the key is held, the server repeats it during the pump. Those repeats must not log a
    // second event.
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+k"}));
    testsupport::pumpFor(1.0);
    ASSERT_TRUE(xdotool({"keyup", "k"}));
    ASSERT_TRUE(xdotool({"keyup", "ctrl+alt"}));
    settleX();
    EXPECT_EQ(opened() - before, 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return chatWindowActive(); }));
  }
}

TEST_F(OpenWindowHotKey, WithNothingRecordedTheActionWaitsAndNoKeyRunsIt) {
  // SetUp registered one keyDown action, but nothing is stored, so no hot key exists.
  EXPECT_EQ(ks::detail::actionCount(ks::EventType::keyDown, Mirelon_X::openWindowShortcutName()), 1u);
  EXPECT_TRUE(ks::registeredShortcuts().empty());
  EXPECT_EQ(pressFromOtherApplication("ctrl+alt+k"), 0);
  EXPECT_FALSE(chatWindowActive());
}

TEST_F(OpenWindowHotKey, ARecordedChangeWorksAtOnceAndReleasesTheOldKeys) {
  const ks::Name& name = Mirelon_X::openWindowShortcutName();
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltK, name));
  ASSERT_EQ(pressFromOtherApplication("ctrl+alt+k"), 1);

  // Storing a new shortcut for the name replaces the old one; only J stays registered.
  ASSERT_TRUE(ks::storeShortcut(kCtrlAltJ, name));
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kCtrlAltJ});
  EXPECT_EQ(pressFromOtherApplication("ctrl+alt+j"), 1);
  EXPECT_TRUE(testsupport::waitUntil([&] { return chatWindowActive(); }));
  EXPECT_EQ(pressFromOtherApplication("ctrl+alt+k"), 0);

  const unsigned base = ControlMask | hotkeytest::altMask();
  // If the old K grabs were truly released, a peer can grab K with Ctrl+Alt plus Caps Lock or Num
  // Lock.
  auto other = hotkeytest::startPeerGrab(kXKeyK, {base, base | LockMask, base | hotkeytest::numLockMask()});
  EXPECT_TRUE(other.grabbed) << "the old keys are still held";
}

TEST_F(OpenWindowHotKey, KeysAnotherApplicationHoldsAreReportedAndNotCountedAsRegistered) {
  const ks::Name& name = Mirelon_X::openWindowShortcutName();
  const unsigned base = ControlMask | hotkeytest::altMask();
  // The peer holds only the Num Lock variant, so the registration can fail part way through.
  auto holder = hotkeytest::startPeerGrab(kXKeyK, {base | hotkeytest::numLockMask()});
  ASSERT_TRUE(holder.grabbed);

  // The registration is refused and not counted as registered, yet the shortcut stays stored.
  EXPECT_FALSE(ks::storeShortcut(kCtrlAltK, name));
  EXPECT_TRUE(ks::registeredShortcuts().empty());
  EXPECT_TRUE(ks::isTakenByAnotherApplication(kCtrlAltK));
  EXPECT_EQ(ks::getShortcut(name), kCtrlAltK);  // the user's choice is kept
  // A second peer grabs the remaining masks. That shows the partial grabs made before the refusal
  // were let go.
  EXPECT_TRUE(hotkeytest::startPeerGrab(kXKeyK, {base, base | LockMask}).grabbed)
      << "part of the refused registration stayed grabbed";

  // Once the other application lets go, the application's next becoming active registers it.
  holder.process->stop();
  // Becoming active retries the registration, now that the Num Lock variant is free.
  platform::notifications::NotificationCenter::defaultCenter().post(ks::kApplicationDidBecomeActiveNotification);
  EXPECT_FALSE(ks::isTakenByAnotherApplication(kCtrlAltK));
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kCtrlAltK});
  EXPECT_EQ(pressFromOtherApplication("ctrl+alt+k"), 1);
}

}  // namespace

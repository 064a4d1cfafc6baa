// The X11 hot-key service against the real X server of the test session: grabs, key presses from
// xdotool (XTEST, so passive grabs fire as with a real keyboard) and another X client.
#include "platform/hotkeys/HotKeys.h"
#include "platform/keyboard/KeyCodes.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros (None, Bool …) would break it.
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

#include "X11TestTools.h"
#include "support/Wait.h"

namespace hk = platform::hotkeys;
using hotkeytest::settleX;
using hotkeytest::xdotool;

namespace {

// The service's key code for the hot key. The tests press it with xdotool as "k".
constexpr std::uint32_t kKeyK = 40;
// These are checked on X11 against ControlMask plus the display's Alt mask.
constexpr std::uint32_t kCtrlAlt = hk::modifiers::kControl | hk::modifiers::kOption;
// The X keycode of kKeyK, used to match raw X events and the peer's output. The dereference
// assumes the mapping exists.
const unsigned kXKeyK = *platform::keyboard::xKeycodeForKeyCode(kKeyK);

// One delivered event. id is 0 when the event carries no hotKeyID.
struct Seen {
  hk::EventKind kind;
  std::uint32_t id;
  std::uint32_t time;
};

class X11HotKeys : public testing::Test {
 protected:
  // The fixture's handler records each event and reports it handled. It is subscribed only to
  // hot-key press and release.
  void SetUp() override {
    ASSERT_EQ(service->installEventHandler(
                  [this](const hk::KeyboardEvent& e) {
                    // Each event's kind, hot-key id and time are recorded so the tests can compare
                    // the order of kinds and check ids and times.
                    seen.push_back({e.kind, e.hotKeyID ? e.hotKeyID->id : 0, e.time});
                    return hk::kNoErr;
                  },
                  &handler),
              hk::kNoErr);
    service->addEventTypes(handler, {hk::EventKind::HotKeyPressed, hk::EventKind::HotKeyReleased});
  }
  // Both locks are turned off after each test so a later test does not start with Num or Caps Lock
  // on, which would change the X modifier masks its grabs see.
  void TearDown() override {
    hotkeytest::setLock("Num_Lock", hotkeytest::numLockMask(), false);
    hotkeytest::setLock("Caps_Lock", LockMask, false);
  }

  // Only the kinds, in order, so a test can compare against kOnePress.
  std::vector<hk::EventKind> kinds() const {
    std::vector<hk::EventKind> out;
    for (const Seen& s : seen) out.push_back(s.kind);
    return out;
  }

  // A new service for each test, so registrations and handlers do not carry over.
  std::shared_ptr<hk::HotKeyService> service = hk::makeX11HotKeyService();
  hk::HandlerRef handler = 0;
  std::vector<Seen> seen;
};

// What one full press of the hot key must produce.
const std::vector<hk::EventKind> kOnePress = {hk::EventKind::HotKeyPressed, hk::EventKind::HotKeyReleased};

// X passive grabs match the exact modifier mask, so each lock combination needs its own variant of
// the grab. In every combination, one press must still give exactly one press and one release.
TEST_F(X11HotKeys, OnePressIsOnePressAndOneReleaseWhateverTheLockKeys) {
  hk::HotKeyRef ref = 0;
  // The registration's id is 7. The loop below expects it in every delivered event.
  ASSERT_EQ(service->registerHotKey(kKeyK, kCtrlAlt, {0x48544B51, 7}, &ref), hk::kNoErr);
  // An active window of another client, so the key press is not aimed at this process. The peer
  // prints each key it receives.
  auto peer = hotkeytest::startPeerWindow("another application");

  struct Case {
    const char* locks;
    bool numLock, capsLock;
  };
  for (const Case& c : {Case{"none", false, false}, Case{"Num Lock", true, false}, Case{"Caps Lock", false, true},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(c.locks);
    ASSERT_TRUE(hotkeytest::setLock("Num_Lock", hotkeytest::numLockMask(), c.numLock));
    ASSERT_TRUE(hotkeytest::setLock("Caps_Lock", LockMask, c.capsLock));
    // Clearing per case keeps only this press's events in kinds().
    seen.clear();
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
    settleX();
    EXPECT_EQ(kinds(), kOnePress);
    for (const Seen& s : seen) {
      EXPECT_EQ(s.id, 7u);
      EXPECT_NE(s.time, 0u);
    }
    // After the events, currentEventTime reports the last event's time, or 0 if none came.
    EXPECT_EQ(hk::currentEventTime(), seen.empty() ? 0 : seen.back().time);
  }
  // The other application saw the modifier keys, but never the key the hot key took.
  EXPECT_EQ(peer.process->stdoutText().find("key " + std::to_string(kXKeyK) + " "), std::string::npos)
      << peer.process->stdoutText();
}

// Holding the key makes the X server auto-repeat it. The service must still report one press and
// one release.
TEST_F(X11HotKeys, AHeldKeyIsOnePressThoughTheServerRepeatsIt) {
  hk::HotKeyRef ref = 0;
  ASSERT_EQ(service->registerHotKey(kKeyK, kCtrlAlt, {0x48544B51, 1}, &ref), hk::kNoErr);
  // Counts what the server sends before the service filters it, to show that the key did repeat.
  int serverPresses = 0;
  // A GDK filter sees raw X events before GDK turns them into its own events. Passing nullptr to
  // gdk_window_add_filter applies it to every window. Capturing nothing lets the lambda convert to
  // GdkFilterFunc, so the counter comes in through data.
  GdkFilterFunc count = [](GdkXEvent* x, GdkEvent*, gpointer data) {
    const XEvent* e = static_cast<XEvent*>(x);
    if (e->type == KeyPress && e->xkey.keycode == kXKeyK) ++*static_cast<int*>(data);
    return GDK_FILTER_CONTINUE;
  };
  gdk_window_add_filter(nullptr, count, &serverPresses);

  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+k"}));
  // Running the main loop for a second while the key is held gives auto-repeat time to start.
  testsupport::pumpFor(1.0);
  ASSERT_TRUE(xdotool({"keyup", "k"}));
  ASSERT_TRUE(xdotool({"keyup", "ctrl+alt"}));
  settleX();
  // The filter holds a pointer to a local, so it is removed before serverPresses goes out of
  // scope.
  gdk_window_remove_filter(nullptr, count, &serverPresses);

  EXPECT_GT(serverPresses, 1) << "the server did not repeat the held key";
  EXPECT_EQ(kinds(), kOnePress);
}

// Registration must fail as a whole when one variant is held elsewhere, leave ref at 0, and
// release the variants it had already grabbed. The third client's grab of the plain and Caps Lock
// variants proves that release.
TEST_F(X11HotKeys, ACombinationAnotherClientHoldsIsRefusedAndNothingStaysGrabbed) {
  // The other client holds only the Num Lock variant, so some of ours are granted before the refusal.
  auto other = hotkeytest::startPeerGrab(kXKeyK, {ControlMask | hotkeytest::altMask() | hotkeytest::numLockMask()});
  ASSERT_TRUE(other.grabbed);

  hk::HotKeyRef ref = 0;
  EXPECT_EQ(service->registerHotKey(kKeyK, kCtrlAlt, {0x48544B51, 1}, &ref), hk::kEventHotKeyExistsErr);
  EXPECT_EQ(ref, 0u);
  auto third = hotkeytest::startPeerGrab(kXKeyK, {ControlMask | hotkeytest::altMask(),
                                                  ControlMask | hotkeytest::altMask() | LockMask});
  EXPECT_TRUE(third.grabbed) << "a variant of the refused registration stayed grabbed";

  // Taken by this process already, or no such key on X11.
  ASSERT_EQ(service->registerHotKey(kKeyK, hk::modifiers::kCommand, {0x48544B51, 2}, &ref), hk::kNoErr);
  EXPECT_EQ(service->registerHotKey(kKeyK, hk::modifiers::kCommand, {0x48544B51, 3}, &ref), hk::kEventHotKeyExistsErr);
  // Both of these key codes are refused as invalid.
  EXPECT_EQ(service->registerHotKey(63, hk::modifiers::kCommand, {0x48544B51, 4}, &ref), hk::kEventHotKeyInvalidErr);
  EXPECT_EQ(service->registerHotKey(5000, 0, {0x48544B51, 5}, &ref), hk::kEventHotKeyInvalidErr);
}

// While the hot key is registered, other clients cannot grab the plain or Num Lock variant. After
// unregistering, they can grab every variant, and a press reaches the service's handlers no more.
TEST_F(X11HotKeys, UnregisteringGivesTheKeysBack) {
  hk::HotKeyRef ref = 0;
  ASSERT_EQ(service->registerHotKey(kKeyK, kCtrlAlt, {0x48544B51, 1}, &ref), hk::kNoErr);
  const unsigned base = ControlMask | hotkeytest::altMask();
  EXPECT_FALSE(hotkeytest::startPeerGrab(kXKeyK, {base}).grabbed);
  EXPECT_FALSE(hotkeytest::startPeerGrab(kXKeyK, {base | hotkeytest::numLockMask()}).grabbed);

  ASSERT_EQ(service->unregisterHotKey(ref), hk::kNoErr);
  auto other = hotkeytest::startPeerGrab(kXKeyK, {base, base | LockMask, base | hotkeytest::numLockMask()});
  EXPECT_TRUE(other.grabbed);
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  settleX();
  EXPECT_TRUE(seen.empty());
}

TEST_F(X11HotKeys, RawKeysTypedIntoOwnWindowsAreTakenWhenTheHandlerActsOnThem) {
  // Dropping the fixture's hot-key subscription keeps seen out of this test.
  service->removeEventTypes(handler, {hk::EventKind::HotKeyPressed, hk::EventKind::HotKeyReleased});
  std::vector<hk::KeyboardEvent> raw;
  hk::HandlerRef rawHandler = 0;
  // Returning kNoErr for kKeyK takes that key. kEventNotHandledErr lets any other key, such as the
  // modifiers or j, go on to the window.
  ASSERT_EQ(service->installEventHandler(
                [&](const hk::KeyboardEvent& e) {
                  raw.push_back(e);
                  return e.keyCode == kKeyK ? hk::kNoErr : hk::kEventNotHandledErr;
                },
                &rawHandler),
            hk::kNoErr);
  service->addEventTypes(rawHandler, {hk::EventKind::RawKeyDown, hk::EventKind::RawKeyUp});

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<guint> reachedWindow;
  // The unary + turns the lambda into a function pointer for G_CALLBACK. Returning FALSE lets GTK
  // keep handling the key. Only hardware keycodes that reach the window are recorded.
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer data) {
                     static_cast<std::vector<guint>*>(data)->push_back(e->hardware_keycode);
                     return FALSE;
                   }),
                   &reachedWindow);
  gtk_widget_show(window);
  // The window must be mapped and then active so xdotool's keys go to it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(hotkeytest::xidOf(window))}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));

  // With Caps Lock on, the reported modifiers must include kCapsLock.
  ASSERT_TRUE(hotkeytest::setLock("Caps_Lock", LockMask, true));
  raw.clear();
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  ASSERT_TRUE(xdotool({"key", "j"}));
  settleX();

  std::vector<hk::KeyboardEvent> forK;
  // The modifier keys produce raw events of their own, so only kKeyK's events are kept.
  for (const auto& e : raw) {
    if (e.keyCode == kKeyK) forK.push_back(e);
  }
  ASSERT_EQ(forK.size(), 2u);
  EXPECT_EQ(forK[0].kind, hk::EventKind::RawKeyDown);
  EXPECT_EQ(forK[1].kind, hk::EventKind::RawKeyUp);
  // modifiers is optional. Here it must hold both held modifiers plus Caps Lock.
  EXPECT_EQ(*forK[0].modifiers, kCtrlAlt | hk::modifiers::kCapsLock);
  // The key the handler took never reached the window; the one it left did.
  const unsigned xKeyJ = *platform::keyboard::xKeycodeForKeyCode(38);
  // The handler took k, so the window saw none of it. It left j, which reached the window once.
  EXPECT_EQ(std::count(reachedWindow.begin(), reachedWindow.end(), kXKeyK), 0);
  EXPECT_EQ(std::count(reachedWindow.begin(), reachedWindow.end(), xKeyJ), 1);
  gtk_widget_destroy(window);
}

}  // namespace

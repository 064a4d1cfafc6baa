// Key text from the X server's real XKB layouts (switched with setxkbmap) against the fixed tables,
// and GDK key events read as key events.
#include "platform/keyboard/KeyCodes.h"
#include "platform/keyboard/KeyEvent.h"
#include "platform/keyboard/KeyboardLayout.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "X11TestTools.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"

namespace kb = platform::keyboard;

namespace {

class X11Layout : public testing::Test {
 protected:
  // Restores the US layout after each test, so the next test starts from it.
  void TearDown() override { setLayout({"-layout", "us"}); }

  // Switches the server's layout and waits until GDK has the new keymap (the text of the key that
  // answers differs between the layouts used here).
  void setLayout(const std::vector<std::string>& args, std::int64_t probeKey = 6, const char* probeText = nullptr) {
    // setxkbmap is run as a child process and must exit with 0.
    std::vector<std::string> argv{"setxkbmap"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::runProcess(argv);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // Without probe text nothing is waited for; such callers poll for the new keymap themselves.
    if (probeText) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return layout->keyText(probeKey) == std::string(probeText); }))
          << "GDK did not take up the layout";
    }
  }

  // A single layout object serves the whole test; its keyText follows the server's current keymap,
  // so it sees each switch.
  std::shared_ptr<kb::KeyboardLayout> layout = kb::makeX11Layout();
};

TEST_F(X11Layout, EveryKeyReadsAsTheFixedUsAndGermanTablesSay) {
  struct Case {
    const char* layout;
    kb::FixedLayout fixed;
    const char* zKeyText;
  };
  // Under the German layout key 6 reads "y" and under US it reads "z", which is how setLayout
  // tells that GDK has taken up the switch.
  for (const Case& c : {Case{"de", kb::FixedLayout::German, "y"}, Case{"us", kb::FixedLayout::US, "z"}}) {
    SCOPED_TRACE(c.layout);
    setLayout({"-layout", c.layout}, 6, c.zKeyText);
    auto fixed = kb::makeFixedLayout(c.fixed);
    // The range -1 through 129 includes -1, which lies outside any key, so both sides must agree
    // there too.
    for (std::int64_t keyCode = -1; keyCode < 130; ++keyCode) {
      EXPECT_EQ(layout->keyText(keyCode), fixed->keyText(keyCode)) << "key code " << keyCode;
    }
  }
}

TEST_F(X11Layout, ANonLatinLayoutStillPrintsLatinLetters) {
  setLayout({"-layout", "ru,us"});
  // Key 16 reading "y" shows that the ru,us keymap is in place.
  ASSERT_TRUE(testsupport::waitUntil([&] { return layout->keyText(16) == std::string("y"); }));
  // Key 0 gives the Latin "a" even though the first group is Russian.
  EXPECT_EQ(layout->keyText(0), std::string("a"));
}

TEST(GdkKeyEvents, KeyPressesReadAsKeyCodesAndModifierFlags) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<kb::KeyEvent> events;
  // The unary plus turns the capture-free lambda into a function pointer for G_CALLBACK; returning
  // TRUE stops further handling of the event.
  auto record = +[](GtkWidget*, GdkEventKey* e, gpointer data) {
    // Events that keyEventFromGdk rejects are dropped.
    if (auto event = kb::keyEventFromGdk(*e)) static_cast<std::vector<kb::KeyEvent>*>(data)->push_back(*event);
    return TRUE;
  };
  g_signal_connect(window, "key-press-event", G_CALLBACK(record), &events);
  g_signal_connect(window, "key-release-event", G_CALLBACK(record), &events);
  gtk_widget_show(window);
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
  // xdotool types into the focused window, so the window is activated and the test waits until it
  // is active.
  ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(hotkeytest::xidOf(window))}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));

  using kb::EventType;
  namespace f = kb::flags;
  struct Case {
    const char* keys;
    kb::KeyEvent down;
  };
  // Each case pairs an xdotool keystroke with the key-down event it must produce.
  for (const Case& c : {Case{"ctrl+alt+k", {EventType::KeyDown, 40, f::kControl | f::kOption}},
                        Case{"super+shift+F5", {EventType::KeyDown, 96, f::kCommand | f::kShift | f::kFunction}},
                        Case{"KP_Add", {EventType::KeyDown, 69, f::kNumericPad}},
                        Case{"Return", {EventType::KeyDown, 36, 0}}}) {
    SCOPED_TRACE(c.keys);
    events.clear();
    ASSERT_TRUE(hotkeytest::xdotool({"key", c.keys}));
    // settleX gives the X events time to arrive before they are counted.
    hotkeytest::settleX();
    std::vector<kb::KeyEvent> keys;
    // Modifier presses arrive as FlagsChanged events and are filtered out, leaving the key's own
    // down and up.
    for (const auto& e : events) {
      if (e.type != EventType::FlagsChanged) keys.push_back(e);
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, EventType::KeyDown);
    EXPECT_EQ(keys[0].keyCode, c.down.keyCode);
    EXPECT_EQ(keys[0].modifierFlags, c.down.modifierFlags);
    EXPECT_EQ(keys[1].type, EventType::KeyUp);
    EXPECT_EQ(keys[1].keyCode, c.down.keyCode);
  }
  // Pressing a modifier key alone is a change of flags.
  events.clear();
  ASSERT_TRUE(hotkeytest::xdotool({"key", "shift"}));
  hotkeytest::settleX();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, EventType::FlagsChanged);
  // The first event is the flags change for the shift key.
  EXPECT_EQ(events[0].keyCode, 56);
  gtk_widget_destroy(window);
}

}  // namespace

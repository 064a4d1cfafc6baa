// Local event monitors on real input: xdotool key presses into a GTK window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "X11TestTools.h"
#include "platform/app/EventMonitor.h"
#include "support/Wait.h"

namespace {

namespace app = platform::app;
using hotkeytest::settleX;

// Each test gets a fresh window whose entry has the keyboard focus: xdotool activates the window
// by its X id, and the test then waits for focus, because typed keys reach the entry only after
// that.
class EventMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "monitored");
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
    ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(hotkeytest::xidOf(window))}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_has_focus(entry); }));
  }
  void TearDown() override { gtk_widget_destroy(window); }

  // Types through the X server and settles so GTK has dispatched the key events before the entry
  // is read; it returns the whole entry text, not just what this call typed.
  std::string typed(const std::string& text) {
    EXPECT_TRUE(hotkeytest::xdotool({"type", text}));
    settleX();
    return gtk_entry_get_text(GTK_ENTRY(entry));
  }

  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
};

TEST_F(EventMonitorTest, ASwallowingMonitorKeepsKeysFromTheWindowUntilItIsRemoved) {
  std::vector<guint> seen;
  const auto id = app::addLocalMonitor(app::maskFor(app::EventType::KeyDown), [&](GdkEvent* event) -> GdkEvent* {
    seen.push_back(event->key.keyval);
    return nullptr;
  });
  // Returning nullptr swallows each event, so the entry stays empty while the monitor still sees
  // both presses.
  EXPECT_EQ(typed("ab"), "");
  EXPECT_EQ(seen, (std::vector<guint>{GDK_KEY_a, GDK_KEY_b}));  // key releases are not in the mask

  // After removal the keys reach the entry again, and seen staying at two shows the removed
  // callback is never called.
  app::removeMonitor(id);
  EXPECT_EQ(typed("cd"), "cd");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(EventMonitorTest, AMonitorMayRemoveItselfAndOthersFromInsideItsCallback) {
  int firstCalls = 0, secondCalls = 0;
  app::MonitorId first = 0, second = 0;
  // first is registered before second and removes both on the first key. The expected counts show
  // that second never runs and first runs once, for 'x' only, while returning the event lets both
  // keys reach the entry.
  first = app::addLocalMonitor(app::maskFor(app::EventType::KeyDown), [&](GdkEvent* event) -> GdkEvent* {
    ++firstCalls;
    app::removeMonitor(first);   // its own callback stays alive until it returns
    app::removeMonitor(second);  // not called for this event either
    return event;
  });
  second = app::addLocalMonitor(app::maskFor(app::EventType::KeyDown), [&](GdkEvent*) -> GdkEvent* {
    ++secondCalls;
    return nullptr;
  });
  EXPECT_EQ(typed("xy"), "xy");
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
}

// A modifier key press maps to FlagsChanged rather than KeyDown; a middle-button release and
// pointer motion map to no type at all.
TEST(EventMonitorTypes, GdkEventsMapToTheTypesMonitorsAskFor) {
  struct Case {
    GdkEventType type;
    guint button;
    bool modifierKey;
    std::optional<app::EventType> expected;
  };
  const std::vector<Case> cases = {
      {GDK_KEY_PRESS, 0, false, app::EventType::KeyDown},
      {GDK_KEY_RELEASE, 0, false, app::EventType::KeyUp},
      {GDK_KEY_PRESS, 0, true, app::EventType::FlagsChanged},
      {GDK_BUTTON_PRESS, 1, false, app::EventType::LeftMouseDown},
      {GDK_BUTTON_RELEASE, 1, false, app::EventType::LeftMouseUp},
      {GDK_BUTTON_PRESS, 3, false, app::EventType::RightMouseDown},
      {GDK_BUTTON_RELEASE, 3, false, app::EventType::RightMouseUp},
      {GDK_BUTTON_RELEASE, 2, false, std::nullopt},
      {GDK_MOTION_NOTIFY, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    GdkEvent* event = gdk_event_new(c.type);
    if (c.type == GDK_KEY_PRESS || c.type == GDK_KEY_RELEASE) event->key.is_modifier = c.modifierKey;
    if (c.type == GDK_BUTTON_PRESS || c.type == GDK_BUTTON_RELEASE) event->button.button = c.button;
    // The streamed text names the failing case, since the loop would otherwise report only the
    // values.
    EXPECT_EQ(app::monitoredType(event), c.expected) << "event type " << c.type << " button " << c.button;
    gdk_event_free(event);
  }
  // The combined value pins the bits that maskFor gives, so moving any of these three fails here.
  EXPECT_EQ(app::maskFor(app::EventType::KeyDown) | app::maskFor(app::EventType::LeftMouseUp) |
                app::maskFor(app::EventType::RightMouseUp),
            0x414u);
}

}  // namespace

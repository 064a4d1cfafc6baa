// The settings command and its General pane in the test's process, on the test display: one settings
// window however often the command runs, the shortcut recorder placed beside its label as laid out by
// GTK on screen, and shortcuts recorded there with real key presses shown whole.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "KeyboardShortcuts/RecorderCocoa.h"
#include "Mirelon_X/AppDelegate.h"
#include "Mirelon_X/GeneralSettingsViewController.h"
#include "platform/dispatch/Dispatch.h"
#include "X11TestTools.h"
#include "support/TempXdg.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace {

using Mirelon_X::GeneralSettingsViewController;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The widget's allocation in its toplevel's coordinates.
Box placeOf(GtkWidget* widget) {
  Box box;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &box.x, &box.y);
  box.width = gtk_widget_get_allocated_width(widget);
  box.height = gtk_widget_get_allocated_height(widget);
  return box;
}

int visibleWindowsTitled(const std::string& title) {
  int count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
    if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
  }
  g_list_free(windows);
  return count;
}

class GeneralSettings : public testing::Test {
 protected:
  void SetUp() override { platform::dispatch::bindMainQueueToGLib(); }

  testsupport::TempXdg xdg;
  std::shared_ptr<Mirelon_X::AppDelegate> delegate =
      std::make_shared<Mirelon_X::AppDelegate>(Mirelon_X::Deployment{"http://127.0.0.1:9/chat", "x@example.com"});
};

TEST_F(GeneralSettings, TheCommandShowsOneWindowOnTheGeneralPaneWithTheRecorderBesideItsLabel) {
  EXPECT_EQ(delegate->settingsWindowController(), nullptr);
  delegate->settingsMenuItemActionHandler({});
  auto* controller = delegate->settingsWindowController();
  ASSERT_NE(controller, nullptr);
  GtkWidget* window = GTK_WIDGET(controller->window().gtkWindow());
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));

  // Closed and asked for again: the same controller shows the same window, still on its one pane.
  controller->window().close();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !gtk_widget_get_visible(window); }));
  delegate->settingsMenuItemActionHandler({});
  delegate->settingsMenuItemActionHandler({});
  EXPECT_EQ(delegate->settingsWindowController(), controller);
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
  EXPECT_EQ(visibleWindowsTitled("Mirelon X Settings"), 1);
  EXPECT_EQ(controller->window().title(), "Mirelon X Settings");

  const auto& tabs = controller->tabViewController();
  ASSERT_EQ(tabs->panes().size(), 1u);
  EXPECT_EQ(tabs->activeTab(), std::optional<std::size_t>(0));
  auto* pane = dynamic_cast<GeneralSettingsViewController*>(tabs->panes()[0].get());
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->preferencePaneIdentifier().rawValue(), "general");
  EXPECT_EQ(pane->preferencePaneTitle(), "General");
  EXPECT_EQ(pane->toolbarItemIcon(), (Preferences::Image{"preferences-system-symbolic", "General settings"}));
  EXPECT_EQ(pane->nibName(), "GeneralSettingsViewController");
  EXPECT_EQ(pane->preferredContentSize(), (Preferences::Size{400, 200}));

  // The pane is 400 × 200 on screen; the recorder for "openWindow" sits 10 pixels right of the label,
  // centred on the same line, whatever the label says (also when it is taller than the recorder).
  GtkWidget* label = pane->openWindowRecorderLabel();
  ASSERT_NE(label, nullptr);
  ASSERT_NE(pane->openWindowRecorder(), nullptr);
  EXPECT_EQ(pane->openWindowRecorder()->shortcutName().rawValue, "openWindow");
  GtkWidget* recorder = pane->openWindowRecorder()->widget();
  for (const char* text : {"Show the chat window:", "K:", "Bring the chat window to the front with:",
                           "Bring the chat window\nto the front\nfrom any application with:"}) {
    SCOPED_TRACE(text);
    gtk_label_set_text(GTK_LABEL(label), text);
    // Laid out once the label has the width its new text asks for.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      int natural = 0;
      gtk_widget_get_preferred_width(label, nullptr, &natural);
      return gtk_widget_get_mapped(recorder) && gtk_widget_get_allocated_width(label) == natural;
    }));
    EXPECT_EQ(gtk_widget_get_allocated_width(pane->view()), 400);
    EXPECT_EQ(gtk_widget_get_allocated_height(pane->view()), 200);
    const Box l = placeOf(label), r = placeOf(recorder);
    EXPECT_EQ(r.x, l.x + l.width + 10);
    EXPECT_LE(std::abs((2 * r.y + r.height) - (2 * l.y + l.height)), 1)
        << "label centre " << l.y + l.height / 2.0 << ", recorder centre " << r.y + r.height / 2.0;
    EXPECT_GE(r.width, KeyboardShortcuts::RecorderCocoa::kMinimumWidth);
  }
}

// What the recorder shows fits its text area: the laid-out text is no wider than the area and starts and
// ends inside it, not scrolled to the caret.
testing::AssertionResult showsWhole(GtkWidget* recorder) {
  GtkEntry* entry = GTK_ENTRY(recorder);
  PangoRectangle text{};
  pango_layout_get_pixel_extents(gtk_entry_get_layout(entry), nullptr, &text);
  GdkRectangle area{};
  gtk_entry_get_text_area(entry, &area);
  int x = 0, y = 0;
  gtk_entry_get_layout_offsets(entry, &x, &y);
  if (text.width <= area.width && x + text.x >= area.x && x + text.x + text.width <= area.x + area.width) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "\"" << gtk_entry_get_text(entry) << "\" is " << text.width
                                     << " pixels wide from x " << x + text.x << "; the text area spans x " << area.x
                                     << " to " << area.x + area.width << " of a " << gtk_widget_get_allocated_width(recorder)
                                     << "-pixel field";
}

TEST_F(GeneralSettings, ShortcutsRecordedInThePaneShowWholeBesideTheLabel) {
  delegate->settingsMenuItemActionHandler({});
  auto* controller = delegate->settingsWindowController();
  ASSERT_NE(controller, nullptr);
  GtkWidget* window = GTK_WIDGET(controller->window().gtkWindow());
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
  auto* pane = dynamic_cast<GeneralSettingsViewController*>(controller->tabViewController()->panes()[0].get());
  ASSERT_NE(pane, nullptr);
  GtkWidget* label = pane->openWindowRecorderLabel();
  GtkWidget* recorder = pane->openWindowRecorder()->widget();
  const auto xid = hotkeytest::xidOf(window);

  struct Case {
    const char* keys;  // as xdotool presses them
    const char* shown;
  };
  // The last one is photographed for the record.
  const Case cases[] = {
      {"alt+k", "Alt+K"},
      {"ctrl+alt+k", "Ctrl+Alt+K"},
      {"shift+ctrl+alt+k", "Shift+Ctrl+Alt+K"},
      {"shift+ctrl+alt+super+Next", "Shift+Ctrl+Alt+Super+Page Down"},
      {"shift+ctrl+alt+Next", "Shift+Ctrl+Alt+Page Down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(testsupport::x11::activate(xid));
    const Box at = placeOf(recorder);
    ASSERT_TRUE(testsupport::x11::click(xid, at.x + at.width / 2, at.y + at.height / 2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return pane->openWindowRecorder()->isRecording(); }));
    ASSERT_TRUE(testsupport::x11::pressKeys(c.keys));
    ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_entry_get_text(GTK_ENTRY(recorder)) == std::string(c.shown); }))
        << "shows \"" << gtk_entry_get_text(GTK_ENTRY(recorder)) << "\"";
    ASSERT_TRUE(testsupport::waitUntil([&] { return !pane->openWindowRecorder()->isRecording(); }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsWhole(recorder); })) << showsWhole(recorder).message();

    const Box l = placeOf(label), r = placeOf(recorder);
    EXPECT_GE(r.width, KeyboardShortcuts::RecorderCocoa::kMinimumWidth);
    EXPECT_EQ(r.x, l.x + l.width + 10);
    EXPECT_LE(std::abs((2 * r.y + r.height) - (2 * l.y + l.height)), 1);
  }

  const std::filesystem::path shot = std::filesystem::path(SCREENSHOT_DIR) / "general-pane-long-shortcut.png";
  std::filesystem::create_directories(shot.parent_path());
  EXPECT_TRUE(testsupport::x11::screenshot(xid, shot.string()));
  std::printf("screenshot: %s\n", shot.c_str());
}

TEST_F(GeneralSettings, WithoutAChatWindowTheShortcutActionStillLogsItsEvent) {
  testing::internal::CaptureStdout();
  delegate->showMainWindow();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "AnalyticEvent.Data(name: \"open_window_hot_key\", parameters: nil)\n");
}

}  // namespace

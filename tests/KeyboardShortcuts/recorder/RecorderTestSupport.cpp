/*
 * Builds the window, application and real input that RecorderWindowTest relies on. SetUp binds the
 * main queue to GLib, creates the application with its menubar and accelerators, and turns Num
 * Lock and Caps Lock off. openWindow then builds the "Settings" window with the recorder and the
 * neighbour button, and waits until the window is mapped and active. Clicks and key presses go
 * through xdotool and are followed by settleX, so their events are handled before a test checks
 * anything. startRecording clicks the recorder's centre and waits in waitRecording, which requires
 * the recorder's recording state and the global pause to agree.
 */
#include "RecorderTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "X11TestTools.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/hotkeys/HotKeys.h"
#include "support/Wait.h"
// After the rest: Xlib's macros clash with other headers.
#include <X11/X.h>

namespace recordertest {

// Registration errors only fail the expectation and do not stop the test, because the function
// still returns the application.
GtkApplication* makeApplicationWithMenu(const std::string& id) {
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  EXPECT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  // The action map takes its own reference, so each action is released at once; the actions back
  // the menu's "app.*" names.
  for (const char* action : {"quit", "zoom", "open"}) {
    GSimpleAction* a = g_simple_action_new(action, nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
    g_object_unref(a);
  }
  GMenu* menubar = g_menu_new();
  GMenu* file = g_menu_new();
  g_menu_append(file, "_Quit", "app.quit");
  g_menu_append_submenu(menubar, "_File", G_MENU_MODEL(file));
  GMenu* view = g_menu_new();
  // The section puts the Zoom submenu inside View, so "Actual Size 100%" sits two menu levels
  // below the menubar.
  GMenu* section = g_menu_new();
  GMenu* zoom = g_menu_new();
  g_menu_append(zoom, "Actual Size 100%", "app.zoom");
  g_menu_append_submenu(section, "Zoom", G_MENU_MODEL(zoom));
  g_menu_append_section(view, nullptr, G_MENU_MODEL(section));
  g_menu_append_submenu(menubar, "_View", G_MENU_MODEL(view));
  g_menu_append(menubar, "Open", "app.open");
  gtk_application_set_menubar(app, G_MENU_MODEL(menubar));
  // GTK accelerator lists end in nullptr; "<Primary>" is Ctrl on X11, giving Ctrl+Q and
  // Ctrl+Alt+0.
  const gchar* quit[] = {"<Primary>q", nullptr};
  const gchar* actualSize[] = {"<Primary><Alt>0", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit);
  gtk_application_set_accels_for_action(app, "app.zoom", actualSize);
  // The parent menus and the application hold their own references to these models, so dropping
  // the local ones keeps the tree alive.
  for (GMenu* m : {file, view, section, zoom, menubar}) g_object_unref(m);
  return app;
}

// Adds the toplevel's on-screen origin to the widget's offset inside it; e.g. a window at (100,
// 50) and a widget at (20, 10) within it gives (120, 60), with the size taken from the allocation.
ScreenRect screenRect(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int originX = 0, originY = 0, x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {originX + x, originY + y, a.width, a.height};
}

void clickAt(int x, int y) {
  // No --sync: it would wait for a pointer motion that never comes when the pointer is there already.
  EXPECT_TRUE(hotkeytest::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
  hotkeytest::settleX();
}

void clickCentre(GtkWidget* widget) {
  const ScreenRect r = screenRect(widget);
  clickAt(r.x + r.width / 2, r.y + r.height / 2);
}

// Keys use xdotool syntax, such as "ctrl+alt+k" or "BackSpace".
void press(const std::string& keys) {
  EXPECT_TRUE(hotkeytest::xdotool({"key", keys}));
  hotkeytest::settleX();
}

std::optional<std::string> storedInFile(const ks::Name& name) {
  auto store = platform::defaults::PreferencesStore::standard();
  // Writes pending changes first so the file on disk matches what the store holds.
  EXPECT_TRUE(store->synchronize().ok());
  std::ifstream file(store->filePath());
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object and
  // gives nullopt.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object() || !json.contains(ks::storageKey(name))) return std::nullopt;
  const auto& entry = json[ks::storageKey(name)];
  // String entries come back unquoted; anything else is dumped compactly, e.g.
  // {"carbonKeyCode":40,"carbonModifiers":6144}.
  return entry.is_string() ? entry.get<std::string>() : entry.dump();
}

// Turning both locks off gives each test a known modifier state, since the tests set Caps Lock
// themselves and grab with or without Num Lock.
void RecorderWindowTest::SetUp() {
  platform::dispatch::bindMainQueueToGLib();
  application = makeApplicationWithMenu("org.example.RecorderTest");
  ASSERT_TRUE(hotkeytest::setLock("Num_Lock", hotkeytest::numLockMask(), false));
  ASSERT_TRUE(hotkeytest::setLock("Caps_Lock", LockMask, false));
}

// Caps Lock is reset even when a test stopped halfway with it on; closeWindow returns early when
// no window is open.
void RecorderWindowTest::TearDown() {
  closeWindow();
  hotkeytest::setLock("Caps_Lock", LockMask, false);
  g_object_unref(application);
}

void RecorderWindowTest::openWindow(const std::string& language) {
  // Set before the recorder is made, so its placeholder and alert texts come from this language.
  setenv("LANGUAGE", language.c_str(), 1);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Settings");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // make returns a reference that the fixture keeps as a pointer until closeWindow; each onChange
  // call is appended to changes.
  recorder = &ks::RecorderCocoa::make(name, [this](const std::optional<ks::Shortcut>& s) { changes.push_back(s); });
  neighbour = gtk_button_new_with_label("neighbour");
  // The counter is passed by address and lives in the fixture, which outlives the window.
  g_signal_connect(neighbour, "clicked", G_CALLBACK(+[](GtkButton*, gpointer count) { ++*static_cast<int*>(count); }),
                   &neighbourClicks);
  gtk_box_pack_start(GTK_BOX(box), recorder->widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), neighbour, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  // Waits in order for the window to be mapped, the recorder to be focusable, the window manager
  // to activate it and GTK to see it active, so later key presses reach this window.
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(window); }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_can_focus(recorder->widget()); }));
  ASSERT_TRUE(hotkeytest::xdotool({"windowactivate", "--sync", std::to_string(hotkeytest::xidOf(window))}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));
}

// Destroying the toplevel destroys the recorder widget with it, so both pointers are cleared; a
// second call does nothing.
void RecorderWindowTest::closeWindow() {
  if (!window) return;
  gtk_widget_destroy(window);
  window = nullptr;
  recorder = nullptr;
}

bool RecorderWindowTest::waitRecording(bool recording) {
  // Both must match, so a recorder that stops recording but leaves global shortcuts paused still
  // fails the wait.
  return testsupport::waitUntil([&] { return recorder->isRecording() == recording && ks::isPaused() == recording; });
}

void RecorderWindowTest::startRecording() {
  clickCentre(recorder->widget());
  // A fatal failure here returns only from this helper, not from the calling test.
  ASSERT_TRUE(waitRecording(true));
}

}  // namespace recordertest

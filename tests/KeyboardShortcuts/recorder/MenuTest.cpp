// The application's menu as GTK holds it: the collision search over a GtkApplication menubar and its
// accelerators, and menu items bound to a shortcut name, as a real menu built from the model shows them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/MenuCollision.h"
#include "KeyboardShortcuts/MenuItemBinding.h"
#include "RecorderTestSupport.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/hotkeys/HotKeyTable.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace recordertest {
namespace {

using Flags = ks::ModifierFlags;

TEST(MainMenuTest, TheMenubarsAcceleratorsAreSearchedThroughSubmenusAndSections) {
  // mainMenu gives nothing until an application exists.
  ASSERT_FALSE(ks::mainMenu()) << "no application yet";
  GtkApplication* app = makeApplicationWithMenu("org.example.MainMenuTest");
  const auto menu = ks::mainMenu();
  ASSERT_TRUE(menu);
  // This matches only against the menu as read by that earlier mainMenu() call.
  auto titleFor = [&](const ks::Shortcut& s) {
    const ks::MenuItemView* item = ks::itemMatching(*menu, s);
    return item ? item->title : std::string("<none>");
  };
  // From the application's menu, control+Q finds Quit and control+option+0 finds Actual Size 100%.
  // The same keys with other modifiers find nothing, and so does control+O before any accelerator
  // is set for it.
  EXPECT_EQ(titleFor(shortcut(ks::Key::q, Flags::control)), "Quit");
  EXPECT_EQ(titleFor(shortcut(ks::Key::digit0, Flags::control | Flags::option)), "Actual Size 100%");
  EXPECT_EQ(titleFor(shortcut(ks::Key::q, Flags::command)), "<none>");
  EXPECT_EQ(titleFor(shortcut(ks::Key::o, Flags::control)), "<none>");

  // This adds control+O and super+shift+F5 to app.open. A menu already read does not see them, but
  // a fresh read does.
  const gchar* more[] = {"<Primary>o", "<Super><Shift>F5", nullptr};
  gtk_application_set_accels_for_action(app, "app.open", more);
  EXPECT_EQ(titleFor(shortcut(ks::Key::o, Flags::control)), "<none>") << "read afresh by mainMenu() only";
  const auto updated = ks::mainMenu();
  const ks::MenuItemView* open = ks::itemMatching(*updated, shortcut(ks::Key::o, Flags::control));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->title, "Open");
  // F5 with super and shift finds nothing, even though app.open now carries it.
  EXPECT_EQ(ks::itemMatching(*updated, shortcut(ks::Key::f5, Flags::shift | Flags::command)), nullptr)
      << "function keys never match, as menus give them other characters";
  g_object_unref(app);
}

TEST(MainMenuTest, AcceleratorsReadAsMenuKeyEquivalents) {
  struct Case {
    const char* accelerator;
    std::optional<std::string> key;
    std::uint64_t mask;
  };
  const std::vector<Case> cases = {
      {"<Primary>q", "q", Flags::control},
      {"<Control><Shift>A", "a", Flags::control | Flags::shift},  // GTK keeps accelerators in lower case
      {"<Alt>comma", ",", Flags::option},
      {"<Super>k", "k", Flags::command},
      {"<Hyper>k", "k", ks::MenuItemView::kOtherModifier},
      {"F5", "\uF708", 0},
      {"Left", std::nullopt, 0},
      {"not an accelerator", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto equivalent = ks::keyEquivalentOfAccelerator(c.accelerator);
    ASSERT_EQ(equivalent.has_value(), c.key.has_value()) << c.accelerator;
    if (!equivalent) continue;
    EXPECT_EQ(equivalent->key, *c.key) << c.accelerator;
    EXPECT_EQ(equivalent->modifierMask, c.mask) << c.accelerator;
  }
}

// The accelerator a real menu built from the model shows for the item.
std::string shownAccelerator(GtkWidget* menu) {
  // The result stays "<no label>" if no accel label is found. The last accel label seen wins, and
  // a key of 0 shows as empty text.
  std::string shown = "<no label>";
  auto visit = [](GtkWidget* widget, gpointer data) {
    auto* out = static_cast<std::string*>(data);
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) {
      if (!GTK_IS_ACCEL_LABEL(c->data)) continue;
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(c->data), &key, &mods);
      // gtk_accelerator_name allocates, so the name is freed once it has been copied.
      gchar* name = gtk_accelerator_name(key, mods);
      *out = key ? name : "";
      g_free(name);
    }
    g_list_free(children);
  };
  gtk_container_foreach(GTK_CONTAINER(menu), visit, &shown);
  return shown;
}

class MenuBindingTest : public testing::Test {
 protected:
  // Sets up the hot key table, the GLib main queue, and a one-item menu for app.open built from a
  // model and attached to the window; shownAccelerator inspects this menu.
  void SetUp() override {
    platform::hotkeys::setDefaultService(std::make_shared<platform::hotkeys::HotKeyTable>());
    platform::dispatch::bindMainQueueToGLib();
    app = makeApplicationWithMenu("org.example.MenuBindingTest");
    window = gtk_application_window_new(app);
    GMenu* model = g_menu_new();
    g_menu_append(model, "Open", "app.open");
    menu = gtk_menu_new_from_model(G_MENU_MODEL(model));
    g_object_unref(model);
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
  }
  // Destroying the window also destroys the menu attached to it, and the application is released
  // last.
  void TearDown() override {
    gtk_widget_destroy(window);
    g_object_unref(app);
  }

  std::vector<std::string> accels() {
    std::vector<std::string> out;
    // The accelerator list comes back newly allocated and null-terminated, and g_strfreev frees
    // it.
    gchar** list = gtk_application_get_accels_for_action(app, "app.open");
    for (gchar** a = list; a && *a; ++a) out.emplace_back(*a);
    g_strfreev(list);
    return out;
  }
  using Accels = std::vector<std::string>;

  testsupport::TempXdg xdg;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* menu = nullptr;
};

TEST_F(MenuBindingTest, ABoundItemShowsTheNamesShortcutAndFollowsItsChanges) {
  const ks::MenuItem item{app, "app.open"};
  const ks::Name name("openWindow"), other("other");
  ks::storeShortcut(shortcut(ks::Key::k, Flags::command), name);
  // Binding applies the stored command+K at once as <Super>k, both in the action's accels and in
  // the menu's label.
  ks::bindShortcut(item, name);
  EXPECT_EQ(accels(), Accels{"<Super>k"});
  EXPECT_EQ(shownAccelerator(menu), "<Super>k");

  struct Step {
    const char* what;
    std::function<void()> change;
    Accels expected;
  };
  // Each change to the bound name replaces the accelerator. A change to another name leaves it
  // alone, clearing empties it, and control+option+F5 becomes <Primary><Alt>F5.
  const std::vector<Step> steps = {
      {"shift added", [&] { ks::storeShortcut(shortcut(ks::Key::k, Flags::shift | Flags::command), name); },
       {"<Shift><Super>k"}},
      {"another name", [&] { ks::storeShortcut(shortcut(ks::Key::j, Flags::command), other); }, {"<Shift><Super>k"}},
      {"cleared", [&] { ks::setShortcut(std::nullopt, name); }, {}},
      {"function key", [&] { ks::storeShortcut(shortcut(ks::Key::f5, Flags::control | Flags::option), name); },
       {"<Primary><Alt>F5"}},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(accels(), step.expected) << step.what;
    EXPECT_EQ(shownAccelerator(menu), step.expected.empty() ? "" : step.expected.front()) << step.what;
  }

  // Rebinding follows the new name only; binding to none shows nothing and follows nothing.
  ks::bindShortcut(item, other);
  // After rebinding to other, the item shows other's command+J, and changes to name no longer
  // reach it.
  EXPECT_EQ(accels(), Accels{"<Super>j"});
  ks::storeShortcut(shortcut(ks::Key::l, Flags::command), name);
  EXPECT_EQ(accels(), Accels{"<Super>j"}) << "the old name still drives the item";
  // Binding to none removes the accelerator and ignores later changes to either name.
  ks::bindShortcut(item, std::nullopt);
  EXPECT_EQ(accels(), Accels{});
  ks::storeShortcut(shortcut(ks::Key::m, Flags::command), other);
  EXPECT_EQ(accels(), Accels{});
}

TEST_F(MenuBindingTest, ApplyingFromAnotherThreadHappensOnTheMainQueue) {
  const ks::MenuItem item{app, "app.open"};
  // When applied off the main thread, the change is queued. Right after join nothing is set, and
  // the accelerator appears once the loop runs.
  std::thread([&] { ks::applyShortcut(item, shortcut(ks::Key::k, Flags::command)); }).join();
  EXPECT_EQ(accels(), Accels{});
  EXPECT_TRUE(testsupport::waitUntil([&] { return accels() == Accels{"<Super>k"}; }));
  // On the main thread, applying none clears the accelerator at once.
  ks::applyShortcut(item, std::nullopt);
  EXPECT_EQ(accels(), Accels{});
}

}  // namespace
}  // namespace recordertest

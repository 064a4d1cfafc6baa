// The settings window controller on a real display: construction rules, showing panes, placement, the
// toolbar's items and where the user's choice goes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <stdexcept>

#include "FixedPane.h"
#include "GuiTestSupport.h"
#include "Preferences/SegmentedControlStyleViewController.h"
#include "Preferences/SettingsWindowController.h"
#include "Preferences/ToolbarItemStyleViewController.h"
#include "support/TempXdg.h"

using namespace Preferences;
using preferencestest::fixedPane;
using Settings::PaneIdentifier;
using Settings::Style;

namespace {

class SettingsWindow : public testing::Test {
 protected:
  // Forces English titles whatever the machine's locale. The overwrite flag matters because one
  // test later sets German, and SetUp runs again before every test.
  void SetUp() override { setenv("LANGUAGE", "en", 1); }
  testsupport::TempXdg xdg;  // no saved frame from anywhere else
};

// At most three panes, since the name arrays hold three entries. The sizes grow 40 wide and 20
// high per index: 400x200, 440x220, 480x240.
std::vector<std::shared_ptr<SettingsPane>> panes(int count) {
  const char* names[] = {"first", "second", "third"};
  const char* titles[] = {"First", "Second", "Third"};
  std::vector<std::shared_ptr<SettingsPane>> list;
  for (int i = 0; i < count; ++i) list.push_back(fixedPane(names[i], titles[i], {400 + 40 * i, 200 + 20 * i}));
  return list;
}

// Records what a style controller reports.
struct RecordingDelegate : SettingsStyleControllerDelegate {
  // The two overloads let the test see which form a style controller reports: by identifier or by
  // index. " animated" is appended when the flag is set.
  void activatePane(const PaneIdentifier& identifier, bool animated) override {
    calls.push_back("identifier " + identifier.rawValue() + (animated ? " animated" : ""));
  }
  void activatePane(std::size_t index, bool animated) override {
    calls.push_back("index " + std::to_string(index) + (animated ? " animated" : ""));
  }
  std::vector<std::string> calls;
};

}  // namespace

// An empty list and a list holding a null pane are both refused in the constructor, before any
// window exists.
TEST_F(SettingsWindow, RefusesAnEmptyOrMissingPane) {
  EXPECT_THROW(SettingsWindowController({}, Style::toolbarItems, true, false), std::invalid_argument);
  EXPECT_THROW(SettingsWindowController({nullptr}, Style::toolbarItems, true, false), std::invalid_argument);
}

// With one pane the title is the application name followed by the settings word; with more panes
// it is the first pane's title. The toolbar is hidden only for a single pane with the flag on. The
// segmented style always shows flexible space, the control, and flexible space, and hides the
// header title only when there is more than one pane.
TEST_F(SettingsWindow, TitleAndToolbarFollowThePanesAndTheStyle) {
  struct Case {
    int paneCount;
    Style style;
    bool hidesToolbarForSingleItem;
    bool toolbarVisible;
    TitleVisibility titleVisibility;
    std::string title;
    std::vector<std::string> items;
  };
  const std::vector<std::string> segmentedItems = {kToolbarFlexibleSpaceItemIdentifier, kSegmentedControlItemIdentifier,
                                                   kToolbarFlexibleSpaceItemIdentifier};
  const Case cases[] = {
      {1, Style::toolbarItems, false, true, TitleVisibility::visible, "Mirelon X Settings", {"first"}},
      {1, Style::toolbarItems, true, false, TitleVisibility::visible, "Mirelon X Settings", {"first"}},
      {2, Style::toolbarItems, true, true, TitleVisibility::visible, "First", {"first", "second"}},
      {3, Style::toolbarItems, false, true, TitleVisibility::visible, "First", {"first", "second", "third"}},
      {2, Style::segmentedControl, false, true, TitleVisibility::hidden, "First", segmentedItems},
      {1, Style::segmentedControl, false, true, TitleVisibility::visible, "Mirelon X Settings", segmentedItems},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.paneCount) + " panes, " + c.title);
    // The fourth argument is the hide-toolbar-for-a-single-item flag from the table.
    SettingsWindowController controller(panes(c.paneCount), c.style, true, c.hidesToolbarForSingleItem);
    controller.show();
    auto& window = controller.window();
    EXPECT_EQ(window.toolbar()->isVisible(), c.toolbarVisible);
    EXPECT_EQ(window.toolbar()->identifier(), "SettingsToolbar");
    // A hidden title leaves the header bar without one; the window keeps it for the window manager.
    GtkWidget* header = gtk_window_get_titlebar(window.gtkWindow());
    EXPECT_EQ(gtk_header_bar_get_custom_title(GTK_HEADER_BAR(header)) != nullptr,
              c.titleVisibility == TitleVisibility::hidden);
    EXPECT_EQ(gtk_window_get_title(window.gtkWindow()), c.title);
    EXPECT_EQ(window.toolbar()->itemIdentifiers(), c.items);
    // Runs only for the hidden-toolbar case, and checks that clearing the flag shows the toolbar
    // again without another show.
    if (!c.toolbarVisible) {
      controller.setHidesToolbarForSingleItem(false);
      EXPECT_TRUE(window.toolbar()->isVisible()) << "turning the flag off shows the toolbar at once";
    }
  }

  // A controller built after the change picks up German, so the title word is read from the
  // environment, not fixed when the process starts.
  setenv("LANGUAGE", "de", 1);
  SettingsWindowController german(panes(1), Style::toolbarItems, true, false);
  german.show();
  EXPECT_STREQ(gtk_window_get_title(german.window().gtkWindow()), "Mirelon X Einstellungen");
}

TEST_F(SettingsWindow, ShowsTheAskedPaneOrKeepsTheLastOne) {
  SettingsWindowController controller(panes(3), Style::toolbarItems, true, false);
  const auto& tabs = *controller.tabViewController();

  // An identifier that matches no pane falls back to the first pane.
  controller.show(PaneIdentifier("nope"));
  EXPECT_EQ(tabs.activeTab(), 0u);
  // Index 3 is one past the last of three panes, so the request is ignored.
  controller.tabViewController()->activateTab(3, true);  // no such pane: nothing changes
  EXPECT_EQ(tabs.activeTab(), 0u);
  controller.show(PaneIdentifier("third"));
  EXPECT_EQ(tabs.activeTab(), 2u);
  EXPECT_EQ(controller.window().title(), "Third");
  // Closing and then showing with no identifier keeps the pane that was displayed, not the first
  // one.
  controller.window().close();
  controller.show();
  EXPECT_EQ(tabs.activeTab(), 2u) << "without an identifier the pane shown last stays";
  EXPECT_TRUE(controller.window().isVisible());

  // One window, whatever the number of shows.
  testsupport::x11::WindowQuery query;
  // The window is searched for by process and by an exact title pattern, so the first match must
  // be the controller's own window.
  query.pid = getpid();
  query.name = "^Third$";
  ASSERT_TRUE(testsupport::x11::waitForWindow(query).has_value());
  const auto xid = preferencestest::xidOf(GTK_WIDGET(controller.window().gtkWindow()));
  EXPECT_EQ(testsupport::x11::findWindow(query), xid);

  // A window manager that acts on a close after the show that followed it takes back the shown window:
  // it comes back all the same.
  ASSERT_TRUE(testsupport::x11::unmap(xid));
  EXPECT_EQ(testsupport::x11::waitForWindow(query), xid) << "the shown window stayed off screen";
}

TEST_F(SettingsWindow, FirstShowIsCentredOnTheWorkArea) {
  SettingsWindowController controller(panes(1), Style::toolbarItems, true, false);
  controller.show();
  GtkWidget* window = GTK_WIDGET(controller.window().gtkWindow());
  // The window has settled at the single pane's size, 400x200, before its position is read.
  ASSERT_TRUE(preferencestest::settles(controller.window(), controller.tabViewController()->panes()[0]->view(), {400, 200}));

  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(window)),
                           &area);
  const auto geometry = preferencestest::serverGeometry(window);
  // Compared by centres within 1 px, since halving an odd size rounds.
  EXPECT_NEAR(geometry.x + geometry.width / 2.0, area.x + area.width / 2.0, 1.0);
  EXPECT_NEAR(geometry.y + geometry.height / 2.0, area.y + area.height / 2.0, 1.0);
  // The first check avoids a wait when the window is already active. Otherwise the test polls for
  // activation.
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(window)) ||
              testsupport::waitUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }))
      << "show brings the window to the front with the focus";
}

TEST_F(SettingsWindow, ToolbarItemsShowThePanesTitleAndImage) {
  SettingsWindowController controller({fixedPane("general", "General", {400, 200}, {"preferences-system-symbolic", "General settings"}),
                                       fixedPane("plain", "Plain", {400, 200})},
                                      Style::toolbarItems, true, false);
  auto& tabs = *controller.tabViewController();
  auto& toolbar = *controller.window().toolbar();

  // In this style each pane's item is a toggle tool button. Its label, icon name and accessible
  // description come from the pane's title and image data.
  GtkToolItem* general = toolbar.itemWithIdentifier("general");
  ASSERT_TRUE(GTK_IS_TOGGLE_TOOL_BUTTON(general));
  EXPECT_STREQ(gtk_tool_button_get_label(GTK_TOOL_BUTTON(general)), "General");
  GtkWidget* image = gtk_tool_button_get_icon_widget(GTK_TOOL_BUTTON(general));
  const gchar* iconName = nullptr;
  gtk_image_get_icon_name(GTK_IMAGE(image), &iconName, nullptr);
  EXPECT_STREQ(iconName, "preferences-system-symbolic");
  EXPECT_STREQ(atk_object_get_description(gtk_widget_get_accessible(GTK_WIDGET(general))), "General settings");
  GtkWidget* noImage = gtk_tool_button_get_icon_widget(GTK_TOOL_BUTTON(toolbar.itemWithIdentifier("plain")));
  // A pane given no image still gets an image widget, but an empty one.
  EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(noImage)), GTK_IMAGE_EMPTY);

  // Only pane identifiers produce items through these calls: the flexible-space identifier and an
  // unknown pane both give null. The selectable identifiers are exactly the panes, in order.
  EXPECT_EQ(tabs.toolbarItemForItemIdentifier(toolbar, kToolbarFlexibleSpaceItemIdentifier, true), nullptr);
  EXPECT_EQ(tabs.settingsStyleController()->makeToolbarItem(PaneIdentifier("nope")), nullptr);
  EXPECT_EQ(tabs.toolbarSelectableItemIdentifiers(toolbar), (std::vector<std::string>{"general", "plain"}));

  // The displayed pane's item is the selected one; choosing the displayed pane again sets the title
  // and the selection again.
  controller.show(PaneIdentifier("plain"));
  EXPECT_TRUE(gtk_toggle_tool_button_get_active(GTK_TOGGLE_TOOL_BUTTON(toolbar.itemWithIdentifier("plain"))));
  EXPECT_FALSE(gtk_toggle_tool_button_get_active(GTK_TOGGLE_TOOL_BUTTON(general)));
  // The title is overwritten first, so seeing "Plain" after the click proves that choosing the
  // pane already displayed is not skipped.
  controller.window().setTitle("changed");
  // The click goes to the button inside the toggle tool item, the widget the user would press.
  gtk_button_clicked(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(toolbar.itemWithIdentifier("plain")))));
  EXPECT_EQ(controller.window().title(), "Plain");
  EXPECT_TRUE(gtk_toggle_tool_button_get_active(GTK_TOGGLE_TOOL_BUTTON(toolbar.itemWithIdentifier("plain"))));
}

TEST_F(SettingsWindow, StyleControllersReportTheChoiceWhileTheirDelegateLives) {
  // Both panes share the title "Same", so anything that tells them apart must use the identifier
  // or the index, not the title.
  auto first = fixedPane("first", "Same", {300, 200});
  auto second = fixedPane("second", "Same", {300, 200});

  auto toolbar = std::make_shared<Toolbar>("test");
  auto items = std::make_shared<ToolbarItemStyleViewController>(toolbar, std::vector{first, second});
  auto segmented = std::make_shared<SegmentedControlStyleViewController>(std::vector{first, second});
  auto delegate = std::make_shared<RecordingDelegate>();
  items->setDelegate(delegate);
  segmented->setDelegate(delegate);

  // The items are never put into a toolbar. g_object_ref_sink takes ownership of their floating
  // references, so the test can release them at the end.
  GtkToolItem* item = GTK_TOOL_ITEM(g_object_ref_sink(items->makeToolbarItem(PaneIdentifier("second"))));
  GtkToolItem* group = GTK_TOOL_ITEM(g_object_ref_sink(segmented->makeToolbarItem(PaneIdentifier(kSegmentedControlItemIdentifier))));
  EXPECT_EQ(gtk_widget_get_name(gtk_bin_get_child(GTK_BIN(group))), std::string(kSegmentedControlIdentifier));
  GList* segments = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(group))));
  ASSERT_EQ(g_list_length(segments), 2u);
  GtkWidget* secondSegment = GTK_WIDGET(g_list_nth_data(segments, 1));
  g_list_free(segments);

  // The overflow menu lists the panes, each entry named after its title.
  GtkWidget* proxy = gtk_tool_item_retrieve_proxy_menu_item(group);
  ASSERT_TRUE(GTK_IS_MENU_ITEM(proxy));
  GList* entries = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(proxy))));
  ASSERT_EQ(g_list_length(entries), 2u);
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(entries->data)), "segment-Same");
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(entries->next->data)), "segment-Same");
  GtkMenuItem* secondEntry = GTK_MENU_ITEM(entries->next->data);
  g_list_free(entries);

  gtk_button_clicked(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(item))));
  gtk_button_clicked(GTK_BUTTON(secondSegment));
  gtk_menu_item_activate(secondEntry);
  // The toolbar-items style reports by identifier. The segmented style reports by index, both from
  // a segment click and from the overflow menu entry, and always as animated.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"identifier second animated", "index 1 animated", "index 1 animated"}));

  // Drops the test's only handle on the delegate. The same three actions are then repeated, and
  // the test requires only that they complete.
  delegate.reset();  // the tab view controller is gone: choices go nowhere
  gtk_button_clicked(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(item))));
  gtk_button_clicked(GTK_BUTTON(secondSegment));
  gtk_menu_item_activate(secondEntry);
  // Releases the references taken by g_object_ref_sink above.
  g_object_unref(item);
  g_object_unref(group);
}

TEST_F(SettingsWindow, TheDisplayedPanesActionsReachTheWindow) {
  struct ActionPane : preferencestest::FixedPane {
    ActionPane() : FixedPane("actions", "Actions", {300, 200}) {}
    // Installs the group under kPaneActionPrefix on the pane's own view. The group holds the only
    // reference to the action after the unref.
    void viewDidLoad() override {
      group = g_simple_action_group_new();
      GSimpleAction* action = g_simple_action_new("hello", nullptr);
      g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(action));
      g_object_unref(action);
      gtk_widget_insert_action_group(view(), kPaneActionPrefix, G_ACTION_GROUP(group));
    }
    // A pane can also claim an action outside the prefix; here only "own.thing" is claimed.
    GActionGroup* supplementalTargetForAction(std::string_view action) override {
      return action == "own.thing" ? G_ACTION_GROUP(group) : nullptr;
    }
    GSimpleActionGroup* group = nullptr;
  };
  auto actions = std::make_shared<ActionPane>();
  SettingsWindowController controller({actions, fixedPane("plain", "Plain", {300, 200})}, Style::toolbarItems, false, false);
  // Before any show no pane is displayed, so even an action the pane owns does not resolve.
  EXPECT_EQ(controller.supplementalTargetForAction("pane.hello"), nullptr) << "no pane is displayed yet";

  controller.show();
  GtkWidget* window = GTK_WIDGET(controller.window().gtkWindow());
  // "pane.hello" resolves through the prefix, "own.thing" through the pane's override, and
  // "pane.other" to nothing because the group has no such action. The window also carries the
  // group under the prefix.
  EXPECT_EQ(controller.supplementalTargetForAction("pane.hello"), G_ACTION_GROUP(actions->group));
  EXPECT_EQ(controller.supplementalTargetForAction("own.thing"), G_ACTION_GROUP(actions->group));
  EXPECT_EQ(controller.supplementalTargetForAction("pane.other"), nullptr);
  EXPECT_EQ(gtk_widget_get_action_group(window, kPaneActionPrefix), G_ACTION_GROUP(actions->group));

  // Switching to a pane without actions takes the group off the window, and the prefixed lookup
  // fails again.
  controller.show(PaneIdentifier("plain"));
  EXPECT_EQ(controller.supplementalTargetForAction("pane.hello"), nullptr);
  EXPECT_EQ(gtk_widget_get_action_group(window, kPaneActionPrefix), nullptr);
}

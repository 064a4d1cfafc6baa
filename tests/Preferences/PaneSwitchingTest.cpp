// Switching panes by clicking the toolbar of a real window, in both styles: the pane and the title
// change, and the window fits the new pane while its top edge stays (and its left edge, or for the
// segmented style its centre).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "FixedPane.h"
#include "GuiTestSupport.h"
#include "Preferences/SegmentedControlStyleViewController.h"
#include "Preferences/SettingsWindowController.h"
#include "support/TempXdg.h"

using namespace Preferences;
using preferencestest::fixedPane;
using preferencestest::serverGeometry;
using preferencestest::settles;
using Settings::Style;

namespace {

// The first pane, shown when the window opens. Switching from it to kSmall should shrink the
// window by exactly the size difference: 120 narrower (480 to 360) and 80 shorter (240 to 160).
constexpr Size kWide{480, 240};
constexpr Size kSmall{360, 160};

// Parameterised on the style, so each test runs once with toolbar items and once with the
// segmented control. Each test gets a fresh fixture, and so a fresh controller.
class PaneSwitching : public testing::TestWithParam<Style> {
 protected:
  // The order of the list sets the pane indices used below: "wide" is index 0 and shown first,
  // "small" is index 1.
  PaneSwitching()
      : controller({fixedPane("wide", "Wide", kWide), fixedPane("small", "Small", kSmall)}, GetParam(), true, false) {}

  GtkWidget* window() { return GTK_WIDGET(controller.window().gtkWindow()); }
  GtkWidget* paneView(std::size_t index) { return controller.tabViewController()->panes()[index]->view(); }

  // The control the user clicks for the pane: its toolbar item, or its segment.
  GtkWidget* controlFor(std::size_t index) {
    auto& toolbar = *controller.window().toolbar();
    if (GetParam() == Style::toolbarItems) {
      // In the toolbar-items style each pane has its own item, found by its identifier. Index 0
      // maps to "wide" and any other index to "small".
      return GTK_WIDGET(toolbar.itemWithIdentifier(index == 0 ? "wide" : "small"));
    }
    // In the segmented style a single toolbar item holds a container whose children are the
    // segments, in pane order.
    GtkWidget* segments = gtk_bin_get_child(GTK_BIN(toolbar.itemWithIdentifier(kSegmentedControlItemIdentifier)));
    GList* children = gtk_container_get_children(GTK_CONTAINER(segments));
    GtkWidget* segment = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
    // The caller owns the list from gtk_container_get_children, but not the widgets in it, so only
    // the list is freed before the segment is returned.
    g_list_free(children);
    return segment;
  }

  // Declared before the controller, so the temporary XDG folders exist before the controller is
  // built: members are initialised in declaration order.
  testsupport::TempXdg xdg;
  SettingsWindowController controller;
};

}  // namespace

TEST_P(PaneSwitching, TheWindowFitsTheChosenPaneAndKeepsItsTopEdge) {
  controller.show();
  ASSERT_TRUE(settles(controller.window(), paneView(0), kWide));
  // Taken only after the first pane has settled, so the comparison measures the switch and not the
  // window's first mapping.
  const auto before = serverGeometry(window());

  ASSERT_TRUE(preferencestest::clickCentreOf(controlFor(1)));
  ASSERT_TRUE(settles(controller.window(), paneView(1), kSmall)) << "the window never fitted the second pane";
  const auto after = serverGeometry(window());
  EXPECT_EQ(controller.tabViewController()->activeTab(), 1u);
  EXPECT_EQ(gtk_stack_get_visible_child(GTK_STACK(controller.tabViewController()->view())), paneView(1));
  EXPECT_EQ(testsupport::x11::windowName(preferencestest::xidOf(window())), "Small");
  // Only the differences are compared, so the test does not depend on the decoration size the
  // window manager adds around the content.
  EXPECT_EQ(after.width - before.width, kSmall.width - kWide.width);
  EXPECT_EQ(after.height - before.height, kSmall.height - kWide.height);
  EXPECT_EQ(after.y, before.y);
  // The toolbar-items style keeps the left edge. The segmented style keeps the centre, within 1 px
  // because halving an odd width rounds. For example, x 100 and width 480 give centre 340; at
  // width 360 the same centre needs x 160.
  if (GetParam() == Style::toolbarItems) {
    EXPECT_EQ(after.x, before.x);
  } else {
    EXPECT_NEAR(after.x + after.width / 2.0, before.x + before.width / 2.0, 1.0);
  }

  ASSERT_TRUE(preferencestest::clickCentreOf(controlFor(0)));
  ASSERT_TRUE(settles(controller.window(), paneView(0), kWide));
  const auto back = serverGeometry(window());
  EXPECT_EQ(testsupport::x11::windowName(preferencestest::xidOf(window())), "Wide");
  EXPECT_EQ(back.y, before.y);
  EXPECT_EQ(back.width, before.width);
  // Only within 1 px, since the segmented style's two centrings may each have rounded.
  EXPECT_NEAR(back.x, before.x, 1.0);
}

TEST_P(PaneSwitching, WithoutAnimationTheWindowKeepsItsSize) {
  // Animation is turned off before the first show, so it is in effect for every switch in this
  // test.
  controller.setAnimated(false);
  controller.show();
  ASSERT_TRUE(settles(controller.window(), paneView(0), kWide));
  const auto before = serverGeometry(window());

  ASSERT_TRUE(preferencestest::clickCentreOf(controlFor(1)));
  // Waits until the second pane's view is mapped, so the settle check below measures the switched
  // pane and not the old one.
  ASSERT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(paneView(1)); }));
  // The smaller pane fills the window as it is.
  ASSERT_TRUE(settles(controller.window(), paneView(1), kWide));
  const auto after = serverGeometry(window());
  EXPECT_EQ(controller.window().title(), "Small");
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
}

INSTANTIATE_TEST_SUITE_P(BothStyles, PaneSwitching, testing::Values(Style::toolbarItems, Style::segmentedControl),
                         [](const auto& info) {
                           return info.param == Style::toolbarItems ? std::string("ToolbarItems")
                                                                    : std::string("SegmentedControl");
                         });

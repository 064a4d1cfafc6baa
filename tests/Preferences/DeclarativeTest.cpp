// Settings forms and panes written as views, built into real windows and measured.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "FixedPane.h"
#include "GuiTestSupport.h"
#include "Preferences/Container.h"
#include "Preferences/Pane.h"
#include "Preferences/SettingsWindowController.h"
#include "support/TempXdg.h"

using namespace Preferences;
using Settings::Container;
using Settings::Section;
using Settings::VerticalAlignment;

namespace {

// Each call of the returned View makes a new, shown button. The text is captured as a pointer, so
// it must outlive the View, as the string literals used here do.
View button(const char* text) {
  return [text] {
    GtkWidget* widget = gtk_button_new_with_label(text);
    gtk_widget_show(widget);
    return widget;
  };
}

// The window owns the content, so destroying the window also destroys the content.
struct Shown {
  GtkWidget* window;
  GtkWidget* content;
};

// Builds the view once into a new toplevel and waits until the content is mapped. It then pumps
// events for a further 0.1 s before anything is measured. The caller must destroy the window.
Shown showInWindow(const View& view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* content = view();
  gtk_container_add(GTK_CONTAINER(window), content);
  gtk_widget_show(window);
  EXPECT_TRUE(testsupport::waitUntil([&] { return gtk_widget_get_mapped(content); }));
  testsupport::pumpFor(0.1);
  return {window, content};
}

// The container's children in the order they were attached: label, content, [divider], ...
std::vector<GtkWidget*> childrenAt(GtkWidget* grid, int column, int row) {
  std::vector<GtkWidget*> found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
  for (GList* c = children; c; c = c->next) {
    int left = 0, top = 0;
    // A single grid cell can hold several widgets, which is why every widget at that cell is
    // collected.
    gtk_container_child_get(GTK_CONTAINER(grid), GTK_WIDGET(c->data), "left-attach", &left, "top-attach", &top, nullptr);
    if (left == column && top == row) found.push_back(GTK_WIDGET(c->data));
  }
  // Frees only the list, not the widgets, which the grid still owns.
  g_list_free(children);
  return found;
}

// Depth-first search for the first GtkSeparator at or inside widget. Returns nullptr when there is
// none, or when widget is neither a separator nor a container.
GtkWidget* separatorIn(GtkWidget* widget) {
  if (GTK_IS_SEPARATOR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = separatorIn(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

}  // namespace

TEST(SettingsContainer, LabelsEndOnOneLineAndDividersStartAtTheLabelColumn) {
  // Runs with a minimum of 0 and with a minimum of 300. The label column's width therefore comes
  // either from the longest label or, where 300 is wider, from the minimum.
  for (double minimumLabelWidth : {0.0, 300.0}) {
    SCOPED_TRACE(minimumLabelWidth);
    int builds = 0;
    // The builder counts its calls, and the sections must be built exactly once when the container
    // is shown.
    const Container container(420, minimumLabelWidth, [&] {
      ++builds;
      return std::vector<Section>{
          Section("A", true, VerticalAlignment::center, {button("one")}),
          Section("Long_label %s text", false, VerticalAlignment::firstTextBaseline, {button("two"), button("three")}),
          Section("Mid", true, VerticalAlignment::top, {button("four")}),  // the last: no divider
      };
    });
    const auto shown = showInWindow(container);
    EXPECT_EQ(builds, 1);
    GtkWidget* grid = shown.content;

    // Rows: "A" (0), its divider (1), the long label (2), "Mid" (3).
    GtkWidget* shortLabel = childrenAt(grid, 0, 0).at(0);
    // The long label is in row 2 because "A" is followed by a divider row. .at(0) throws if the
    // cell is empty.
    GtkWidget* longLabel = childrenAt(grid, 0, 2).at(0);
    GtkWidget* midLabel = childrenAt(grid, 0, 3).at(0);
    // The underscore and the %s must reach the label unchanged.
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(longLabel)), "Long_label %s text") << "shown exactly as written";
    const auto shortPlace = preferencestest::placeInWindow(shortLabel);
    const auto longPlace = preferencestest::placeInWindow(longLabel);
    // Labels are end-aligned: the right edge (x + width) of each label must equal the long label's
    // right edge.
    const int line = longPlace.x + longPlace.width;
    EXPECT_EQ(shortPlace.x + shortPlace.width, line);
    EXPECT_EQ(preferencestest::placeInWindow(midLabel).x + preferencestest::placeInWindow(midLabel).width, line);
    // Column 1 holds the content. Its left edge must lie right of the labels' edge and be shared
    // by the first control of every section.
    const int contentStart = preferencestest::placeInWindow(childrenAt(grid, 1, 0).at(0)).x;
    EXPECT_GT(contentStart, line);
    EXPECT_EQ(preferencestest::placeInWindow(childrenAt(grid, 1, 2).at(0)).x, contentStart);
    EXPECT_EQ(preferencestest::placeInWindow(childrenAt(grid, 1, 3).at(0)).x, contentStart);

    // One divider, after "A": contentWidth wide, 20 high, starting at the label column's left edge.
    EXPECT_TRUE(childrenAt(grid, 0, 4).empty()) << "the last section has no divider";
    GtkWidget* divider = nullptr;
    // Row 1, column 0 may hold several widgets. The divider is taken to be the one that contains a
    // separator.
    for (GtkWidget* child : childrenAt(grid, 0, 1)) {
      if (separatorIn(child)) divider = child;
    }
    ASSERT_NE(divider, nullptr);
    const auto dividerPlace = preferencestest::placeInWindow(divider);
    // 420 is the contentWidth passed to the Container.
    EXPECT_EQ(dividerPlace.width, 420);
    EXPECT_EQ(dividerPlace.height, 20);
    // Worked example: a long label 150 wide that ends at 330 starts at 180. With a minimum of 0,
    // the divider starts at 330 − 150 = 180. With a minimum of 300, it starts at 330 − 300 = 30,
    // left of the label, which the next check requires.
    EXPECT_EQ(dividerPlace.x, line - std::max(static_cast<int>(minimumLabelWidth), longPlace.width));
    if (minimumLabelWidth > longPlace.width) {
      EXPECT_LT(dividerPlace.x, longPlace.x);
    }

    // The same 20 top and 30 start margins give the window size in the empty-form test.
    EXPECT_EQ(gtk_widget_get_margin_top(grid), 20);
    EXPECT_EQ(gtk_widget_get_margin_start(grid), 30);
    gtk_widget_destroy(shown.window);
  }
}

TEST(SettingsContainer, AnEmptyFormKeepsItsWidthAndMargins) {
  // Even with no sections, the content must keep its contentWidth of 250.
  const auto shown = showInWindow(Container(250, 0, [] { return std::vector<Section>{}; }));
  const auto place = preferencestest::placeInWindow(shown.content);
  EXPECT_EQ(place.width, 250);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(shown.window), &width, &height);
  // Worked example: 250 + 2 × 30 = 310 wide and 2 × 20 = 40 high. The checks thus require the
  // margins on both sides and no height from rows.
  EXPECT_EQ(width, 250 + 2 * 30);
  EXPECT_EQ(height, 2 * 20);
  gtk_widget_destroy(shown.window);
}

TEST(SettingsTextStyles, LabelsAndDescriptionsUseTheirSizes) {
  // CSS pixels become points at the screen's resolution.
  const auto pixelSizeOf = [](GtkWidget* widget) {
    PangoFontDescription* font = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_FONT, &font, nullptr);
    // Pango sizes are in PANGO_SCALE units. A size not marked absolute is in points and is scaled
    // by dpi/72, with 96 dpi used when the screen reports none; 9.75 pt at 96 dpi gives 13 px.
    double size = pango_font_description_get_size(font) / double(PANGO_SCALE);
    if (!pango_font_description_get_size_is_absolute(font)) {
      const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
      size *= (dpi > 0 ? dpi : 96) / 72;
    }
    // Every text style checked here must also have normal weight.
    EXPECT_EQ(pango_font_description_get_weight(font), PANGO_WEIGHT_NORMAL);
    pango_font_description_free(font);
    return size;
  };
  const Section section("Label", false, VerticalAlignment::center, {});
  // ref_sink takes ownership of the floating, unparented widget, so the unrefs at the end free it.
  GtkWidget* label = g_object_ref_sink(section.label()());
  EXPECT_NEAR(pixelSizeOf(label), 13, 0.01);

  // The description style wraps another View, and the text of the wrapped label must survive the
  // styling.
  GtkWidget* description = g_object_ref_sink(settingDescriptionStyle([] { return gtk_label_new("Explains"); })());
  EXPECT_NEAR(pixelSizeOf(description), 11, 0.01);
  EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(description), GTK_STYLE_CLASS_DIM_LABEL));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(description)), "Explains");
  g_object_unref(label);
  g_object_unref(description);
}

TEST(DeclarativePane, EachControllerHostsItsOwnContent) {
  int made = 0;
  const Settings::Pane pane(Settings::PaneIdentifier("form"), "Form", {"document-properties", "Form settings"}, [&] {
    ++made;
    GtkWidget* label = gtk_label_new("hosted");
    gtk_widget_set_size_request(label, 360, 180);
    gtk_widget_show(label);
    return label;
  });
  // Two controllers made from one pane must be distinct objects.
  const auto first = pane.makeSettingsPane();
  const auto second = pane.makeSettingsPane();
  ASSERT_NE(first, second);
  // Making controllers builds no content. Content is built only when a controller's view is asked
  // for.
  EXPECT_EQ(made, 0) << "content is made when a controller's view is";
  for (const auto& controller : {first, second}) {
    EXPECT_EQ(controller->preferencePaneIdentifier(), Settings::PaneIdentifier("form"));
    EXPECT_EQ(controller->preferencePaneTitle(), "Form");
    EXPECT_EQ(controller->toolbarItemIcon(), (Image{"document-properties", "Form settings"}));
  }
  // Each controller gets its own widget, since a GTK widget can have only one parent.
  EXPECT_NE(first->view(), second->view());
  EXPECT_EQ(made, 2);
}

TEST(DeclarativePane, StandsInTheWindowBesideOtherPanes) {
  testsupport::TempXdg xdg;
  // Makes a View of a shown label that requests 360×180, the size checked at the end of the test.
  const auto hosted = [](const char* text) {
    return [text] {
      GtkWidget* label = gtk_label_new(text);
      gtk_widget_set_size_request(label, 360, 180);
      gtk_widget_show(label);
      return label;
    };
  };
  // Made from declarative panes directly, and mixed with a pane written as a controller.
  SettingsWindowController fromPanes(std::vector<Settings::Pane>{{Settings::PaneIdentifier("a"), "A", {}, hosted("a")},
                                                                  {Settings::PaneIdentifier("b"), "B", {}, hosted("b")}},
                                     Settings::Style::toolbarItems, false, false);
  // The toolbar items follow the order of the panes and use their identifiers.
  EXPECT_EQ(fromPanes.window().toolbar()->itemIdentifiers(), (std::vector<std::string>{"a", "b"}));

  const Settings::Pane declarative(Settings::PaneIdentifier("declarative"), "Declarative", {}, hosted("declared"));
  // The mixed controller takes pane controllers, so the declarative pane is converted with
  // makeSettingsPane and placed next to a 300×200 FixedPane.
  SettingsWindowController mixed({preferencestest::fixedPane("plain", "Plain", {300, 200}), declarative.makeSettingsPane()},
                                 Settings::Style::toolbarItems, false, false);
  mixed.show(Settings::PaneIdentifier("declarative"));
  // The tab view is a GtkStack, and its visible child must be the declarative pane's label itself.
  GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(mixed.tabViewController()->view()));
  ASSERT_TRUE(GTK_IS_LABEL(shown));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(shown)), "declared");
  // The window and its scrolled content area must also reach 360×180, not only the label.
  EXPECT_TRUE(preferencestest::settles(mixed.window(), shown, {360, 180}));
}

// The chat window under a window manager: the window buttons' places, the menu, dragging by the page's
// top band, and closing.
#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#include <array>

#include "ChatWindowHarness.h"
#include "Mirelon_X/DraggableWebView.h"
#include "support/Wait.h"
#include "support/X11Tools.h"

namespace chattest {
namespace {

namespace x11 = testsupport::x11;
using testsupport::pumpFor;
using testsupport::waitUntil;

GtkWidget* contentOf(GtkWidget* window) { return gtk_bin_get_child(GTK_BIN(window)); }

// x, y in the content's coordinates, and width.
std::array<int, 3> placeOf(GtkWidget* widget, GtkWidget* content) {
  int x = -1, y = -1;
  gtk_widget_translate_coordinates(widget, content, 0, 0, &x, &y);
  return {x, y, gtk_widget_get_allocated_width(widget)};
}

int themeButtonSpacing() {
  GtkWidget* bar = g_object_ref_sink(gtk_header_bar_new());
  int spacing = -1;
  g_object_get(bar, "spacing", &spacing, nullptr);
  g_object_unref(bar);
  return spacing;
}

GtkWidget* findMenuButton(GtkWidget* widget) {
  if (GTK_IS_MENU_BUTTON(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = findMenuButton(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

bool isFullScreen(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  return gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_FULLSCREEN);
}

class ChatWindowUnderWindowManager : public ChatWindowTest {
 protected:
  x11::WindowGeometry geometry() {
    const auto g = x11::windowGeometry(xid(window()));
    EXPECT_TRUE(g);
    return g.value_or(x11::WindowGeometry{});
  }
  bool movedFrom(const x11::WindowGeometry& before) {
    const auto now = geometry();
    return now.x != before.x || now.y != before.y;
  }
  int logged(const char* counter) { return std::stoi(js(view(), std::string("fixtureLog.") + counter)); }

  // A press at the point, then the pointer moving right (and a little down) while the button is held,
  // until the window moves or the page has seen a few drag moves. Answers whether the window moved.
  bool dragFrom(Point start) {
    moveMouse(start);
    pumpFor(0.2);
    const auto before = geometry();
    const int downs = logged("down"), dragMoves = logged("dragMoves");
    xdotool({"mousedown", "1"});
    EXPECT_TRUE(waitUntil([&] { return logged("down") > downs; })) << "the page never saw the press";
    bool moved = false;
    for (int step = 0; step < 400 && !moved && logged("dragMoves") < dragMoves + 3; ++step) {
      xdotool({"mousemove_relative", "--", "8", "1"});
      pumpFor(0.05);
      moved = movedFrom(before);
    }
    xdotool({"mouseup", "1"});
    pumpFor(0.2);
    // The page sees a release in every case: ours after a window drag, the real one otherwise.
    EXPECT_TRUE(waitUntil([&] { return logged("up") == logged("down"); })) << "the page still holds the button";
    return moved || movedFrom(before);
  }
};

TEST_F(ChatWindowUnderWindowManager, ButtonsSitInPlaceTopBandDragsAndCloseHides) {
  open("/chat");
  GtkWidget* content = contentOf(window());
  ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(window()) && isFullScreen(window()) == false; }));

  // The window buttons: 10 from the left, 15 from the top, the theme's gap between them.
  auto expectButtonsInPlace = [&] {
    const auto close = placeOf(controller->closeButton(), content);
    const auto miniaturize = placeOf(controller->miniaturizeButton(), content);
    const auto zoom = placeOf(controller->zoomButton(), content);
    EXPECT_EQ(close[0], Mirelon_X::kWindowButtonsLeftInset);
    EXPECT_EQ(close[1], Mirelon_X::kWindowButtonsTopInset);
    EXPECT_EQ(miniaturize[1], Mirelon_X::kWindowButtonsTopInset);
    EXPECT_EQ(zoom[1], Mirelon_X::kWindowButtonsTopInset);
    EXPECT_EQ(miniaturize[0], close[0] + close[2] + themeButtonSpacing());
    EXPECT_EQ(zoom[0], miniaturize[0] + miniaturize[2] + themeButtonSpacing());
  };
  expectButtonsInPlace();
  gtk_window_fullscreen(GTK_WINDOW(window()));
  ASSERT_TRUE(waitUntil([&] { return isFullScreen(window()); }));
  gtk_window_unfullscreen(GTK_WINDOW(window()));
  ASSERT_TRUE(waitUntil([&] { return !isFullScreen(window()); }));
  pumpFor(0.3);
  expectButtonsInPlace();

  // The menu behind the button in the top-right corner.
  GtkWidget* menuButton = findMenuButton(content);
  ASSERT_NE(menuButton, nullptr);
  GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(menuButton));
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> items;
  for (int section = 0; section < g_menu_model_get_n_items(menu); ++section) {
    GMenuModel* entries = g_menu_model_get_item_link(menu, section, G_MENU_LINK_SECTION);
    for (int i = 0; entries && i < g_menu_model_get_n_items(entries); ++i) {
      char *label = nullptr, *action = nullptr;
      g_menu_model_get_item_attribute(entries, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      g_menu_model_get_item_attribute(entries, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      items.push_back(std::string(label ? label : "") + " → " + (action ? action : ""));
      g_free(label);
      g_free(action);
    }
    if (entries) g_object_unref(entries);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Settings… → app.settings", "Report a Problem… → app.report-bug",
                                             "Quit → app.quit"}));

  // Dragging: the top band of a plain area moves the window; lower down, or over a text field in the
  // band, the page gets the drag.
  GtkWidget* page = GTK_WIDGET(view());
  EXPECT_TRUE(dragFrom(onScreen(page, 640, 12))) << "a drag in the top band did not move the window";

  EXPECT_FALSE(dragFrom(onScreen(page, 640, 60))) << "a drag below the band moved the window";
  EXPECT_GT(logged("dragMoves"), 0);

  const auto field = elementCentreOnScreen(view(), "#band-field");
  ASSERT_TRUE(field);
  EXPECT_LT(field->y - onScreen(page, 0, 0).y, Mirelon_X::kDragBandHeight) << "the fixture's field left the band";
  moveMouse(*field);
  ASSERT_TRUE(waitUntil([&] { return gdk_window_get_cursor(gtk_widget_get_window(page)) != nullptr; }))
      << "the page never showed the text cursor over its field";
  const int movesBefore = logged("dragMoves");
  EXPECT_FALSE(dragFrom(*field)) << "a drag over a text field moved the window";
  EXPECT_GT(logged("dragMoves"), movesBefore);

  // Clicks still reach the page.
  const auto counter = elementCentreOnScreen(view(), "#counter");
  ASSERT_TRUE(counter);
  clickAt(*counter);
  EXPECT_TRUE(waitUntil([&] { return logged("clicks") == 1; })) << "a click after the drags did not reach the page";

  // The close button hides the window; it stays for the application to show again.
  int closeX = 0, closeY = 0;
  gtk_widget_translate_coordinates(controller->closeButton(), window(), gtk_widget_get_allocated_width(controller->closeButton()) / 2,
                                   gtk_widget_get_allocated_height(controller->closeButton()) / 2, &closeX, &closeY);
  clickAt(onScreen(window(), closeX, closeY));
  EXPECT_TRUE(waitUntil([&] { return !gtk_widget_get_visible(window()); })) << "the close button left the window open";
  EXPECT_TRUE(waitUntil([&] { return x11::mapState(xid(window())) == "IsUnMapped"; })) << "the window is still on screen";
  controller->showWindow();
  EXPECT_TRUE(waitUntil([&] { return x11::mapState(xid(window())) == "IsViewable"; })) << "the hidden window did not come back";

  // A window manager that acts on a close after the show that followed it (the hot key pressed right
  // after closing) takes back a window the application shows: the window comes back all the same.
  ASSERT_TRUE(x11::unmap(xid(window())));
  EXPECT_TRUE(waitUntil([&] { return x11::mapState(xid(window())) == "IsViewable"; })) << "the shown window stayed off screen";
}

}  // namespace
}  // namespace chattest

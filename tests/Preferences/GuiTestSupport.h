#pragma once
// Finding and driving the widgets of real windows on the test display.
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "Preferences/Window.h"
#include "Preferences/WindowFrame.h"
#include "support/Wait.h"
#include "support/X11Tools.h"
// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>

namespace preferencestest {

inline testsupport::x11::WindowId xidOf(GtkWidget* widget) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(gtk_widget_get_toplevel(widget)));
}

// The widget's allocation in the coordinates of its toplevel's X window.
inline Preferences::Rect placeInWindow(GtkWidget* widget) {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
  return {x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

// A real click (XTEST) in the middle of the widget, or that far right of it. (Moving the pointer to
// where it already is makes xdotool wait for a motion that never comes.)
inline bool clickCentreOf(GtkWidget* widget, int offset = 0) {
  const auto place = placeInWindow(widget);
  return testsupport::x11::click(xidOf(widget), place.x + place.width / 2 + offset, place.y + place.height / 2);
}

// The window's geometry as the X server has it.
inline testsupport::x11::WindowGeometry serverGeometry(GtkWidget* widget) {
  return testsupport::x11::windowGeometry(xidOf(widget)).value_or(testsupport::x11::WindowGeometry{});
}

// Waits until the window manager has put the window on screen, the window is not animating, and both the
// view and the window's content area have the size. The view alone would not do: the content area
// scrolls, so the view keeps its size in a window that is still too small or too large. GTK sizes the
// content area only once the window manager has answered the window's last request, so by then the X
// server has the window's geometry.
inline bool settles(Preferences::Window& window, GtkWidget* view, Preferences::Size size) {
  GtkWidget* toplevel = GTK_WIDGET(window.gtkWindow());
  GtkWidget* contentArea = gtk_widget_get_ancestor(view, GTK_TYPE_SCROLLED_WINDOW);
  return testsupport::waitUntil([&] {
    GdkWindow* gdkWindow = gtk_widget_get_window(toplevel);
    const bool onScreen = gtk_widget_get_mapped(toplevel) && gdkWindow &&
                          !(gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_WITHDRAWN);
    return onScreen && !window.isAnimatingFrame() && gtk_widget_get_allocated_width(view) == size.width &&
           gtk_widget_get_allocated_height(view) == size.height &&
           contentArea && gtk_widget_get_allocated_width(contentArea) == size.width &&
           gtk_widget_get_allocated_height(contentArea) == size.height;
  });
}

}  // namespace preferencestest

// A watched window under the session's window manager: a shown window that the window manager takes
// back comes back at once, and a window the program hid stays hidden.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/app/WindowVisibility.h"
#include "support/Wait.h"
#include "support/X11Tools.h"
// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

::Window xidOf(GtkWidget* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }

bool viewable(GtkWidget* window) { return testsupport::x11::mapState(xidOf(window)) == "IsViewable"; }

bool managed(GtkWidget* window) { return testsupport::x11::managedByWindowManager(xidOf(window)); }

GtkWidget* watchedWindow(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 120);
  platform::app::keepOnScreenWhileShown(GTK_WINDOW(window));
  return window;
}

// Everything the window system sent this process so far has been handled.
void handleWhatArrived() {
  XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

TEST(WindowVisibility, AShownWindowTheWindowManagerTakesBackComesBack) {
  GtkWidget* window = watchedWindow("kept on screen");
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(testsupport::waitUntil([&] { return viewable(window) && managed(window); }));

  // Another client unmaps it, as a withdrawal the window manager acts on late would: the window manager
  // stops managing it, although GTK still counts it as shown.
  ASSERT_TRUE(testsupport::x11::unmap(xidOf(window)));
  EXPECT_TRUE(testsupport::waitUntil([&] { return viewable(window) && managed(window); }))
      << "the shown window stayed off screen";
  EXPECT_TRUE(gtk_widget_get_visible(window));
  gtk_widget_destroy(window);
}

TEST(WindowVisibility, AWindowTheProgramHidesStaysHidden) {
  GtkWidget* window = watchedWindow("hidden");
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(testsupport::waitUntil([&] { return viewable(window) && managed(window); }));
  gtk_widget_hide(window);
  // GTK hides again a window mapped behind its back, so the window ending hidden is not enough: it must not
  // even flash on screen.
  int mapsAfterHide = 0;
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer counter) {
                     ++*static_cast<int*>(counter);
                     return FALSE;
                   }),
                   &mapsAfterHide);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !managed(window); }));
  handleWhatArrived();

  // The window manager maps windows in the order they ask: once a window shown now is on screen, a map
  // of the hidden one asked before would have been done too.
  GtkWidget* later = watchedWindow("shown later");
  gtk_window_present(GTK_WINDOW(later));
  ASSERT_TRUE(testsupport::waitUntil([&] { return viewable(later); }));
  EXPECT_FALSE(viewable(window));
  EXPECT_FALSE(managed(window));
  EXPECT_EQ(mapsAfterHide, 0);
  gtk_widget_destroy(later);
  gtk_widget_destroy(window);
}

}  // namespace

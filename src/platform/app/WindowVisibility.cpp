/*
 * Marks a window as watched and, on each WM_STATE change while the window is shown, maps it again
 * when the window manager has withdrawn it and found it unmapped.
 */
#include "platform/app/WindowVisibility.h"

#include <gtk/gtk.h>
// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace platform::app {
namespace {

// The presence of this data key marks a window as already watched, so the handler is connected
// only once.
constexpr const char* kWatchedKey = "platform-app-kept-on-screen";
constexpr long kWithdrawnState = 0;  // ICCCM's WM_STATE values

// WM_STATE's state field; Withdrawn when the property is gone.
long wmState(Display* display, ::Window window) {
  const Atom atom = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = kWithdrawnState;
  // A missing property answers type None, so the state stays Withdrawn; only one 32-bit item of
  // WM_STATE's own type is read.
  if (XGetWindowProperty(display, window, atom, 0, 1, False, atom, &type, &format, &count, &after, &data) == Success &&
      type == atom && format == 32 && count == 1) {
    state = reinterpret_cast<long*>(data)[0];
  }
  if (data) XFree(data);
  return state;
}

gboolean onPropertyNotify(GtkWidget* widget, GdkEventProperty* event, gpointer) {
  // A hidden window is expected to be withdrawn, so only shown windows are checked; returning
  // FALSE lets other handlers see the event too.
  if (!gtk_widget_get_visible(widget) || event->atom != gdk_atom_intern_static_string("WM_STATE")) return FALSE;
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return FALSE;
  GdkDisplay* gdkDisplay = gdk_window_get_display(gdkWindow);
  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  const ::Window window = GDK_WINDOW_XID(gdkWindow);
  // Errors are trapped because the window may already be gone on the server.
  gdk_x11_display_error_trap_push(gdkDisplay);
  XWindowAttributes attributes;
  if (wmState(display, window) == kWithdrawnState && XGetWindowAttributes(display, window, &attributes) &&
      attributes.map_state == IsUnmapped) {
    // A withdrawal the window manager acted on after the window was shown again.
    XMapWindow(display, window);
  }
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return FALSE;
}

}  // namespace

void keepOnScreenWhileShown(GtkWindow* window) {
  if (!window || g_object_get_data(G_OBJECT(window), kWatchedKey)) return;
  g_object_set_data(G_OBJECT(window), kWatchedKey, GINT_TO_POINTER(1));
  gtk_widget_add_events(GTK_WIDGET(window), GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(onPropertyNotify), nullptr);
}

}  // namespace platform::app

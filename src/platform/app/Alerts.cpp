/*
 * Shows blocking GTK warning alerts, rings the display bell, and asks the X server directly which
 * window holds the keyboard focus.
 */
#include "platform/app/Alerts.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace platform::app {

void runAlert(const std::string& messageText, const std::string& informativeText, GtkWindow* window) {
  // Destroy-with-parent only applies when there is a parent, so an alert without a window is only
  // application-modal.
  const auto flags = window ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GTK_DIALOG_MODAL;
  GtkWidget* dialog =
      gtk_message_dialog_new(window, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", messageText.c_str());
  if (!informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void beep() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

bool holdsInputFocus(GtkWindow* window) {
  GdkWindow* gdkWindow = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdkWindow || !GDK_IS_X11_WINDOW(gdkWindow)) return false;
  Display* dpy = GDK_WINDOW_XDISPLAY(gdkWindow);
  const Window target = GDK_WINDOW_XID(gdkWindow);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // The focus may sit on a child of the window (GDK gives toplevels a focus window of their own).
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdkWindow));
  // Walks up from the focus window through its parents, at most 32 levels, until it reaches the
  // target; no focus or PointerRoot stops the walk at once and answers false.
  for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 32; ++depth) {
    if (focus == target) break;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &children, &count)) {
      focus = 0;
      break;
    }
    if (children) XFree(children);
    // A parent that is the root means the focus sits in a different toplevel, because the target
    // was already checked, so the walk ends without a match.
    focus = parent == root ? 0 : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdkWindow));
  return focus == target;
}

}  // namespace platform::app

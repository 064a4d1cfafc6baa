/*
 * Two test observers, each holding a resource from construction to destruction. BellCounter opens
 * its own X connection and subscribes to XKB bell notifications for the core keyboard. Each
 * count() drains that connection's queue, after first syncing GTK's connection so that bells this
 * process asked for have reached the server. AlertWatcher installs a 20 ms GLib timeout that scans
 * the toplevels for a mapped GtkMessageDialog and records its texts once per dialog. It then
 * presses Return through xdotool once the dialog is active, or answers the dialog itself after 10
 * seconds. The timeout fires only while a GLib main loop iterates.
 */
#include "AppTestTools.h"

#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "support/ChildProcess.h"

namespace apptest {
namespace {

// Kept on the dialog object, so each new dialog starts without one and the record is deleted with
// its dialog; since is the first sighting in seconds.
struct DialogState {
  double since;
  bool returnPressed;
};

}  // namespace

BellCounter::BellCounter() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // If XKB is missing, the display is closed and nulled, so ok() is false and count() returns -1.
  if (!XkbQueryExtension(display_, &opcode, &eventBase_, &error, &major, &minor)) {
    XCloseDisplay(display_);
    display_ = nullptr;
    return;
  }
  XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
  XSync(display_, False);
}

BellCounter::~BellCounter() {
  if (display_) XCloseDisplay(display_);
}

int BellCounter::count() {
  if (!display_) return -1;
  if (GdkDisplay* own = gdk_display_get_default(); own && GDK_IS_X11_DISPLAY(own)) {
    XSync(GDK_DISPLAY_XDISPLAY(own), False);
  }
  XSync(display_, False);
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    // XKB events all arrive with the extension's base type, so xkb_type picks out the bells among
    // them.
    if (event.type == eventBase_ && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify) ++heard_;
  }
  return heard_;
}

AlertWatcher::AlertWatcher() { source_ = g_timeout_add(20, &AlertWatcher::poll, this); }

AlertWatcher::~AlertWatcher() { g_source_remove(source_); }

int AlertWatcher::poll(void* data) {
  auto* self = static_cast<AlertWatcher*>(data);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* w = toplevels; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
  }
  g_list_free(toplevels);
  if (!dialog) return G_SOURCE_CONTINUE;

  const double now = g_get_monotonic_time() / 1e6;
  auto* state = static_cast<DialogState*>(g_object_get_data(G_OBJECT(dialog), "apptest-alert"));
  if (!state) {
    state = new DialogState{now, false};
    g_object_set_data_full(G_OBJECT(dialog), "apptest-alert", state,
                           [](gpointer p) { delete static_cast<DialogState*>(p); });
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    const gchar* parentTitle = parent ? gtk_window_get_title(parent) : nullptr;
    self->seen_.push_back({text ? text : "", secondary ? secondary : "", parentTitle ? parentTitle : ""});
    g_free(text);
    g_free(secondary);
  }
  if (!state->returnPressed && gtk_window_is_active(GTK_WINDOW(dialog))) {
    state->returnPressed = true;
    testsupport::runProcess({"xdotool", "key", "Return"});
  } else if (now - state->since > 10) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace apptest

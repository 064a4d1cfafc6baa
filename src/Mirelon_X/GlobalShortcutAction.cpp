/*
 * Names the "openWindow" shortcut and binds it to an action that shows the chat window, moves it
 * to the current desktop and presents it, logging each use.
 */
#include "Mirelon_X/GlobalShortcutAction.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "platform/hotkeys/HotKeys.h"

namespace Mirelon_X {

const KeyboardShortcuts::Name& openWindowShortcutName() {
  // Allocated once and never freed, so the returned reference stays valid through static
  // destruction.
  static const auto* name = new KeyboardShortcuts::Name("openWindow");
  return *name;
}

void showMainWindow(GtkWindow* mainWindow, const EventLogger& logEvent) {
  if (mainWindow) {
    // The press's own time: a window manager that prevents focus stealing refuses a request without one.
    guint32 time = platform::hotkeys::currentEventTime();
    // Zero means the hot-key layer has no press time, so GTK's current event time, possibly also
    // zero, is used instead.
    if (time == 0) time = gtk_get_current_event_time();
    gtk_widget_show(GTK_WIDGET(mainWindow));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(mainWindow));
    if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) gdk_x11_window_move_to_current_desktop(gdkWindow);
    gtk_window_present_with_time(mainWindow, time);
  }
  if (logEvent) logEvent(kOpenWindowByHotKeyEvent);
}

void registerOpenWindowShortcut(std::function<void()> showMainWindowAction) {
  KeyboardShortcuts::onKeyDown(openWindowShortcutName(), std::move(showMainWindowAction));
}

}  // namespace Mirelon_X

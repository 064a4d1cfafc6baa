#pragma once
// The application's global shortcut: the user-definable "openWindow" shortcut brings the chat window to
// the front from any application.
#include <functional>
#include <string>

#include "KeyboardShortcuts/Name.h"

typedef struct _GtkWindow GtkWindow;

namespace Mirelon_X {

// "openWindow", with no default shortcut.
const KeyboardShortcuts::Name& openWindowShortcutName();

inline constexpr const char* kOpenWindowByHotKeyEvent = "open_window_hot_key";

using EventLogger = std::function<void(const std::string& eventName)>;

// Brings the application forward: the window, when there is one, is shown and comes to the front on the
// current desktop, with the time of the hot-key press so that the window manager lets it take the
// focus; then "open_window_hot_key" is logged (also without a window).
void showMainWindow(GtkWindow* mainWindow, const EventLogger& logEvent);

// The last launch step: runs the action at every press of the "openWindow" shortcut for the rest of the
// process, also after the user records another shortcut. Call once, on the main thread.
void registerOpenWindowShortcut(std::function<void()> showMainWindowAction);

}  // namespace Mirelon_X

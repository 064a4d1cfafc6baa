#pragma once
// Telling the user something went wrong (a warning alert, the system beep), and where the keyboard
// focus is. Main thread only.
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace platform::app {

// A warning alert with one OK button, returning once the user dismissed it. With a window it is modal
// for that window and stays above it; without one it is modal for the whole application. The texts
// are shown exactly as given (they are never read as format strings); an empty informative text
// shows none.
void runAlert(const std::string& messageText, const std::string& informativeText, GtkWindow* window);

// The system beep of the default display (the X bell), whatever the desktop's "error bell" setting.
void beep();

// Whether the window system's keyboard focus is on the window. It stays there while another client's
// key grab diverts the keys for a moment, although GTK then reports the window as unfocused.
bool holdsInputFocus(GtkWindow* window);

}  // namespace platform::app

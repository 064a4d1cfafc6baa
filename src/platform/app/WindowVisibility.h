#pragma once
// Keeping a shown top-level window on screen when it is shown again right after it was hidden. Main
// thread only.
//
// Hiding withdraws the window: the window manager takes it back. A window manager still taking the
// window on, or back, when it is shown again can act on the two in an order that leaves it unmapped,
// although GTK counts it as shown. So while a watched window is shown, a withdrawal the window manager
// reports (WM_STATE removed, or set to Withdrawn) that finds it unmapped maps it again.
typedef struct _GtkWindow GtkWindow;

namespace platform::app {

// Watches the window from now on, whoever shows or hides it; a second call changes nothing.
void keepOnScreenWhileShown(GtkWindow* window);

}  // namespace platform::app

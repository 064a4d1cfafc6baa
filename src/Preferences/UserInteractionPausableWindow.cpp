/*
 * Pauses input with an X11 event filter on the toplevel's GdkWindow. realize installs the filter
 * and unrealize or destruction removes it, with filteredWindow_ recording where it sits. While
 * userInteractionEnabled_ is false, filter drops each event that isUserInteractionEvent counts as
 * interaction, and everything else goes on to GDK. On a window that is not an X11 window no filter
 * is installed, so pausing changes nothing there. setToolbar also swallows the toolbar's
 * context-menu signal.
 */
#include "Preferences/UserInteractionPausableWindow.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// After GTK: Xlib's macros clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace Preferences {
namespace {

// Only buttons 1 to 3 count, so core motion with just the wheel's Button4 or Button5 bits set is
// not a drag.
constexpr unsigned kDragButtonMask = Button1Mask | Button2Mask | Button3Mask;

int inputExtensionOpcode(Display* display) {
  // The static is set once, from the display of the first call, and later displays reuse it. A
  // missing extension gives -1, so no cookie matches.
  static int opcode = [display] {
    int major = 0, event = 0, error = 0;
    return XQueryExtension(display, "XInputExtension", &major, &event, &error) ? major : -1;
  }();
  return opcode;
}

bool isButtonHeld(const XIButtonState& buttons) {
  // Buttons 4 to 7 are the wheel's steps, never held; every other button drags.
  for (int button = 1; button < buttons.mask_len * 8; ++button) {
    if (button >= 4 && button <= 7) continue;
    if (XIMaskIsSet(buttons.mask, button)) return true;
  }
  return false;
}

// Smooth scrolling arrives as pointer motion along the device's scroll valuators.
bool movesScrollValuator(Display* display, const XIDeviceEvent& event) {
  int count = 0;
  // The source device is queried from the server for each XI motion without a held button, which
  // only happens while paused, because filter returns early otherwise.
  XIDeviceInfo* devices = XIQueryDevice(display, event.sourceid, &count);
  bool scrolls = false;
  for (int d = 0; d < count && !scrolls; ++d) {
    for (int c = 0; c < devices[d].num_classes && !scrolls; ++c) {
      if (devices[d].classes[c]->type != XIScrollClass) continue;
      const int number = reinterpret_cast<XIScrollClassInfo*>(devices[d].classes[c])->number;
      // The bounds check keeps a valuator number beyond the event's mask from reading outside it.
      scrolls = number < event.valuators.mask_len * 8 && XIMaskIsSet(event.valuators.mask, number);
    }
  }
  // XIQueryDevice can return null, and only a returned list is freed.
  if (devices) XIFreeDeviceInfo(devices);
  return scrolls;
}

}  // namespace

UserInteractionPausableWindow::UserInteractionPausableWindow(Size contentSize) : Window(contentSize) {
  g_signal_connect(gtkWindow(), "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     // The filter needs the toplevel's GdkWindow, which exists only once the
                     // widget is realized.
                     static_cast<UserInteractionPausableWindow*>(self)->installFilter();
                   }),
                   this);
  g_signal_connect(gtkWindow(), "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<UserInteractionPausableWindow*>(data);
                     // Unrealizing ends the GdkWindow. Clearing filteredWindow_ lets the next
                     // realize install the filter on the new one.
                     if (self->filteredWindow_) {
                       gdk_window_remove_filter(GDK_WINDOW(self->filteredWindow_),
                                                reinterpret_cast<GdkFilterFunc>(&filter), self);
                     }
                     self->filteredWindow_ = nullptr;
                   }),
                   this);
}

UserInteractionPausableWindow::~UserInteractionPausableWindow() {
  if (filteredWindow_) {
    gdk_window_remove_filter(GDK_WINDOW(filteredWindow_), reinterpret_cast<GdkFilterFunc>(&filter), this);
  }
  // Every handler connected with this as data is disconnected, so no signal reaches the object
  // after it is destroyed.
  g_signal_handlers_disconnect_by_data(gtkWindow(), this);
  if (toolbar()) g_signal_handlers_disconnect_by_data(toolbar()->widget(), this);
}

void UserInteractionPausableWindow::installFilter() {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(gtkWindow()));
  // Checking the recorded window keeps a second realize of the same GdkWindow from adding the
  // filter twice.
  if (!GDK_IS_X11_WINDOW(gdkWindow) || filteredWindow_ == gdkWindow) return;
  // Input reaches the toplevel's X window (the widgets inside draw on client-side windows), so one
  // filter there sees all of it before GDK turns it into events.
  gdk_window_add_filter(gdkWindow, reinterpret_cast<GdkFilterFunc>(&filter), this);
  filteredWindow_ = gdkWindow;
}

void UserInteractionPausableWindow::setToolbar(std::shared_ptr<Toolbar> toolbar) {
  // The old toolbar's handler goes before the toolbar is replaced, so it never points at a toolbar
  // no longer in use.
  if (this->toolbar()) g_signal_handlers_disconnect_by_data(this->toolbar()->widget(), this);
  Window::setToolbar(std::move(toolbar));
  if (this->toolbar()) {
    // Returning TRUE claims the signal, so no context menu opens.
    g_signal_connect(this->toolbar()->widget(), "popup-context-menu",
                     G_CALLBACK(+[](GtkToolbar*, gint, gint, gint, gpointer) -> gboolean { return TRUE; }), this);
  }
}

int UserInteractionPausableWindow::filter(void* xevent, void*, void* data) {
  auto* self = static_cast<UserInteractionPausableWindow*>(data);
  // With interaction enabled, every event passes without being classified.
  if (self->userInteractionEnabled_) return GDK_FILTER_CONTINUE;
  // GDK_FILTER_REMOVE drops the X event before GDK makes a GdkEvent from it.
  return isUserInteractionEvent(*static_cast<XEvent*>(xevent)) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

bool UserInteractionPausableWindow::isUserInteractionEvent(const XEvent& event) {
  switch (event.type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
      return true;
    case MotionNotify:
      return (event.xmotion.state & kDragButtonMask) != 0;
    case GenericEvent:
      // GenericEvent carries XInput2 events, which are classified below.
      break;
    default:
      return false;
  }
  const XGenericEventCookie& cookie = event.xcookie;
  // Only XInput2 cookies whose data is present are classified; any other cookie passes.
  if (cookie.extension != inputExtensionOpcode(cookie.display) || !cookie.data) return false;
  switch (cookie.evtype) {
    case XI_KeyPress:
    case XI_KeyRelease:
    case XI_ButtonPress:
    case XI_ButtonRelease:
    case XI_TouchBegin:
    case XI_TouchUpdate:
    case XI_TouchEnd:
#ifdef XI_GesturePinchBegin
    // Gesture event types exist only in newer XInput headers, so these cases compile only where
    // they are defined.
    case XI_GesturePinchBegin:
    case XI_GesturePinchUpdate:
    case XI_GesturePinchEnd:
    case XI_GestureSwipeBegin:
    case XI_GestureSwipeUpdate:
    case XI_GestureSwipeEnd:
#endif
      return true;
    case XI_Motion: {
      const auto& device = *static_cast<const XIDeviceEvent*>(cookie.data);
      // XI motion counts as interaction with a held non-wheel button (a drag) or with movement on
      // a scroll valuator (smooth scrolling).
      return isButtonHeld(device.buttons) || movesScrollValuator(cookie.display, device);
    }
    default:
      // Any other XI event, such as entering, leaving or focus, passes.
      return false;
  }
}

}  // namespace Preferences

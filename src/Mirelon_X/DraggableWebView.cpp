#include "Mirelon_X/DraggableWebView.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

struct DraggableWebView {
  WebKitWebView parent;
};
struct DraggableWebViewClass {
  WebKitWebViewClass parent;
};

}  // namespace

G_DEFINE_TYPE(DraggableWebView, draggable_web_view, WEBKIT_TYPE_WEB_VIEW)

namespace {

// The page shows the arrow while the web view's window has no cursor of its own or the default one.
bool showsArrowCursor(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkCursor* cursor = window ? gdk_window_get_cursor(window) : nullptr;
  if (!cursor) return true;
  // Named cursors are cached per display, so the arrow is always the same object.
  GdkCursor* arrow = gdk_cursor_new_from_name(gtk_widget_get_display(widget), "default");
  const bool isArrow = cursor == arrow;
  if (arrow) g_object_unref(arrow);
  return isArrow;
}

// The event's place in the coordinates of the window's content (the window's child), or false when the
// web view is not inside a window.
bool contentPosition(GtkWidget* widget, const GdkEventMotion* event, GtkWidget** toplevelOut, int* y) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(toplevel) || !gtk_widget_is_toplevel(toplevel)) return false;
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(toplevel));
  if (!content) content = toplevel;

  double x = event->x, ownY = event->y;
  GdkWindow* own = gtk_widget_get_window(widget);
  if (event->window != own && own) {
    int originX = 0, originY = 0;
    gdk_window_get_origin(own, &originX, &originY);
    x = event->x_root - originX;
    ownY = event->y_root - originY;
  }
  int contentX = 0, contentY = 0;
  if (!gtk_widget_translate_coordinates(widget, content, static_cast<int>(x), static_cast<int>(ownY), &contentX,
                                        &contentY)) {
    return false;
  }
  *toplevelOut = toplevel;
  *y = contentY;
  return true;
}

// The page saw the press that began the drag; it must also see a release, or it would go on treating
// the button as held once the window manager owns the pointer.
void releaseButtonInPage(GtkWidget* widget, const GdkEventMotion* motion) {
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = motion->window ? GDK_WINDOW(g_object_ref(motion->window)) : nullptr;
  release->button.send_event = TRUE;
  release->button.time = motion->time;
  release->button.x = motion->x;
  release->button.y = motion->y;
  release->button.x_root = motion->x_root;
  release->button.y_root = motion->y_root;
  release->button.state = motion->state;
  release->button.button = 1;
  gdk_event_set_device(release, gdk_event_get_device(reinterpret_cast<const GdkEvent*>(motion)));
  gdk_event_set_source_device(release, gdk_event_get_source_device(reinterpret_cast<const GdkEvent*>(motion)));
  GTK_WIDGET_CLASS(draggable_web_view_parent_class)->button_release_event(widget, &release->button);
  gdk_event_free(release);
}

gboolean motionNotify(GtkWidget* widget, GdkEventMotion* event) {
  auto passOn = [&] { return GTK_WIDGET_CLASS(draggable_web_view_parent_class)->motion_notify_event(widget, event); };
  if (!(event->state & GDK_BUTTON1_MASK) || !showsArrowCursor(widget)) return passOn();
  GtkWidget* toplevel = nullptr;
  int y = 0;
  if (!contentPosition(widget, event, &toplevel, &y) || y >= Mirelon_X::kDragBandHeight) return passOn();

  gtk_window_begin_move_drag(GTK_WINDOW(toplevel), 1, static_cast<int>(event->x_root),
                             static_cast<int>(event->y_root), event->time);
  releaseButtonInPage(widget, event);
  return TRUE;
}

}  // namespace

static void draggable_web_view_class_init(DraggableWebViewClass* cls) {
  GTK_WIDGET_CLASS(cls)->motion_notify_event = motionNotify;
}

static void draggable_web_view_init(DraggableWebView*) {}

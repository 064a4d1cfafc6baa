/*
 * Wraps a non-resizable GtkWindow holding a header bar, an optional toolbar with a separator line
 * under it, and a scrolled area that holds the content view controller's view. The window's size
 * follows the content size: setFrame and the frame animation subtract the chrome that chromeSize
 * measures and set the content area's minimum size. GTK signals reach the object through the
 * pointer passed as handler data and stored on the GtkWindow. Map records the first showing,
 * configure-event autosaves the frame, and delete-event hides the window instead of destroying it.
 * A frame animation runs on the widget's frame clock until it reaches the target.
 */
#include "Preferences/Window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/app/WindowVisibility.h"
#include "platform/defaults/PreferencesStore.h"
// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>

namespace Preferences {
namespace {

// Key under which the constructor stores the Window pointer on its GtkWindow; forWidget reads it
// back, and the destructor clears it so a lookup during teardown finds nothing.
constexpr const char* kWindowKey = "preferences-window";

// The ease-in-ease-out timing curve: the cubic Bézier through (0, 0), (0.42, 0), (0.58, 1), (1, 1).
double easeInEaseOut(double progress) {
  // Values outside 0..1 are held at the ends, so an overdue tick never overshoots.
  progress = std::clamp(progress, 0.0, 1.0);
  const auto bezier = [](double t, double p1, double p2) {
    return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
  };
  // Bisection finds the t whose x on the curve equals the progress, and the answer is that t's y;
  // for example progress 0.5 gives t 0.5 by symmetry and an eased value of 0.5, while progress 0.1
  // eases to less than 0.1, so the motion starts slowly.
  double low = 0, high = 1, t = progress;
  for (int i = 0; i < 40; ++i) {  // x(t) rises monotonically: halve until t is exact to double precision
    t = (low + high) / 2;
    (bezier(t, 0.42, 0.58) < progress ? low : high) = t;
  }
  return bezier(t, 0.0, 1.0);
}

int interpolate(int from, int to, double fraction) {
  // Rounds to the nearest pixel; for example from 100 to 200 at fraction 0.25 gives 125, and a
  // fraction of 1 lands exactly on the target.
  return static_cast<int>(std::lround(from + (to - from) * fraction));
}

GtkRequisition naturalSize(GtkWidget* widget) {
  // Starts at zero, so a widget that reports nothing measures 0 by 0.
  GtkRequisition natural{0, 0};
  gtk_widget_get_preferred_size(widget, nullptr, &natural);
  return natural;
}

Rect workArea(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

std::vector<Rect> allWorkAreas(GdkDisplay* display) {
  std::vector<Rect> areas;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) areas.push_back(workArea(monitor));
  }
  return areas;
}

}  // namespace

// State of one running frame animation, owned by animation_ and freed when it ends or is stopped.
struct Window::FrameAnimation {
  Rect from, to;
  double seconds = 0;
  gint64 startMicroseconds = -1;  // the first frame's time
  // Zero means no tick callback is registered; stopAnimation checks this before removing it.
  guint tickId = 0;
};

Window::Window(Size contentSize) : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
  g_object_set_data(G_OBJECT(window_), kWindowKey, this);
  // Closed and shown again at once, the window still comes back.
  platform::app::keepOnScreenWhileShown(window_);
  // The user cannot resize the window; its size comes only from setContentSize and setFrame.
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NORMAL);

  headerBar_ = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(headerBar_), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(headerBar_), ":close");  // closable only
  gtk_widget_show(headerBar_);
  gtk_window_set_titlebar(window_, headerBar_);
  // The empty box stands in as the header bar's custom title while the title is hidden; sinking
  // its floating reference keeps it alive while it is swapped in and out, and the destructor drops
  // it.
  hiddenTitle_ = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0)));
  gtk_widget_show(hiddenTitle_);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  toolbarSlot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  baselineSeparator_ = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  // Left out of show-all on the window, so showBaselineSeparator alone decides whether it appears.
  gtk_widget_set_no_show_all(baselineSeparator_, TRUE);
  // The content is given exactly the content size: a pane never pushes the window bigger by itself,
  // so the window can be sized (and animated) to any content size.
  contentArea_ = gtk_scrolled_window_new(nullptr, nullptr);
  // External policies show no scrollbars and do not tie the area's size to its child; because
  // natural sizes are not propagated, the area asks for the minimum content size that
  // setContentSize sets.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(contentArea_), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(contentArea_), GTK_SHADOW_NONE);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(contentArea_), FALSE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(contentArea_), FALSE);
  gtk_box_pack_start(GTK_BOX(column), toolbarSlot_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), baselineSeparator_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), contentArea_, TRUE, TRUE, 0);
  gtk_widget_show(toolbarSlot_);
  gtk_widget_show(contentArea_);
  gtk_widget_show(column);
  gtk_container_add(GTK_CONTAINER(window_), column);
  setContentSize(contentSize);

  // The unary plus turns each captureless lambda into a plain function pointer for G_CALLBACK; the
  // Window arrives as the user data.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Window*>(self)->close();
                     return TRUE;  // closing hides: the window is shown again by its controller
                   }),
                   this);
  // Records that the window has been shown at least once, so screenVisibleFrame can ask for the
  // window's own monitor; the flag is never reset.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Window*>(self)->hasBeenMapped_ = true;
                   }),
                   this);
  // Fires when the window moves or changes size; returning FALSE lets GTK's own handling go on.
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Window*>(self)->saveFrame();
                     return FALSE;
                   }),
                   this);
}

Window::~Window() {
  // The tick callback was registered without a destroy notify, so it must be removed before this
  // object goes away.
  stopAnimation();
  if (toolbar_) g_signal_handlers_disconnect_by_data(toolbar_->widget(), this);
  // Disconnected before destruction, so signals emitted while the window is destroyed never reach
  // a half-destroyed Window.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_set_data(G_OBJECT(window_), kWindowKey, nullptr);
  gtk_widget_destroy(GTK_WIDGET(window_));
  // Released after the header bar is gone, because the header bar may still hold the box as its
  // custom title.
  g_object_unref(hiddenTitle_);
}

Window* Window::forWidget(GtkWidget* widget) {
  if (!widget) return nullptr;
  // For a widget outside any window the toplevel is not a GtkWindow; a GtkWindow made elsewhere
  // has no stored pointer, so it also gives null.
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(toplevel)) return nullptr;
  return static_cast<Window*>(g_object_get_data(G_OBJECT(toplevel), kWindowKey));
}

void Window::setTitle(const std::string& title) {
  title_ = title;
  // The window's own title stays set for the window manager even when the header bar hides it.
  gtk_window_set_title(window_, title.c_str());
  gtk_header_bar_set_title(GTK_HEADER_BAR(headerBar_), title.c_str());
}

void Window::setTitleVisibility(TitleVisibility visibility) {
  titleVisibility_ = visibility;
  // Null brings back the header bar's own title label; the empty box shows nothing.
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(headerBar_),
                                  visibility == TitleVisibility::hidden ? hiddenTitle_ : nullptr);
}

void Window::setToolbar(std::shared_ptr<Toolbar> toolbar) {
  if (toolbar_) {
    // The old toolbar's visibility handler is removed first, so the old toolbar's later changes no
    // longer touch this window's separator.
    g_signal_handlers_disconnect_by_data(toolbar_->widget(), this);
    gtk_container_remove(GTK_CONTAINER(toolbarSlot_), GTK_WIDGET(toolbar_->widget()));
  }
  toolbar_ = std::move(toolbar);
  if (toolbar_) {
    gtk_box_pack_start(GTK_BOX(toolbarSlot_), GTK_WIDGET(toolbar_->widget()), FALSE, FALSE, 0);
    // The line under the toolbar comes and goes with it.
    g_signal_connect_swapped(toolbar_->widget(), "notify::visible", G_CALLBACK(+[](gpointer self) {
                               static_cast<Window*>(self)->showBaselineSeparator();
                             }),
                             this);
  }
  // This also runs with no toolbar, and then it hides the separator.
  showBaselineSeparator();
  if (toolbar_) toolbar_->reloadItems();
}

void Window::showBaselineSeparator() {
  // Shown only when there is a toolbar that asks for the line and is itself visible.
  gtk_widget_set_visible(baselineSeparator_, toolbar_ && toolbar_->showsBaselineSeparator() && toolbar_->isVisible());
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
  // The child removed may be the viewport that GTK put around the previous view.
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(contentArea_))) gtk_container_remove(GTK_CONTAINER(contentArea_), old);
  contentViewController_ = std::move(controller);
  if (!contentViewController_) return;
  GtkWidget* view = contentViewController_->view();
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(contentArea_), view);
  // The scrolled window wraps a widget that cannot scroll itself in a viewport; that viewport's
  // shadow is turned off to match the content area.
  if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(contentArea_)); GTK_IS_VIEWPORT(viewport)) {
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  }
}

Size Window::decorationMargins() const {
  // Our own decorations may draw outside the window's visible frame (shadows, resize borders); the
  // window's size without them and without the header bar is what gtk_window_get_size answers.
  GtkWidget* widget = GTK_WIDGET(window_);
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  // Once realized, the margins are the GdkWindow's size minus the window size, and down also minus
  // the header bar's height; for example an 840 by 640 GdkWindow, an 800 by 560 window size and a
  // header bar 40 high give margins of 40 by 40.
  if (gtk_widget_get_realized(widget) && gdkWindow) {
    return {std::max(0, gdk_window_get_width(gdkWindow) - width),
            std::max(0, gdk_window_get_height(gdkWindow) - height - gtk_widget_get_allocated_height(headerBar_))};
  }
  // Before realization, natural sizes stand in for the real ones; both branches clamp at zero.
  const auto natural = naturalSize(widget);
  return {std::max(0, natural.width - width), std::max(0, natural.height - height - naturalSize(headerBar_).height)};
}

Rect Window::frame() const {
  GtkWidget* widget = GTK_WIDGET(window_);
  // The window's position is that of its visible frame: what gtk_window_move takes.
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  const Size margins = decorationMargins();
  if (gtk_widget_get_mapped(widget)) {
    GdkRectangle extents;  // the window manager's frame around our window, margins included
    gdk_window_get_frame_extents(gtk_widget_get_window(widget), &extents);
    // For example, extents 860 wide with 40 of margins give a frame 820 wide.
    return {x, y, extents.width - margins.width, extents.height - margins.height};
  }
  const auto natural = naturalSize(widget);
  // An unmapped window has no window-manager frame yet, so its natural size is used.
  return {x, y, natural.width - margins.width, natural.height - margins.height};
}

void Window::setContentSize(Size size) {
  // Each side is held at least 1, so a frame smaller than its chrome still gives a valid content
  // size.
  contentSize_ = {std::max(1, size.width), std::max(1, size.height)};
  gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(contentArea_), contentSize_.width);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(contentArea_), contentSize_.height);
}

Size Window::chromeSize() const {
  // Across, only borders lie beside the content (the header bar and the toolbar are as wide as it);
  // down, the header bar, the toolbar and the borders.
  const auto window = naturalSize(GTK_WIDGET(window_));
  const auto column = naturalSize(gtk_bin_get_child(GTK_BIN(window_)));
  const auto header = naturalSize(headerBar_);
  const auto content = naturalSize(contentArea_);
  const Size margins = decorationMargins();
  Size outside{0, 0};  // the window manager's own frame
  GtkWidget* widget = GTK_WIDGET(window_);
  // Only a mapped window has a window-manager frame to add, so chrome measured before mapping
  // leaves that frame out.
  if (gtk_widget_get_mapped(widget)) {
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    GdkRectangle extents;
    gdk_window_get_frame_extents(gdkWindow, &extents);
    outside = {extents.width - gdk_window_get_width(gdkWindow), extents.height - gdk_window_get_height(gdkWindow)};
  }
  // Across, the chrome is the natural width less the margins and the wider of column and header
  // bar; down, it is the natural height less the margins and the content, which leaves the header
  // bar, toolbar and separator. For example a natural 860 by 700 window, 40 by 40 margins, an
  // 820-wide column and 560 of content give 0 across and 100 down.
  const int across = window.width - margins.width - std::max(column.width, header.width);
  const int down = window.height - margins.height - content.height;
  return {std::max(0, across + outside.width), std::max(0, down + outside.height)};
}

Size Window::frameSizeForContentSize(Size contentSize) const {
  const auto chrome = chromeSize();
  // For example, with 0 by 100 of chrome, content of 600 by 400 needs a frame of 600 by 500.
  return {contentSize.width + chrome.width, contentSize.height + chrome.height};
}

void Window::setFrame(const Rect& rect) {
  const auto chrome = chromeSize();
  // The inverse of frameSizeForContentSize: a 600 by 500 frame with 0 by 100 of chrome sets a
  // content size of 600 by 400.
  setContentSize({rect.width - chrome.width, rect.height - chrome.height});
  setFrameOrigin(rect.origin());
}

void Window::setFrameOrigin(Point origin) {
  // A window never shown has no place yet: moving it to where it already is would pin it there.
  if (gtk_widget_get_mapped(GTK_WIDGET(window_)) || frame().origin() != origin) {
    gtk_window_move(window_, origin.x, origin.y);
  }
}

void Window::animateFrame(const Rect& target, double seconds) {
  // A running animation stops where it is, and the new one starts from the current frame.
  stopAnimation();
  // With a time that is not positive, or a window that is not on screen, the frame jumps to the
  // target at once.
  if (seconds <= 0 || !gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    setFrame(target);
    return;
  }
  animation_ = std::make_unique<FrameAnimation>();
  animation_->from = frame();
  animation_->to = target;
  animation_->seconds = seconds;
  // Runs on each frame of the window's frame clock with this object as data, until animationTick
  // or stopAnimation removes it.
  animation_->tickId = gtk_widget_add_tick_callback(GTK_WIDGET(window_), &Window::animationTick, this, nullptr);
}

int Window::animationTick(GtkWidget*, GdkFrameClock* clock, void* data) {
  auto* self = static_cast<Window*>(data);
  auto& animation = *self->animation_;
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  // Time counts from the first frame, not from the animateFrame call, so the first frame has
  // progress 0.
  if (animation.startMicroseconds < 0) animation.startMicroseconds = now;
  // Frame times are in microseconds; for a 0.25-second animation, a frame 125000 microseconds in
  // has progress 0.5, eases to 0.5 and sets the frame halfway.
  const double progress = (now - animation.startMicroseconds) / (animation.seconds * 1e6);
  if (progress >= 1) {
    // Copied before the reset below frees the animation that the reference points into.
    const Rect target = animation.to;
    animation.tickId = 0;  // removed by returning G_SOURCE_REMOVE
    self->animation_.reset();
    self->setFrame(target);
    return G_SOURCE_REMOVE;
  }
  const double eased = easeInEaseOut(progress);
  const Rect& from = animation.from;
  const Rect& to = animation.to;
  // All four values move by the same eased fraction, so origin and size arrive together.
  self->setFrame({interpolate(from.x, to.x, eased), interpolate(from.y, to.y, eased),
                  interpolate(from.width, to.width, eased), interpolate(from.height, to.height, eased)});
  return G_SOURCE_CONTINUE;
}

void Window::stopAnimation() {
  if (animation_ && animation_->tickId) gtk_widget_remove_tick_callback(GTK_WIDGET(window_), animation_->tickId);
  animation_.reset();
}

std::optional<Rect> Window::screenVisibleFrame() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = nullptr;
  // The window's own monitor is used only after the window has been shown; before that, or if none
  // is found, the primary monitor is used, then the first monitor.
  if (hasBeenMapped_ && gdkWindow) monitor = gdk_display_get_monitor_at_window(display, gdkWindow);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return workArea(monitor);
}

bool Window::setFrameUsingName(const std::string& name) {
  const auto saved = platform::defaults::PreferencesStore::standard()->get(name);
  if (!saved) return false;
  // A saved value that is not a string counts as not a frame.
  const auto* text = saved->string();
  const auto savedFrame = text ? parseFrameDescriptor(*text) : std::nullopt;
  if (!savedFrame) {
    g_message("the saved frame \"%s\" is not a frame; the window keeps its place", name.c_str());
    return false;
  }
  // The size follows the content; only the place is restored, and it must lie on a monitor there is.
  const Rect current = frame();
  // The saved x and y are paired with the current size; the saved size and the saved work area
  // play no part.
  const auto origin = placeSavedFrame({savedFrame->x, savedFrame->y, current.width, current.height},
                                      allWorkAreas(gtk_widget_get_display(GTK_WIDGET(window_))));
  if (!origin) return false;
  setFrameOrigin(*origin);
  return true;
}

void Window::setFrameAutosaveName(const std::string& name) {
  autosaveName_ = name;
  // Forgetting the last descriptor makes the next save write under the new name even if the frame
  // has not changed.
  lastSavedFrame_.clear();
}

void Window::saveFrame() {
  // Nothing is saved without a name or while the window is not on screen.
  if (autosaveName_.empty() || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  // With no monitor, the work-area part is written as four zeros.
  const auto descriptor = frameDescriptor(frame(), screenVisibleFrame().value_or(Rect{}));
  // Configure events come often, and an unchanged frame is not written again.
  if (descriptor == lastSavedFrame_) return;
  lastSavedFrame_ = descriptor;
  (void)platform::defaults::PreferencesStore::standard()->set(autosaveName_, descriptor);
}

bool Window::isVisible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Window::makeKeyAndOrderFront() {
  GtkWidget* widget = GTK_WIDGET(window_);
  // Realized first, so the GdkWindow exists for the server-time query below.
  gtk_widget_realize(widget);
  // The window manager gives the focus to a window whose request is newer than the user's last input;
  // outside an input event the server's time is the newest there is.
  guint32 time = gtk_get_current_event_time();
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  // The server-time query applies only to X11 windows; elsewhere the current-time value is passed
  // as it is.
  if (time == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gdkWindow)) time = gdk_x11_get_server_time(gdkWindow);
  gtk_window_present_with_time(window_, time);
}

void Window::close() {
  stopAnimation();
  // The window is hidden, not destroyed: its widgets, controller and toolbar stay in place for the
  // next makeKeyAndOrderFront.
  gtk_widget_hide(GTK_WIDGET(window_));
}

}  // namespace Preferences

#include "KeyboardShortcuts/RecorderCocoa.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/LocalEventMonitor.h"
#include "KeyboardShortcuts/MenuCollision.h"
#include "KeyboardShortcuts/PackageStrings.h"
#include "KeyboardShortcuts/SystemShortcuts.h"
#include "platform/app/Alerts.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/keyboard/KeyEvent.h"

namespace KeyboardShortcuts {
namespace {

using MonitoredType = platform::app::EventType;
using platform::app::maskFor;

constexpr std::uint64_t kRecordingEvents =
    maskFor(MonitoredType::KeyDown) | maskFor(MonitoredType::LeftMouseDown) | maskFor(MonitoredType::LeftMouseUp) |
    maskFor(MonitoredType::RightMouseDown) | maskFor(MonitoredType::RightMouseUp);

// How far outside its edges a click still counts as a click on the control.
constexpr double kClickSlack = 3.0;
// How often the focus is looked at while a key grab keeps it from the window (milliseconds).
constexpr guint kGrabWatchInterval = 200;

GQuark recorderQuark() { return g_quark_from_static_string("keyboard-shortcuts-recorder"); }

// The field: a search entry as wide as what it shows needs, and never narrower than the minimum width.
// A GTK entry takes its width from a number of characters whatever its text, and the shortcut texts
// ("Shift+Ctrl+Alt+Page Down") are longer than the minimum width leaves room for.
struct RecorderField {
  GtkSearchEntry parent;
};
struct RecorderFieldClass {
  GtkSearchEntryClass parent;
};
G_DEFINE_TYPE(RecorderField, recorder_field, GTK_TYPE_SEARCH_ENTRY)

// Room for the caret after the last glyph, so that GTK never scrolls the text to show it.
constexpr int kCaretRoom = 2;

void recorder_field_get_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  // With no characters of width of its own (width-chars 0), the entry asks for its frame and icons only.
  gint frame = 0, unused = 0;
  GTK_WIDGET_CLASS(recorder_field_parent_class)->get_preferred_width(widget, &frame, &unused);
  const char* shown = gtk_entry_get_text(GTK_ENTRY(widget));
  if (!*shown) shown = gtk_entry_get_placeholder_text(GTK_ENTRY(widget));
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, shown ? shown : "");
  int textWidth = 0;
  pango_layout_get_pixel_size(layout, &textWidth, nullptr);
  g_object_unref(layout);
  *minimum = *natural = frame + textWidth + kCaretRoom;
}

void recorder_field_class_init(RecorderFieldClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = recorder_field_get_preferred_width;
}

void recorder_field_init(RecorderField*) {}

void queueResize(GtkWidget* widget, GParamSpec*, gpointer) { gtk_widget_queue_resize(widget); }

// The modifiers that make a shortcut: Caps Lock, Num Lock and the like do not count.
std::uint64_t shortcutModifiers(guint state) {
  std::uint64_t flags = 0;
  if (state & GDK_SHIFT_MASK) flags |= ModifierFlags::shift;
  if (state & GDK_CONTROL_MASK) flags |= ModifierFlags::control;
  if (state & GDK_MOD1_MASK) flags |= ModifierFlags::option;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) flags |= ModifierFlags::command;
  return flags;
}

bool isTab(guint keyval) { return keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab; }

bool isDeletion(guint keyval) {
  return keyval == GDK_KEY_BackSpace || keyval == GDK_KEY_Delete || keyval == GDK_KEY_KP_Delete;
}

bool isFunctionKey(guint keyval) { return keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35; }

int buttonBit(const GdkEvent* event) { return 1 << event->button.button; }

// Whether the point lies in a width × height rectangle at the origin, widened by the slack on every side.
bool contains(int width, int height, std::pair<double, double> point, double slack) {
  const auto [x, y] = point;
  return x >= -slack && x < width + slack && y >= -slack && y < height + slack;
}

bool containsPoint(const GdkRectangle& rect, std::pair<double, double> point) {
  const auto [x, y] = point;
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

}  // namespace

RecorderCocoa& RecorderCocoa::make(const Name& name, OnChange onChange) {
  std::shared_ptr<RecorderCocoa> self(new RecorderCocoa(name, std::move(onChange)));
  self->weakSelf_ = self;
  self->build();
  // The widget keeps the control until it is finalised.
  g_object_set_qdata_full(G_OBJECT(self->entry_), recorderQuark(), new std::shared_ptr<RecorderCocoa>(self),
                          [](gpointer p) { delete static_cast<std::shared_ptr<RecorderCocoa>*>(p); });
  return *self;
}

RecorderCocoa* RecorderCocoa::fromWidget(GtkWidget* widget) {
  if (!widget) return nullptr;
  auto* held = static_cast<std::shared_ptr<RecorderCocoa>*>(g_object_get_qdata(G_OBJECT(widget), recorderQuark()));
  return held ? held->get() : nullptr;
}

RecorderCocoa::RecorderCocoa(const Name& name, OnChange onChange)
    : shortcutName_(name), onChange_(std::move(onChange)) {}

RecorderCocoa::~RecorderCocoa() {
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer_);
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(availabilityObserver_);
  eventMonitor_.reset();
  if (recording_) setPaused(false);
  if (caretHider_) g_object_unref(caretHider_);
}

void RecorderCocoa::build() {
  entry_ = GTK_WIDGET(g_object_new(recorder_field_get_type(), nullptr));
  GtkEntry* entry = GTK_ENTRY(entry_);
  gtk_entry_set_icon_from_icon_name(entry, GTK_ENTRY_ICON_PRIMARY, nullptr);  // no search glass
  gtk_entry_set_placeholder_text(entry, localizedInPackage("record_shortcut").c_str());
  gtk_entry_set_alignment(entry, 0.5f);
  gtk_entry_set_width_chars(entry, 0);
  gtk_widget_set_size_request(entry_, kMinimumWidth, -1);
  gtk_widget_set_hexpand(entry_, FALSE);
  gtk_widget_set_vexpand(entry_, FALSE);
  // Focusable only once it sits in a window (movedToWindow), and never a target for dropped text.
  gtk_widget_set_can_focus(entry_, FALSE);
  gtk_drag_dest_unset(entry_);

  caretHider_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(caretHider_, "* { caret-color: transparent; }", -1, nullptr);

  g_signal_connect(entry_, "focus-in-event", G_CALLBACK(onFocusIn), this);
  g_signal_connect(entry_, "focus-out-event", G_CALLBACK(onFocusOut), this);
  g_signal_connect(entry_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(entry_, "hierarchy-changed", G_CALLBACK(onHierarchyChanged), this);
  g_signal_connect(entry_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect_after(entry_, "draw", G_CALLBACK(onDraw), this);
  changedHandler_ = g_signal_connect(entry_, "changed", G_CALLBACK(onChanged), this);
  // The width follows what shows: the text, or the placeholder while there is none.
  g_signal_connect(entry_, "notify::text", G_CALLBACK(queueResize), nullptr);
  g_signal_connect(entry_, "notify::placeholder-text", G_CALLBACK(queueResize), nullptr);

  refreshText();

  std::weak_ptr<RecorderCocoa> weak = weakSelf_;
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  observer_ = center.addObserver(kShortcutByNameDidChange, nullptr,
                                 [weak](const platform::notifications::Notification& notification) {
                                   auto self = weak.lock();
                                   if (!self || self->widgetDestroyed_) return;
                                   const auto name = nameFromNotification(notification);
                                   if (name && name->rawValue == self->shortcutName_.rawValue) self->refreshText();
                                 });
  availabilityObserver_ =
      center.addObserver(kShortcutAvailabilityDidChange, nullptr, [weak](const platform::notifications::Notification&) {
        auto self = weak.lock();
        if (self && !self->widgetDestroyed_) self->showAvailability();
      });
}

void RecorderCocoa::setShortcutName(const Name& name) {
  if (name.rawValue == shortcutName_.rawValue) return;
  shortcutName_ = name;
  if (!widgetDestroyed_) refreshText();
}

// ---- text ----

void RecorderCocoa::refreshText() {
  const auto shortcut = getShortcut(shortcutName_);
  setTextQuietly(shortcut ? shortcut->description() : std::string());
  showAvailability();
}

// A stored shortcut that another application holds does nothing when pressed: the field says so, in the
// theme's warning colours and with a tooltip, until the keys are free and the shortcut works.
void RecorderCocoa::showAvailability() {
  const auto shortcut = getShortcut(shortcutName_);
  const bool taken = shortcut && isTakenByAnotherApplication(*shortcut);
  GtkStyleContext* style = gtk_widget_get_style_context(entry_);
  if (taken) {
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_WARNING);
    gtk_widget_set_tooltip_text(entry_, localizedInPackage("keyboard_shortcut_used_by_system").c_str());
  } else {
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_WARNING);
    gtk_widget_set_tooltip_text(entry_, nullptr);
  }
}

// Our own changes of the text are not the user's edits: an emptied text must not clear the store.
void RecorderCocoa::setTextQuietly(const std::string& text) {
  g_signal_handler_block(entry_, changedHandler_);
  gtk_entry_set_text(GTK_ENTRY(entry_), text.c_str());
  g_signal_handler_unblock(entry_, changedHandler_);
}

std::string RecorderCocoa::text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

void RecorderCocoa::textDidChange() {
  if (!text().empty()) return;
  setShortcut(std::nullopt, shortcutName_);
  if (auto onChange = onChange_) onChange(std::nullopt);
  // Emptying the field starts a new recording.
  focusAgain();
}

// ---- focus ----

GtkWindow* RecorderCocoa::window() const {
  if (widgetDestroyed_) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(entry_);
  return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void RecorderCocoa::removeFocus() {
  GtkWindow* w = window();
  if (!w) return;
  gtk_window_set_focus(w, nullptr);
  endRecording();  // in case the window was not focused itself and so sent no focus-out
}

void RecorderCocoa::focusAgain() {
  if (window()) gtk_widget_grab_focus(entry_);
}

void RecorderCocoa::movedToWindow() {
  if (!window()) return;
  std::weak_ptr<RecorderCocoa> weak = weakSelf_;
  platform::dispatch::Queue::main().async([weak] {
    auto self = weak.lock();
    if (!self || self->widgetDestroyed_) return;
    gtk_widget_set_can_focus(self->entry_, TRUE);
  });
}

// ---- recording ----

// A key grab (a global shortcut pressed, ours or another application's, or the window manager's window
// switcher) takes the keyboard focus from the window while the keys are down, and GTK reports that as
// the window losing the focus. The recording, and with it the pause of global shortcuts, goes on through
// it; it ends when the focus moved to another widget, or when the window system's focus is, or after the
// grab turns out to be, on another window.
bool RecorderCocoa::keepsFocusThroughGrab() const {
  GtkWindow* w = window();
  return w && gtk_window_get_focus(w) == entry_ && platform::app::holdsInputFocus(w);
}

void RecorderCocoa::focusLost() {
  if (!keepsFocusThroughGrab()) {
    endRecording();
    return;
  }
  if (grabWatch_) return;
  // No event tells when a grab ends with the focus elsewhere: look again until the focus is back.
  grabWatch_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kGrabWatchInterval,
      [](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<RecorderCocoa>*>(data)->lock();
        if (!self || self->widgetDestroyed_) return G_SOURCE_REMOVE;
        if (self->recording_ && !gtk_widget_has_focus(self->entry_) && self->keepsFocusThroughGrab()) {
          return G_SOURCE_CONTINUE;
        }
        self->grabWatch_ = 0;
        if (!gtk_widget_has_focus(self->entry_)) self->endRecording();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<RecorderCocoa>(weakSelf_),
      [](gpointer data) { delete static_cast<std::weak_ptr<RecorderCocoa>*>(data); });
}

void RecorderCocoa::startRecording() {
  if (recording_) return;
  recording_ = true;
  swallowedButtons_ = 0;
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), localizedInPackage("press_shortcut").c_str());
  gtk_style_context_add_provider(gtk_widget_get_style_context(entry_), GTK_STYLE_PROVIDER(caretHider_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  gtk_widget_queue_draw(entry_);
  setPaused(true);
  std::weak_ptr<RecorderCocoa> weak = weakSelf_;
  eventMonitor_ = std::make_unique<LocalEventMonitor>(kRecordingEvents, [weak](GdkEvent* event) -> GdkEvent* {
    auto self = weak.lock();  // kept alive through a collision alert's nested loop
    if (!self || self->widgetDestroyed_) return nullptr;
    return self->handleRecordingEvent(event);
  });
  eventMonitor_->start();
}

void RecorderCocoa::endRecording() {
  if (!recording_) return;
  recording_ = false;
  eventMonitor_.reset();
  if (!widgetDestroyed_) {
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), localizedInPackage("record_shortcut").c_str());
    gtk_style_context_remove_provider(gtk_widget_get_style_context(entry_), GTK_STYLE_PROVIDER(caretHider_));
    gtk_widget_queue_draw(entry_);
  }
  setPaused(false);
}

std::optional<std::pair<double, double>> RecorderCocoa::pointInControl(const GdkEvent* event) const {
  GtkWidget* top = gtk_widget_get_toplevel(entry_);
  GdkWindow* topWindow = gtk_widget_get_window(top);
  gdouble rootX = 0, rootY = 0;
  gint originX = 0, originY = 0, x = 0, y = 0;
  if (!topWindow || !gdk_event_get_root_coords(event, &rootX, &rootY)) return std::nullopt;
  if (!gtk_widget_translate_coordinates(entry_, top, 0, 0, &x, &y)) return std::nullopt;
  gdk_window_get_origin(topWindow, &originX, &originY);
  return std::make_pair(rootX - (originX + x), rootY - (originY + y));
}

void RecorderCocoa::showAlert(const std::string& message, const std::string& informative) {
  removeFocus();
  platform::app::runAlert(message, informative, window());
  focusAgain();  // records again once the window has the focus back
}

GdkEvent* RecorderCocoa::handleRecordingEvent(GdkEvent* event) {
  const auto type = platform::app::monitoredType(event);
  if (!type) return event;

  // Clicks are judged by their press (GTK widgets act on presses); a release follows its press.
  if (*type == MonitoredType::LeftMouseDown || *type == MonitoredType::RightMouseDown) {
    GtkAllocation bounds;
    gtk_widget_get_allocation(entry_, &bounds);
    const auto point = pointInControl(event);
    if (!point || !contains(bounds.width, bounds.height, *point, kClickSlack)) {
      removeFocus();
      return event;
    }
    GdkRectangle icon{};
    gtk_entry_get_icon_area(GTK_ENTRY(entry_), GTK_ENTRY_ICON_SECONDARY, &icon);
    if (!text().empty() && containsPoint(icon, *point)) return event;  // the clear icon still clears
    swallowedButtons_ |= buttonBit(event);
    return nullptr;
  }
  if (*type == MonitoredType::LeftMouseUp || *type == MonitoredType::RightMouseUp) {
    if (!(swallowedButtons_ & buttonBit(event))) return event;  // the click that started the recording
    swallowedButtons_ &= ~buttonBit(event);
    return nullptr;
  }
  if (*type != MonitoredType::KeyDown) return nullptr;

  const GdkEventKey& key = event->key;
  const std::uint64_t modifiers = shortcutModifiers(key.state);
  const auto keyEvent = platform::keyboard::keyEventFromGdk(key);

  if (modifiers == 0 && isTab(key.keyval)) return event;  // GTK moves the focus on, which ends the recording
  if (modifiers == 0 && keyEvent && keyEvent->keyCode == Key::escape.rawValue) {
    removeFocus();
    return nullptr;
  }
  if (modifiers == 0 && isDeletion(key.keyval)) {
    // What the clear icon does: empty the field as the user, which clears the stored shortcut.
    if (!text().empty()) gtk_entry_set_text(GTK_ENTRY(entry_), "");
    return nullptr;
  }
  if ((modifiers & ~ModifierFlags::shift) == 0 && !isFunctionKey(key.keyval)) {
    platform::app::beep();
    return nullptr;
  }
  const auto shortcut = keyEvent ? Shortcut::fromKeyEvent(*keyEvent) : std::nullopt;
  if (!shortcut) {
    platform::app::beep();
    return nullptr;
  }

  if (const auto menu = mainMenu()) {
    if (const MenuItemView* item = itemMatching(*menu, *shortcut)) {
      showAlert(platform::format(localizedInPackage("keyboard_shortcut_used_by_menu_item"), item->title), {});
      return nullptr;
    }
  }
  if (isTakenBySystem(*shortcut)) {
    showAlert(localizedInPackage("keyboard_shortcut_used_by_system"),
              localizedInPackage("keyboard_shortcuts_can_be_changed"));
    return nullptr;
  }

  setTextQuietly(shortcut->description());
  storeShortcut(*shortcut, shortcutName_);
  if (auto onChange = onChange_) onChange(shortcut);
  removeFocus();
  return nullptr;
}

void RecorderCocoa::destroyed() {
  if (grabWatch_) g_source_remove(grabWatch_);
  grabWatch_ = 0;
  endRecording();
  widgetDestroyed_ = true;
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer_);
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(availabilityObserver_);
  observer_ = {};
  availabilityObserver_ = {};
}

// ---- signals ----

int RecorderCocoa::onFocusIn(GtkWidget*, GdkEvent*, void* self) {
  static_cast<RecorderCocoa*>(self)->startRecording();
  return FALSE;
}

int RecorderCocoa::onFocusOut(GtkWidget*, GdkEvent*, void* self) {
  static_cast<RecorderCocoa*>(self)->focusLost();
  return FALSE;
}

// No context menu and no middle-click paste: nothing but recorded shortcuts goes into the field.
int RecorderCocoa::onButtonPress(GtkWidget*, GdkEvent* event, void*) {
  return event->button.button != GDK_BUTTON_PRIMARY;
}

void RecorderCocoa::onChanged(GtkWidget*, void* self) { static_cast<RecorderCocoa*>(self)->textDidChange(); }

void RecorderCocoa::onHierarchyChanged(GtkWidget*, GtkWidget*, void* self) {
  static_cast<RecorderCocoa*>(self)->movedToWindow();
}

void RecorderCocoa::onDestroy(GtkWidget*, void* self) { static_cast<RecorderCocoa*>(self)->destroyed(); }

// GTK hides an entry's placeholder while the entry has the focus, which is exactly when "Press Shortcut"
// must show: while recording into an empty field, it is drawn here, as GTK draws placeholders.
int RecorderCocoa::onDraw(GtkWidget* widget, cairo_t* cr, void* data) {
  auto* self = static_cast<RecorderCocoa*>(data);
  if (!self->recording_ || !self->text().empty()) return FALSE;
  const gchar* placeholder = gtk_entry_get_placeholder_text(GTK_ENTRY(widget));
  if (!placeholder || !*placeholder) return FALSE;
  GdkRectangle area{};
  gtk_entry_get_text_area(GTK_ENTRY(widget), &area);
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, placeholder);
  pango_layout_set_width(layout, area.width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  GdkRGBA colour;
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
  colour.alpha *= 0.5;
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  cairo_clip(cr);
  gdk_cairo_set_source_rgba(cr, &colour);
  cairo_move_to(cr, area.x + std::max(0, (area.width - width) / 2), area.y + (area.height - height) / 2);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  return FALSE;
}

}  // namespace KeyboardShortcuts

#pragma once
// The control with which the user sets or clears the global shortcut of one name: a search entry that
// shows the name's stored shortcut ("Ctrl+Alt+K"), or the placeholder "Record Shortcut" when none is stored,
// with the entry's clear icon while a shortcut shows. It is at least kMinimumWidth wide and as wide as
// its text needs. A stored shortcut that another application holds shows in the warning style, with
// a tooltip saying so, until it works.
//
// Focusing it starts a recording: every global shortcut pauses, the placeholder asks for a shortcut, and
// the next key combination is taken as the name's new shortcut and stored at once. Refused, with the
// recording going on: a combination without a modifier other than Shift (F1 … F35 excepted) and a key
// with no key code, with a beep; a combination a menu item of the application answers to, and one the
// system or another application holds, with an alert (recording starts again after it). Escape ends
// the recording and keeps the shortcut; Tab ends it and moves on; Backspace or Delete, like the clear
// icon, clears the stored shortcut and records again; a click more than 3 pixels outside the control
// ends the recording and reaches what it hit. A change of the name's shortcut made elsewhere shows at
// once.
//
// Placing one:
//     auto& recorder = KeyboardShortcuts::RecorderCocoa::make(name);
//     gtk_box_pack_start(GTK_BOX(row), recorder.widget(), FALSE, FALSE, 0);
// The widget owns the control: it lives until the widget is destroyed. The control takes keyboard focus
// only from the main-queue turn after it was put into a window, so that a window opening with it does not
// start recording by itself. Main thread only; the main queue must run on the GLib main loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "KeyboardShortcuts/Name.h"
#include "KeyboardShortcuts/Shortcut.h"
#include "platform/notifications/NotificationCenter.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkCssProvider GtkCssProvider;
typedef union _GdkEvent GdkEvent;
typedef struct _cairo cairo_t;

namespace KeyboardShortcuts {

class LocalEventMonitor;

class RecorderCocoa {
 public:
  // Told of every change made through the control: the new shortcut, or none when it was cleared. Not
  // told of refusals, cancelled recordings or changes made elsewhere.
  using OnChange = std::function<void(const std::optional<Shortcut>&)>;

  static constexpr int kMinimumWidth = 130;

  static RecorderCocoa& make(const Name& name, OnChange onChange = nullptr);
  // The control of a widget that make() gave; nullptr for any other widget.
  static RecorderCocoa* fromWidget(GtkWidget* widget);

  GtkWidget* widget() const { return entry_; }
  const Name& shortcutName() const { return shortcutName_; }
  // A name with another raw value shows that name's shortcut; the same raw value changes nothing.
  void setShortcutName(const Name& name);
  bool isRecording() const { return recording_; }

  ~RecorderCocoa();
  RecorderCocoa(const RecorderCocoa&) = delete;
  RecorderCocoa& operator=(const RecorderCocoa&) = delete;

 private:
  RecorderCocoa(const Name& name, OnChange onChange);
  void build();

  void refreshText();
  void showAvailability();
  void setTextQuietly(const std::string& text);
  std::string text() const;
  GtkWindow* window() const;
  void removeFocus();
  void focusAgain();

  void startRecording();
  void endRecording();
  void focusLost();
  bool keepsFocusThroughGrab() const;
  void textDidChange();
  void movedToWindow();
  GdkEvent* handleRecordingEvent(GdkEvent* event);
  // The event's position relative to the control's top left corner.
  std::optional<std::pair<double, double>> pointInControl(const GdkEvent* event) const;
  void showAlert(const std::string& message, const std::string& informative);
  void destroyed();

  // Signal trampolines.
  static int onFocusIn(GtkWidget*, GdkEvent*, void* self);
  static int onFocusOut(GtkWidget*, GdkEvent*, void* self);
  static int onButtonPress(GtkWidget*, GdkEvent*, void* self);
  static void onChanged(GtkWidget*, void* self);
  static void onHierarchyChanged(GtkWidget*, GtkWidget*, void* self);
  static void onDestroy(GtkWidget*, void* self);
  static int onDraw(GtkWidget*, cairo_t*, void* self);

  std::weak_ptr<RecorderCocoa> weakSelf_;
  GtkWidget* entry_ = nullptr;  // owns this object; not referenced by it
  Name shortcutName_;
  OnChange onChange_;
  platform::notifications::ObserverToken observer_;
  platform::notifications::ObserverToken availabilityObserver_;
  std::unique_ptr<LocalEventMonitor> eventMonitor_;
  GtkCssProvider* caretHider_ = nullptr;
  unsigned long changedHandler_ = 0;
  unsigned grabWatch_ = 0;  // GLib source looking at the focus while a key grab holds it
  bool recording_ = false;
  bool widgetDestroyed_ = false;
  unsigned swallowedButtons_ = 0;  // bit n: the press of button n was swallowed, so is its release
};

}  // namespace KeyboardShortcuts

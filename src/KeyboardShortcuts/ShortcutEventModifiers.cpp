/*
 * Ties a widget's listening for a name's shortcut events to whether the widget is shown. "map"
 * starts a fresh event stream, and "unmap" drops it. When the stream has events, a drain is posted
 * to the main queue, and it runs the action for each buffered event. The View wrappers attach this
 * to the widget each time the view is built.
 */
#include "KeyboardShortcuts/ShortcutEventModifiers.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "KeyboardShortcuts/EventStreams.h"
#include "platform/dispatch/Dispatch.h"

namespace KeyboardShortcuts {
namespace {

// What one widget listens with: the stream of its current showing, if it is shown.
struct Listener : std::enable_shared_from_this<Listener> {
  Name name;
  std::optional<EventType> only;
  std::function<void(EventType)> action;
  std::optional<AsyncStream<EventType>> stream;

  Listener(Name n, std::optional<EventType> t, std::function<void(EventType)> a)
      : name(std::move(n)), only(t), action(std::move(a)) {}

  // Calling stop() first means a repeated map replaces the old stream. `current` marks this
  // showing, so later drains can tell it apart.
  void start() {
    stop();
    stream.emplace(only ? eventStream(*only, name) : eventStream(name));
    std::weak_ptr<Listener> weak = weak_from_this();
    AsyncStream<EventType>* current = &*stream;
    stream->setOnAvailable([weak, current] {
      // The drain holds only a weak reference, so a listener freed with its widget is not kept
      // alive, and its queued drain does nothing.
      platform::dispatch::Queue::main().async([weak, current] {
        auto self = weak.lock();
        if (self) self->drain(current);
      });
    });
  }

  void stop() { stream.reset(); }

  // Runs the action for what the stream has buffered; a drain posted for an earlier showing finds
  // another stream and does nothing.
  void drain(AsyncStream<EventType>* from) {
    // The check runs on every pass because the action may unmap the widget, which resets the
    // stream in the middle of the loop.
    while (stream && &*stream == from) {
      auto event = stream->tryNext();
      if (!event) return;
      action(*event);
    }
  }
};

using ListenerRef = std::shared_ptr<Listener>;

// Runs when the handler is disconnected, including when the widget is destroyed, and drops that
// handler's reference to the listener.
void deleteRef(gpointer data, GClosure*) { delete static_cast<ListenerRef*>(data); }

void attach(GtkWidget* widget, const Name& name, std::optional<EventType> only, std::function<void(EventType)> action) {
  auto listener = std::make_shared<Listener>(name, only, std::move(action));
  // Each handler owns a reference, dropped when the widget goes: a widget destroyed while shown ends
  // its stream with it.
  g_signal_connect_data(widget, "map",
                        G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<ListenerRef*>(data))->start(); }),
                        new ListenerRef(listener), deleteRef, GConnectFlags(0));
  g_signal_connect_data(widget, "unmap",
                        G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<ListenerRef*>(data))->stop(); }),
                        new ListenerRef(listener), deleteRef, GConnectFlags(0));
  // A widget that is already mapped gets no "map" signal, so its stream is started here.
  if (gtk_widget_get_mapped(widget)) listener->start();
}

}  // namespace

void attachShortcutEvents(GtkWidget* widget, const Name& name, std::function<void(EventType)> action) {
  attach(widget, name, std::nullopt, std::move(action));
}

void attachShortcutEvents(GtkWidget* widget, EventType type, const Name& name, std::function<void()> action) {
  // The action is wrapped to ignore the event type, since only events of `type` reach it.
  attach(widget, name, type, [action = std::move(action)](EventType) { action(); });
}

// Attaching happens on each call of the returned View, to the widget that call builds.
View onShortcutEvent(View content, const Name& name, std::function<void(EventType)> action) {
  return [content = std::move(content), name, action = std::move(action)]() -> GtkWidget* {
    GtkWidget* widget = content();
    attachShortcutEvents(widget, name, action);
    return widget;
  };
}

View onShortcutEvent(View content, EventType type, const Name& name, std::function<void()> action) {
  return [content = std::move(content), type, name, action = std::move(action)]() -> GtkWidget* {
    GtkWidget* widget = content();
    attachShortcutEvents(widget, type, name, action);
    return widget;
  };
}

}  // namespace KeyboardShortcuts

/*
 * Keeps a process-wide list of local monitors. The first monitor installs one GDK event handler,
 * which passes each typed input event through every monitor whose mask holds its type and then
 * hands the result to GTK. A callback can swallow the event or substitute another. Each run works
 * on a copy of the list, so monitors can be added or removed during it.
 */
#include "platform/app/EventMonitor.h"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

namespace platform::app {
namespace {

struct Monitor {
  MonitorId id = 0;
  std::uint64_t mask = 0;
  MonitorCallback callback;
  // Set by removeMonitor, so that a dispatch already holding a copy of the list skips this
  // monitor.
  bool removed = false;
};

struct State {
  std::vector<std::shared_ptr<Monitor>> monitors;
  MonitorId lastId = 0;
  bool handlerInstalled = false;
};

State& state() {
  // Allocated once and never destroyed.
  static auto* s = new State;
  return *s;
}

void dispatch(GdkEvent* event, gpointer) {
  GdkEvent* current = event;
  GdkEvent* owned = nullptr;  // an event a callback handed over instead of the original
  if (const auto type = monitoredType(event)) {
    // A copy: callbacks may add and remove monitors, and the copy keeps every callback alive while it runs.
    const auto snapshot = state().monitors;
    for (const auto& monitor : snapshot) {
      if (monitor->removed || !(monitor->mask & maskFor(*type))) continue;
      GdkEvent* answer = monitor->callback(current);
      // A substitute replaces any earlier one: when A answers E1 and B answers E2, E1 is freed at
      // once and E2 after GTK has dispatched it.
      if (answer != current && answer != nullptr) {
        if (owned) gdk_event_free(owned);
        owned = answer;
      }
      current = answer;
      if (!current) break;
    }
  }
  // Once this handler is set, GDK no longer hands events to GTK itself, so every event that
  // survives, typed or not, reaches GTK here.
  if (current) gtk_main_do_event(current);
  if (owned) gdk_event_free(owned);
}

}  // namespace

std::optional<EventType> monitoredType(const GdkEvent* event) {
  if (!event) return std::nullopt;
  switch (event->type) {
    case GDK_KEY_PRESS:
      return event->key.is_modifier ? EventType::FlagsChanged : EventType::KeyDown;
    case GDK_KEY_RELEASE:
      return event->key.is_modifier ? EventType::FlagsChanged : EventType::KeyUp;
    case GDK_BUTTON_PRESS:
      if (event->button.button == GDK_BUTTON_PRIMARY) return EventType::LeftMouseDown;
      if (event->button.button == GDK_BUTTON_SECONDARY) return EventType::RightMouseDown;
      return std::nullopt;
    case GDK_BUTTON_RELEASE:
      if (event->button.button == GDK_BUTTON_PRIMARY) return EventType::LeftMouseUp;
      if (event->button.button == GDK_BUTTON_SECONDARY) return EventType::RightMouseUp;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

MonitorId addLocalMonitor(std::uint64_t mask, MonitorCallback callback) {
  State& s = state();
  if (!s.handlerInstalled) {
    gdk_event_handler_set(dispatch, nullptr, nullptr);
    s.handlerInstalled = true;
  }
  auto monitor = std::make_shared<Monitor>();
  // Ids start at 1, so 0 never names a monitor.
  monitor->id = ++s.lastId;
  monitor->mask = mask;
  monitor->callback = std::move(callback);
  s.monitors.push_back(monitor);
  return monitor->id;
}

void removeMonitor(MonitorId id) {
  if (id == 0) return;
  auto& monitors = state().monitors;
  for (auto it = monitors.begin(); it != monitors.end(); ++it) {
    if ((*it)->id != id) continue;
    (*it)->removed = true;
    monitors.erase(it);
    return;
  }
}

}  // namespace platform::app

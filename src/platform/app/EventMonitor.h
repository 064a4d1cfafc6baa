#pragma once
// Local event monitors: callbacks that see the application's own input events before GTK dispatches
// them, and decide for each one whether it goes on. One process-wide GDK event handler calls the live
// monitors, in the order they were added, then hands what is left to GTK. Main thread only.
//
// A monitor may add or remove monitors, itself included, and run a nested main loop (a modal dialog)
// from inside its callback: a monitor removed meanwhile is not called again, and its callback stays
// alive until the call that is running returns.
#include <cstdint>
#include <functional>
#include <optional>

typedef union _GdkEvent GdkEvent;

namespace platform::app {

// The event types monitors tell apart, numbered as the stored mask values expect.
enum class EventType : int {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
};

// The bit of an event type in a monitor's mask.
constexpr std::uint64_t maskFor(EventType type) { return std::uint64_t(1) << static_cast<int>(type); }

// The type of a GDK event as monitors see it: a key press is key down and a release key up, except for
// the keys of the modifiers themselves (flags changed); presses and releases of buttons 1 and 3 are the
// left and right mouse downs and ups. Other events have no type and pass every monitor untouched.
std::optional<EventType> monitoredType(const GdkEvent* event);

// Answers the event to dispatch: the one given, nullptr to swallow it, or another event, which the
// dispatcher then owns and frees after dispatching it.
using MonitorCallback = std::function<GdkEvent*(GdkEvent*)>;
using MonitorId = std::uint64_t;

MonitorId addLocalMonitor(std::uint64_t mask, MonitorCallback callback);
// Unknown ids and 0 are ignored.
void removeMonitor(MonitorId id);

}  // namespace platform::app

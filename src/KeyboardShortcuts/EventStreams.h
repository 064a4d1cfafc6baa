#pragma once
// The presses of a named shortcut as streams. A stream joins the name's listeners (and registers the
// name's stored shortcut as a hot key) and leaves them when its consumer stops; the hot key is released
// then unless an action or another stream still needs it. Create streams on the main thread.
#include <variant>

#include "KeyboardShortcuts/AsyncStream.h"
#include "KeyboardShortcuts/KeyboardShortcuts.h"

namespace KeyboardShortcuts {

// keyDown for every press and keyUp for every release of the name's shortcut. The stream joins the
// listeners from the main queue, so a press before that queue has run is not seen.
AsyncStream<EventType> eventStream(const Name& name);
// The same, keeping only the events of one type.
AsyncStream<EventType> eventStream(EventType type, const Name& name);
// One empty value per press (keyDown) or per release (keyUp); joins the listeners at once.
AsyncStream<std::monostate> signalStream(EventType type, const Name& name);

}  // namespace KeyboardShortcuts

/*
 * Turns a name's shortcut presses into streams. Each stream takes a fresh UUID as its listener id
 * and adds its key handlers under that id, then registers the stored shortcut. When the stream
 * terminates, it removes its handlers on the main queue and releases the hot key if nothing else
 * uses it.
 */
#include "KeyboardShortcuts/EventStreams.h"

#include "KeyboardShortcuts/Registry.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Uuid.h"

namespace KeyboardShortcuts {
namespace {

using platform::dispatch::Queue;

void registerStoredShortcut(const Name& name) {
  if (auto shortcut = getShortcut(name)) registerIfNeeded(*shortcut);
}

// Handlers are removed first so that unregisterIfUnused no longer counts this stream's own
// listeners; a name with no stored shortcut releases nothing.
void leave(const std::vector<EventType>& types, const Name& name, const std::string& id) {
  for (EventType type : types) detail::removeStreamHandler(type, name, id);
  if (auto shortcut = getShortcut(name)) detail::unregisterIfUnused(*shortcut);
}

}  // namespace

AsyncStream<EventType> eventStream(const Name& name) {
  const std::string id = platform::process::makeUuidString();
  auto [stream, continuation] = AsyncStream<EventType>::make([name, id] {
    Queue::main().async([name, id] { leave({EventType::keyDown, EventType::keyUp}, name, id); });
  });
  Queue::main().async([name, id, continuation = continuation] {
    detail::addStreamHandler(EventType::keyDown, name, id, [continuation] { continuation.yield(EventType::keyDown); });
    detail::addStreamHandler(EventType::keyUp, name, id, [continuation] { continuation.yield(EventType::keyUp); });
    registerStoredShortcut(name);
  });
  return std::move(stream);
}

// Filters the full stream, so both the key-down and the key-up handler stay joined even though one
// type is dropped.
AsyncStream<EventType> eventStream(EventType type, const Name& name) {
  return eventStream(name).filtered([type](const EventType& event) { return event == type; });
}

AsyncStream<std::monostate> signalStream(EventType type, const Name& name) {
  const std::string id = platform::process::makeUuidString();
  auto [stream, continuation] = AsyncStream<std::monostate>::make([type, name, id] {
    Queue::main().async([type, name, id] { leave({type}, name, id); });
  });
  detail::addStreamHandler(type, name, id, [continuation = continuation] { continuation.yield(std::monostate{}); });
  registerStoredShortcut(name);
  return std::move(stream);
}

}  // namespace KeyboardShortcuts

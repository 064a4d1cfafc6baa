#pragma once
// The process-wide tables behind KeyboardShortcuts.h, for the stream and hot-key code of this library
// and for tests that look at them.
#include <cstddef>
#include <string>

#include "KeyboardShortcuts/KeyboardShortcuts.h"

namespace KeyboardShortcuts::detail {

// The stream callbacks of one name and one event type, by stream id.
void addStreamHandler(EventType type, const Name& name, const std::string& streamId, Action action);
void removeStreamHandler(EventType type, const Name& name, const std::string& streamId);
std::size_t streamHandlerCount(EventType type, const Name& name);
// True when the name is a key of the stream table of that type.
bool hasStreamTable(EventType type, const Name& name);
std::size_t actionCount(EventType type, const Name& name);

// True when a name other than `except` that has actions or stream callbacks stores the shortcut.
bool isHeldByAnotherListenedName(const Shortcut& shortcut, const Name& except);

// Unregisters the shortcut when no name with actions or stream callbacks stores it any longer.
void unregisterIfUnused(const Shortcut& shortcut);

// The system dropped the hot key of the shortcut: it no longer counts as registered. `taken`: because
// another client holds the keys, so it is tried again when the application becomes active.
void forgetRegistration(const Shortcut& shortcut, bool taken);

}  // namespace KeyboardShortcuts::detail

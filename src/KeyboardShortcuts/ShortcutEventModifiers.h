#pragma once
// Views that react to a global shortcut while they are on screen: from the moment the widget is mapped
// until it is unmapped, every event of the name's shortcut reaches the action, on the main thread, in
// order. Each showing listens through a fresh stream; hiding the widget ends it, and with it the hot
// key when nothing else needs it.
#include <functional>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/View.h"

namespace KeyboardShortcuts {

// Every key-down and key-up, with its type.
View onShortcutEvent(View content, const Name& name, std::function<void(EventType)> action);
// Only the events of one type.
View onShortcutEvent(View content, EventType type, const Name& name, std::function<void()> action);

// The same on a widget that exists already.
void attachShortcutEvents(GtkWidget* widget, const Name& name, std::function<void(EventType)> action);
void attachShortcutEvents(GtkWidget* widget, EventType type, const Name& name, std::function<void()> action);

}  // namespace KeyboardShortcuts

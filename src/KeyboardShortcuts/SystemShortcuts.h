#pragma once
// Whether the system keeps a shortcut for itself, so that it cannot work as one of ours.
#include "KeyboardShortcuts/Shortcut.h"

namespace KeyboardShortcuts {

// True when the shortcut is on the system's list of reserved combinations, or when the system refuses a
// trial registration of it because another application holds it (X11 keeps no list of other clients'
// grabs; a refused grab is how a taken combination shows). F12 without modifiers never counts as taken.
// A shortcut this process holds as a hot key already is ours, not the system's.
bool isTakenBySystem(const Shortcut& shortcut);

}  // namespace KeyboardShortcuts

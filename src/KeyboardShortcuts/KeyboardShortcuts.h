#pragma once
// Named global shortcuts: what the user recorded for each name, kept in the application's user
// defaults, registered as system hot keys while something listens for them, and the actions that run
// when one is pressed. Everything here runs on the main thread.
//
// Storage: one entry per name under "KeyboardShortcuts_" + name, holding the shortcut's JSON text, the
// Boolean false (a name with a default that the user cleared), or nothing. Every change posts
// kShortcutByNameDidChange on the default notification center, synchronously, with the user info
// {"name": Name::toValue()}.
//
// Hot keys: a shortcut becomes a system hot key when a name holding it gets an action or a stream
// listener, when it is stored, or through enable(). A registration the system refuses (another
// application holds the keys) is not counted as registered, and is tried again at the next occasion:
// at the latest when the application becomes active ("NSApplicationDidBecomeActiveNotification" on the
// default center). Until it succeeds the shortcut counts as taken, and every change of that is posted
// as kShortcutAvailabilityDidChange, with no user info.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KeyboardShortcuts/Name.h"
#include "KeyboardShortcuts/Shortcut.h"
#include "platform/notifications/NotificationCenter.h"

namespace KeyboardShortcuts {

inline constexpr const char* kShortcutByNameDidChange = "KeyboardShortcuts_shortcutByNameDidChange";
inline constexpr const char* kStorageKeyPrefix = "KeyboardShortcuts_";
inline constexpr const char* kShortcutAvailabilityDidChange = "KeyboardShortcuts_shortcutAvailabilityDidChange";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";

// ---- stored shortcuts ----

std::string storageKey(const Name& name);
// The stored shortcut; none when nothing is stored, false is stored, or the entry is not a shortcut's JSON.
std::optional<Shortcut> getShortcut(const Name& name);
// Stores the shortcut, or clears the name when there is none (a name with a default then stores false).
void setShortcut(const std::optional<Shortcut>& shortcut, const Name& name);
// Stores the shortcut, re-registering the hot key; answers whether it is now a registered hot key.
bool storeShortcut(const Shortcut& shortcut, const Name& name);
// Puts every name back to its default (or clears it), in order.
void reset(const std::vector<Name>& names);
void postShortcutDidChange(const Name& name);
// The name a change notification is about.
std::optional<Name> nameFromNotification(const platform::notifications::Notification& notification);

// ---- hot-key bookkeeping ----

// Registers the shortcut as a system hot key unless it already is; answers whether it is registered.
bool registerIfNeeded(const Shortcut& shortcut);
// Unregisters the system hot key of that shortcut (for every name that holds it).
void unregisterShortcut(const Shortcut& shortcut);
void enable(const Name& name);
void disable(const Name& name);
// The shortcuts registered as system hot keys now.
std::set<Shortcut> registeredShortcuts();
// True while the shortcut is wanted as a system hot key and another application holds its keys.
bool isTakenByAnotherApplication(const Shortcut& shortcut);
// Registers again every shortcut another application held; what is still held stays taken.
void registerTakenShortcutsAgain();

// ---- actions and dispatch ----

enum class EventType { keyDown, keyUp };
using Action = std::function<void()>;

// Actions run in the order they were added, every time the name's current stored shortcut is pressed
// (key down) or released (key up). There is no way to remove one name's actions.
void onKeyDown(const Name& name, Action action);
void onKeyUp(const Name& name, Action action);
void removeAllHandlers();
std::set<Shortcut> handlerShortcuts();
std::set<Shortcut> streamHandlerShortcuts();
void dispatchKeyDown(const Shortcut& pressed);
void dispatchKeyUp(const Shortcut& pressed);

// While paused (a recorder is recording), no action and no stream hears any key.
bool isPaused();
void setPaused(bool paused);

// Global shortcuts are active while enabled. While a menu of the application is open, the system hot
// keys are withdrawn and the keys typed into the application are matched instead.
bool isEnabled();
void setEnabled(bool enabled);
bool isMenuOpen();
void setMenuOpen(bool open);

}  // namespace KeyboardShortcuts

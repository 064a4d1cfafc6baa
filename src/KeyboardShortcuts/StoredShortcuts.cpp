// Named shortcuts in the user defaults, and which of them are system hot keys.
#include <set>

#include "KeyboardShortcuts/CarbonKeyboardShortcuts.h"
#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/Registry.h"
#include "platform/defaults/PreferencesStore.h"

namespace KeyboardShortcuts {
namespace {

using platform::Value;
using platform::defaults::PreferencesStore;

std::set<Shortcut>& registered() {
  static auto* set = new std::set<Shortcut>;
  return *set;
}

// Wanted as hot keys, refused because another client holds the keys. Nothing tells when it lets go, so
// each becoming active of the application (the user coming back to it) tries them again.
std::set<Shortcut>& taken() {
  static auto* set = new std::set<Shortcut>;
  return *set;
}

void watchForActivation() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  (void)platform::notifications::NotificationCenter::defaultCenter().addObserver(
      kApplicationDidBecomeActiveNotification, nullptr,
      [](const platform::notifications::Notification&) { registerTakenShortcutsAgain(); });
}

void setTaken(const Shortcut& shortcut, bool isTaken) {
  const bool changed = isTaken ? taken().insert(shortcut).second : taken().erase(shortcut) > 0;
  if (!changed) return;
  if (isTaken) watchForActivation();
  platform::notifications::NotificationCenter::defaultCenter().post(kShortcutAvailabilityDidChange, nullptr);
}

// The entry read as text, as the defaults' string reading gives it: a string as it is, a number or a
// Boolean as its decimal text.
std::optional<std::string> entryText(const Value& value) {
  if (const std::string* s = value.string()) return *s;
  if (value.isBool()) return std::string(*value.boolean() ? "1" : "0");
  if (value.isInteger()) return std::to_string(*value.integer());
  if (value.isDouble()) return value.description();
  return std::nullopt;
}

// Drops the hot key a name no longer holds, unless another name that listens holds the same shortcut:
// its hot key must keep working.
void releaseFormerShortcut(const Shortcut& former, const Name& name) {
  if (!detail::isHeldByAnotherListenedName(former, name)) unregisterShortcut(former);
}

}  // namespace

std::string storageKey(const Name& name) { return kStorageKeyPrefix + name.rawValue; }

std::optional<Shortcut> getShortcut(const Name& name) {
  const auto value = PreferencesStore::standard()->get(storageKey(name));
  if (!value) return std::nullopt;
  const auto text = entryText(*value);
  if (!text) return std::nullopt;
  return Shortcut::fromJson(*text);
}

bool storeShortcut(const Shortcut& shortcut, const Name& name) {
  const std::string text = shortcut.json();
  if (const auto previous = getShortcut(name)) releaseFormerShortcut(*previous, name);
  const bool isRegistered = registerIfNeeded(shortcut);
  (void)PreferencesStore::standard()->set(storageKey(name), Value(text));
  postShortcutDidChange(name);
  return isRegistered;
}

void setShortcut(const std::optional<Shortcut>& shortcut, const Name& name) {
  if (shortcut) {
    storeShortcut(*shortcut, name);
    return;
  }
  const auto current = getShortcut(name);
  if (!current) return;
  if (name.defaultShortcut) {
    (void)PreferencesStore::standard()->set(storageKey(name), Value(false));
  } else {
    PreferencesStore::standard()->remove(storageKey(name));
  }
  releaseFormerShortcut(*current, name);
  postShortcutDidChange(name);
}

void reset(const std::vector<Name>& names) {
  for (const Name& name : names) setShortcut(name.defaultShortcut, name);
}

void postShortcutDidChange(const Name& name) {
  platform::notifications::NotificationCenter::defaultCenter().post(kShortcutByNameDidChange, nullptr,
                                                                    Value::Dict{{"name", name.toValue()}});
}

std::optional<Name> nameFromNotification(const platform::notifications::Notification& notification) {
  auto it = notification.userInfo.find("name");
  if (it == notification.userInfo.end()) return std::nullopt;
  return Name::fromValue(it->second);
}

bool registerIfNeeded(const Shortcut& shortcut) {
  if (registered().count(shortcut)) return true;
  platform::hotkeys::OSStatus status = platform::hotkeys::kNoErr;
  const bool isRegistered = CarbonKeyboardShortcuts::registerShortcut(shortcut, dispatchKeyDown, dispatchKeyUp, &status);
  if (isRegistered) registered().insert(shortcut);
  setTaken(shortcut, status == platform::hotkeys::kEventHotKeyExistsErr);
  return isRegistered;
}

void unregisterShortcut(const Shortcut& shortcut) {
  CarbonKeyboardShortcuts::unregister(shortcut);
  registered().erase(shortcut);
  setTaken(shortcut, false);
}

void enable(const Name& name) {
  if (const auto shortcut = getShortcut(name)) registerIfNeeded(*shortcut);
}

void disable(const Name& name) {
  if (const auto shortcut = getShortcut(name)) unregisterShortcut(*shortcut);
}

std::set<Shortcut> registeredShortcuts() { return registered(); }

bool isTakenByAnotherApplication(const Shortcut& shortcut) { return taken().count(shortcut) > 0; }

void registerTakenShortcutsAgain() {
  const std::set<Shortcut> snapshot = taken();  // registering changes the set
  for (const Shortcut& shortcut : snapshot) registerIfNeeded(shortcut);
}

void detail::forgetRegistration(const Shortcut& shortcut, bool isTaken) {
  registered().erase(shortcut);
  setTaken(shortcut, isTaken);
}

}  // namespace KeyboardShortcuts

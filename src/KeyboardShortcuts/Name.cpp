/*
 * Constructs shortcut names and converts them to and from the dictionary Value that notifications
 * carry. The public constructor can seed the preferences store with the default shortcut.
 */
#include "KeyboardShortcuts/Name.h"

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "platform/defaults/PreferencesStore.h"

namespace KeyboardShortcuts {

Name::Name(std::string raw, std::optional<Shortcut> defaultValue)
    : rawValue(std::move(raw)), defaultShortcut(defaultValue) {
  // A name without a default never reads or writes the store.
  if (!defaultShortcut) return;
  // Any value at all (a shortcut, false, something unreadable) means the name was set up before.
  if (platform::defaults::PreferencesStore::standard()->get(storageKey(*this))) return;
  storeShortcut(*defaultShortcut, *this);
}

platform::Value Name::toValue() const {
  platform::Value v = platform::Value::dictionary({{"rawValue", rawValue}});
  if (defaultShortcut) {
    v["defaultShortcut"] = platform::Value::dictionary(
        {{"carbonKeyCode", defaultShortcut->carbonKeyCode}, {"carbonModifiers", defaultShortcut->carbonModifiers}});
  }
  return v;
}

std::optional<Name> Name::fromValue(const platform::Value& value) {
  const platform::Value* raw = value.find("rawValue");
  // A missing or non-string rawValue makes the whole value unreadable.
  if (!raw || !raw->isString()) return std::nullopt;
  std::optional<Shortcut> defaultValue;
  if (const platform::Value* d = value.find("defaultShortcut")) {
    const platform::Value* keyCode = d->find("carbonKeyCode");
    const platform::Value* modifiers = d->find("carbonModifiers");
    // A present but incomplete defaultShortcut also rejects the whole name, rather than dropping
    // only the default.
    if (!keyCode || !modifiers || !keyCode->isInteger() || !modifiers->isInteger()) return std::nullopt;
    defaultValue = Shortcut{*keyCode->integer(), *modifiers->integer()};
  }
  // The Quiet constructor keeps decoding a notification from writing a default into the store.
  return Name(Quiet{}, *raw->string(), defaultValue);
}

}  // namespace KeyboardShortcuts

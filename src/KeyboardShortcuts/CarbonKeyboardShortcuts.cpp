/*
 * Keeps a process-wide table of hot keys and registers each with the system hotkey service under
 * kSignature and an id that only grows. Keyboard events are routed back to each hot key's actions.
 * One event handler, installed on the first successful registration, listens to hot-key events
 * when enabled with no menu open, to raw key events while a menu is open, and to neither when
 * disabled. updateEventHandler switches between these modes, withdrawing hot keys from the system
 * or registering them again. setEnabled and setMenuOpen call it only when their flag actually
 * changes.
 */
#include "KeyboardShortcuts/CarbonKeyboardShortcuts.h"

#include <limits>
#include <map>
#include <memory>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/Registry.h"

namespace KeyboardShortcuts::CarbonKeyboardShortcuts {
namespace {

namespace hk = platform::hotkeys;

const std::vector<hk::EventKind> kHotKeyEventTypes = {hk::EventKind::HotKeyPressed, hk::EventKind::HotKeyReleased};
const std::vector<hk::EventKind> kRawKeyEventTypes = {hk::EventKind::RawKeyDown, hk::EventKind::RawKeyUp};

struct HotKey {
  Shortcut shortcut;
  std::uint32_t id = 0;
  hk::HotKeyRef ref = 0;  // 0 while withdrawn from the system
  KeyAction onKeyDown;
  KeyAction onKeyUp;
};

struct State {
  std::map<std::uint32_t, std::shared_ptr<HotKey>> hotKeys;
  // The last id handed out. It is incremented before use, so ids start at 1 and are never reused,
  // even after a failed registration or an unregister.
  std::uint32_t hotKeyId = 0;
  hk::HandlerRef eventHandler = 0;
  bool isEnabled = true;
  bool isMenuOpen = false;
};

// Allocated on first use and never deleted.
State& state() {
  static auto* s = new State;
  return *s;
}

// Only these modifier bits take part in raw-key matching; any other bit in an event's modifiers is
// masked off.
constexpr std::int64_t kNormalModifiers = carbon::kCommand | carbon::kShift | carbon::kOption | carbon::kControl;

// Rejects values that would change under the casts in registerWithSystem, such as -1 or
// 4294967296.
bool fitsUnsigned32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max(); }

hk::HotKeyRef registerWithSystem(const Shortcut& shortcut, std::uint32_t id, hk::OSStatus* status) {
  hk::HotKeyRef ref = 0;
  *status = hk::defaultService()->registerHotKey(static_cast<std::uint32_t>(shortcut.carbonKeyCode),
                                                 static_cast<std::uint32_t>(shortcut.carbonModifiers),
                                                 hk::HotKeyID{kSignature, id}, &ref);
  // A success without a ref counts as a failure, so a nonzero ref always means registered.
  if (*status == hk::kNoErr && !ref) *status = hk::kEventInternalErr;
  return *status == hk::kNoErr ? ref : 0;
}

// Entries stay in the table with ref 0, which lets registerAll restore them later.
void unregisterAll() {
  for (auto& [id, hotKey] : state().hotKeys) {
    if (hotKey->ref) hk::defaultService()->unregisterHotKey(hotKey->ref);
    hotKey->ref = 0;
  }
}

void registerAll() {
  // Iterates a copy because failures erase from the live map; the shared pointers mean ref updates
  // land on the same HotKey objects.
  auto snapshot = state().hotKeys;
  for (auto& [id, hotKey] : snapshot) {
    if (hotKey->ref) continue;
    hk::OSStatus status = hk::kNoErr;
    hotKey->ref = registerWithSystem(hotKey->shortcut, hotKey->id, &status);
    if (!hotKey->ref) {
      // Taken meanwhile: the shortcut is no longer a hot key, so a later request may try again.
      state().hotKeys.erase(id);
      // The second argument is true only when the system reported the key as already registered
      // elsewhere.
      detail::forgetRegistration(hotKey->shortcut, status == hk::kEventHotKeyExistsErr);
    }
  }
}

hk::OSStatus handleHotKeyEvent(const hk::KeyboardEvent& event) {
  if (!event.hotKeyID) return hk::kEventParameterNotFoundErr;
  if (event.hotKeyID->signature != kSignature) return hk::kEventNotHandledErr;
  auto it = state().hotKeys.find(event.hotKeyID->id);
  if (it == state().hotKeys.end()) return hk::kEventNotHandledErr;
  // This copy keeps the HotKey alive even if its action erases it from the table.
  const std::shared_ptr<HotKey> hotKey = it->second;  // the action may unregister it
  if (event.kind == hk::EventKind::HotKeyPressed) {
    hotKey->onKeyDown(hotKey->shortcut);
  } else if (event.kind == hk::EventKind::HotKeyReleased) {
    hotKey->onKeyUp(hotKey->shortcut);
  } else {
    return hk::kEventNotHandledErr;
  }
  return hk::kNoErr;
}

hk::OSStatus handleRawKeyEvent(const hk::KeyboardEvent& event) {
  if (!event.keyCode || !event.modifiers) return hk::kEventParameterNotFoundErr;
  const std::int64_t keyCode = *event.keyCode;
  const std::int64_t modifiers = *event.modifiers & kNormalModifiers;
  std::shared_ptr<HotKey> match;
  // The map is ordered by id, so when two entries share a shortcut the oldest one handles raw
  // events.
  for (const auto& [id, hotKey] : state().hotKeys) {
    if (hotKey->shortcut.carbonKeyCode == keyCode && hotKey->shortcut.carbonModifiers == modifiers) {
      match = hotKey;
      break;
    }
  }
  if (!match) return hk::kEventNotHandledErr;
  if (event.kind == hk::EventKind::RawKeyUp) {
    match->onKeyUp(match->shortcut);
  } else if (event.kind == hk::EventKind::RawKeyDown) {
    match->onKeyDown(match->shortcut);
  } else {
    return hk::kEventNotHandledErr;
  }
  return hk::kNoErr;
}

}  // namespace

// status is optional and stays kParamErr when the key code or modifiers are out of range. An id is
// consumed even if the system refuses it. The handler is installed after the first success, and a
// failed install is retried on the next registration; updateEventHandler then applies the current
// enabled and menu state.
bool registerShortcut(const Shortcut& shortcut, KeyAction onKeyDown, KeyAction onKeyUp, hk::OSStatus* status) {
  hk::OSStatus answer = hk::kParamErr;
  if (!status) status = &answer;
  *status = hk::kParamErr;
  if (!fitsUnsigned32(shortcut.carbonKeyCode) || !fitsUnsigned32(shortcut.carbonModifiers)) return false;
  State& s = state();
  const std::uint32_t id = ++s.hotKeyId;
  const hk::HotKeyRef ref = registerWithSystem(shortcut, id, status);
  if (!ref) return false;
  s.hotKeys[id] = std::make_shared<HotKey>(HotKey{shortcut, id, ref, std::move(onKeyDown), std::move(onKeyUp)});
  if (!s.eventHandler) {
    hk::HandlerRef handler = 0;
    if (hk::defaultService()->installEventHandler(carbonEventHandler, &handler) == hk::kNoErr && handler) {
      s.eventHandler = handler;
      updateEventHandler();
    }
  }
  return true;
}

// Removes every entry with the same key code and modifiers, withdrawing those still registered. It
// iterates a copy because entries are erased.
void unregister(const Shortcut& shortcut) {
  auto snapshot = state().hotKeys;
  for (const auto& [id, hotKey] : snapshot) {
    if (hotKey->shortcut.carbonKeyCode != shortcut.carbonKeyCode ||
        hotKey->shortcut.carbonModifiers != shortcut.carbonModifiers) {
      continue;
    }
    if (hotKey->ref) hk::defaultService()->unregisterHotKey(hotKey->ref);
    state().hotKeys.erase(id);
  }
}

// Does nothing until a handler exists. Disabled takes precedence over an open menu.
void updateEventHandler() {
  State& s = state();
  if (!s.eventHandler) return;
  auto service = hk::defaultService();
  if (!s.isEnabled) {
    unregisterAll();
    service->removeEventTypes(s.eventHandler, kHotKeyEventTypes);
    service->removeEventTypes(s.eventHandler, kRawKeyEventTypes);
  } else if (!s.isMenuOpen) {
    registerAll();
    service->removeEventTypes(s.eventHandler, kRawKeyEventTypes);
    service->addEventTypes(s.eventHandler, kHotKeyEventTypes);
  } else {
    unregisterAll();
    service->removeEventTypes(s.eventHandler, kHotKeyEventTypes);
    service->addEventTypes(s.eventHandler, kRawKeyEventTypes);
  }
}

// Keeps only entries whose enabled flag is true and whose code and modifiers are integers;
// anything missing or of another type is skipped.
std::vector<Shortcut> systemShortcuts() {
  const auto list = hk::defaultService()->copySymbolicHotKeys();
  std::vector<Shortcut> out;
  if (!list) return out;
  for (const platform::Value& entry : *list) {
    const platform::Value* enabled = entry.find("kHISymbolicHotKeyEnabled");
    const platform::Value* code = entry.find("kHISymbolicHotKeyCode");
    const platform::Value* modifiers = entry.find("kHISymbolicHotKeyModifiers");
    if (!enabled || !enabled->isBool() || !*enabled->boolean()) continue;
    if (!code || !code->isInteger() || !modifiers || !modifiers->isInteger()) continue;
    out.push_back(Shortcut::make(*code->integer(), *modifiers->integer()));
  }
  return out;
}

// Any other event kind is reported as not handled.
hk::OSStatus carbonEventHandler(const hk::KeyboardEvent& event) {
  switch (event.kind) {
    case hk::EventKind::HotKeyPressed:
    case hk::EventKind::HotKeyReleased:
      return handleHotKeyEvent(event);
    case hk::EventKind::RawKeyDown:
    case hk::EventKind::RawKeyUp:
      return handleRawKeyEvent(event);
  }
  return hk::kEventNotHandledErr;
}

// registered is false for hot keys withdrawn while disabled or while a menu is open.
std::vector<Record> records() {
  std::vector<Record> out;
  for (const auto& [id, hotKey] : state().hotKeys) out.push_back(Record{id, hotKey->shortcut, hotKey->ref != 0});
  return out;
}

std::uint32_t lastHotKeyId() { return state().hotKeyId; }
bool hasEventHandler() { return state().eventHandler != 0; }

}  // namespace KeyboardShortcuts::CarbonKeyboardShortcuts

namespace KeyboardShortcuts {

bool isEnabled() { return CarbonKeyboardShortcuts::state().isEnabled; }

// An unchanged value returns early, leaving the system registrations untouched.
void setEnabled(bool enabled) {
  if (CarbonKeyboardShortcuts::state().isEnabled == enabled) return;
  CarbonKeyboardShortcuts::state().isEnabled = enabled;
  CarbonKeyboardShortcuts::updateEventHandler();
}

bool isMenuOpen() { return CarbonKeyboardShortcuts::state().isMenuOpen; }

void setMenuOpen(bool open) {
  if (CarbonKeyboardShortcuts::state().isMenuOpen == open) return;
  CarbonKeyboardShortcuts::state().isMenuOpen = open;
  CarbonKeyboardShortcuts::updateEventHandler();
}

}  // namespace KeyboardShortcuts

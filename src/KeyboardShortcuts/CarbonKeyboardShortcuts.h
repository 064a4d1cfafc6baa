#pragma once
// The one place where shortcuts meet the system's hot-key service (platform/hotkeys): one system hot key
// per registered shortcut, identified by the signature "HTKQ" and a number that is never given out
// twice, and one event handler that turns hot-key events (or, while a menu is open, the keys typed into
// the application) back into the key-down and key-up actions given at registration.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "KeyboardShortcuts/Shortcut.h"
#include "platform/hotkeys/HotKeys.h"

namespace KeyboardShortcuts::CarbonKeyboardShortcuts {

inline constexpr std::uint32_t kSignature = (std::uint32_t('H') << 24) | (std::uint32_t('T') << 16) |
                                            (std::uint32_t('K') << 8) | std::uint32_t('Q');

using KeyAction = std::function<void(const Shortcut&)>;

// Registers the shortcut with the system; false when the system refused it (the combination is taken,
// or the key code or modifiers do not fit 32 unsigned bits), and then nothing is kept. *status, when
// given, receives the system's answer (kEventHotKeyExistsErr: another client holds the keys).
bool registerShortcut(const Shortcut& shortcut, KeyAction onKeyDown, KeyAction onKeyUp,
                      platform::hotkeys::OSStatus* status = nullptr);
// Drops every registration of that key code and those modifiers.
void unregister(const Shortcut& shortcut);
// Applies isEnabled() and isMenuOpen() to the installed event handler.
void updateEventHandler();
// The enabled combinations the system keeps for itself.
std::vector<Shortcut> systemShortcuts();

// The installed handler's entry point: answers noErr for an event it acted on, eventNotHandledErr for
// events that are not its own, and the failed read's status for an event without its parameters.
platform::hotkeys::OSStatus carbonEventHandler(const platform::hotkeys::KeyboardEvent& event);

// What the layer holds now, for tests: the live registrations (identifier, shortcut, registered with
// the system now) in identifier order, and the last identifier given out.
struct Record {
  std::uint32_t id = 0;
  Shortcut shortcut;
  bool registeredWithSystem = false;
};
std::vector<Record> records();
std::uint32_t lastHotKeyId();
bool hasEventHandler();

}  // namespace KeyboardShortcuts::CarbonKeyboardShortcuts

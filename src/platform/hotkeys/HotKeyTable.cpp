/*
 * Keeps hot-key registrations and installed handlers in maps keyed by refs drawn from one shared
 * counter, and turns simulated key presses into events for the handlers. press and release go
 * through key, which chooses between a hot-key event and a raw key event. deliver then hands the
 * event to each handler that wants its kind, until one answers something other than
 * kEventNotHandledErr. Combinations marked as taken by other clients block registration.
 */
#include "platform/hotkeys/HotKeyTable.h"

#include <algorithm>

#include "platform/keyboard/KeyCodes.h"

namespace platform::hotkeys {

OSStatus HotKeyTable::registerHotKey(std::uint32_t keyCode, std::uint32_t mods, HotKeyID id, HotKeyRef* out) {
  if (!out) return kParamErr;
  if (!keyboard::xKeycodeForKeyCode(keyCode)) return kEventHotKeyInvalidErr;
  // The match uses the exact modifier mask, so the same key with other modifiers can still be
  // registered.
  if (takenByOthers_.count({keyCode, mods}) || isRegistered(keyCode, mods)) return kEventHotKeyExistsErr;
  // Hot keys and handlers draw from one counter, so a hot-key ref never equals a handler ref.
  const HotKeyRef ref = nextRef_++;
  registrations_[ref] = Registration{keyCode, mods, id};
  *out = ref;
  return kNoErr;
}

OSStatus HotKeyTable::unregisterHotKey(HotKeyRef ref) {
  // An unknown or already removed ref answers kParamErr.
  return registrations_.erase(ref) ? kNoErr : kParamErr;
}

OSStatus HotKeyTable::installEventHandler(EventHandler handler, HandlerRef* out) {
  if (!out || !handler) return kParamErr;
  const HandlerRef ref = nextRef_++;
  handlers_[ref] = Handler{std::move(handler), {}};
  *out = ref;
  return kNoErr;
}

OSStatus HotKeyTable::addEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) {
  auto it = handlers_.find(handler);
  if (it == handlers_.end()) return kParamErr;
  // The kinds are a set, so adding a kind twice has no further effect; removing an absent kind is
  // likewise ignored.
  it->second.kinds.insert(kinds.begin(), kinds.end());
  return kNoErr;
}

OSStatus HotKeyTable::removeEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) {
  auto it = handlers_.find(handler);
  if (it == handlers_.end()) return kParamErr;
  for (EventKind k : kinds) it->second.kinds.erase(k);
  return kNoErr;
}

std::vector<HotKeyTable::Registration> HotKeyTable::registrations() const {
  std::vector<Registration> out;
  for (const auto& [ref, r] : registrations_) out.push_back(r);
  return out;
}

bool HotKeyTable::isRegistered(std::uint32_t keyCode, std::uint32_t mods) const {
  return std::any_of(registrations_.begin(), registrations_.end(),
                     [&](const auto& e) { return e.second.keyCode == keyCode && e.second.modifiers == mods; });
}

void HotKeyTable::takeByOtherClient(std::uint32_t keyCode, std::uint32_t mods) { takenByOthers_.insert({keyCode, mods}); }

void HotKeyTable::releaseByOtherClient(std::uint32_t keyCode, std::uint32_t mods) {
  takenByOthers_.erase({keyCode, mods});
}

std::set<EventKind> HotKeyTable::eventTypes(HandlerRef handler) const {
  auto it = handlers_.find(handler);
  return it == handlers_.end() ? std::set<EventKind>{} : it->second.kinds;
}

OSStatus HotKeyTable::press(std::uint32_t keyCode, std::uint32_t mods, std::uint32_t time) {
  return key(true, keyCode, mods, time);
}

OSStatus HotKeyTable::release(std::uint32_t keyCode, std::uint32_t mods, std::uint32_t time) {
  return key(false, keyCode, mods, time);
}

OSStatus HotKeyTable::key(bool down, std::uint32_t keyCode, std::uint32_t mods, std::uint32_t time) {
  // Registrations hold whatever the lock keys do, as the X11 grabs do.
  const std::uint32_t withoutLock = mods & ~modifiers::kCapsLock;
  const EventKind hotKind = down ? EventKind::HotKeyPressed : EventKind::HotKeyReleased;
  // A registered combination yields a hot-key event only while some handler wants that kind. For
  // example, with only a RawKeyDown handler installed, pressing a registered key delivers
  // RawKeyDown with its keyCode and full modifiers.
  const bool wantsHotKeys = std::any_of(handlers_.begin(), handlers_.end(),
                                        [&](const auto& h) { return h.second.kinds.count(hotKind) > 0; });
  if (wantsHotKeys) {
    for (const auto& [ref, r] : registrations_) {
      // The first match in ref order wins. Its result is returned even when no handler takes it,
      // so a matched hot key never falls back to a raw event.
      if (r.keyCode == keyCode && r.modifiers == withoutLock) {
        return deliver(KeyboardEvent{hotKind, r.id, std::nullopt, std::nullopt, time});
      }
    }
  }
  return deliver(KeyboardEvent{down ? EventKind::RawKeyDown : EventKind::RawKeyUp, std::nullopt, keyCode, mods, time});
}

OSStatus HotKeyTable::deliver(const KeyboardEvent& event) {
  // A snapshot: a handler may install or change handlers while it runs.
  std::vector<EventHandler> wanting;
  for (const auto& [ref, h] : handlers_) {
    if (h.kinds.count(event.kind)) wanting.push_back(h.function);
  }
  // The time is set before any handler runs, so handlers can read it through currentEventTime.
  setCurrentEventTime(event.time);
  for (const EventHandler& handler : wanting) {
    const OSStatus status = handler(event);
    // Handlers run in ascending ref order, and the first status other than kEventNotHandledErr
    // ends delivery.
    if (status != kEventNotHandledErr) return status;
  }
  return kEventNotHandledErr;
}

}  // namespace platform::hotkeys

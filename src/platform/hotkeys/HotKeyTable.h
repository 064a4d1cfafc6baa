#pragma once
// The hot-key service for tests: a table of registrations into which the test presses keys as the
// system would deliver them (hot-key events for registered combinations while a handler wants them,
// raw key events otherwise), or delivers any event it likes. Like X11, it refuses keys that have no X
// keycode and combinations that are taken.
#include <map>
#include <set>
#include <tuple>

#include "platform/hotkeys/HotKeys.h"

namespace platform::hotkeys {

class HotKeyTable : public HotKeyService {
 public:
  struct Registration {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    HotKeyID id;
  };

  OSStatus registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id, HotKeyRef* out) override;
  OSStatus unregisterHotKey(HotKeyRef ref) override;
  OSStatus installEventHandler(EventHandler handler, HandlerRef* out) override;
  OSStatus addEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) override;
  OSStatus removeEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) override;
  std::optional<Value::Array> copySymbolicHotKeys() override { return symbolic_; }

  // ---- for the test ----
  std::vector<Registration> registrations() const;
  bool isRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const;
  // Another application holds the combination: registering it fails with kEventHotKeyExistsErr.
  void takeByOtherClient(std::uint32_t keyCode, std::uint32_t modifiers);
  void releaseByOtherClient(std::uint32_t keyCode, std::uint32_t modifiers);
  void setSymbolicHotKeys(std::optional<Value::Array> list) { symbolic_ = std::move(list); }
  std::size_t handlerCount() const { return handlers_.size(); }
  std::set<EventKind> eventTypes(HandlerRef handler) const;

  // A key going down or up as the system would report it: a hot-key event when the combination is
  // registered and a handler wants hot-key events, else a raw key event when a handler wants those.
  // Answers the handler's status, kEventNotHandledErr when no handler took it.
  OSStatus press(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t time = 0);
  OSStatus release(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t time = 0);
  // Hands the event to the handlers that want its kind.
  OSStatus deliver(const KeyboardEvent& event);

 private:
  OSStatus key(bool down, std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t time);

  struct Handler {
    EventHandler function;
    std::set<EventKind> kinds;
  };
  std::map<HotKeyRef, Registration> registrations_;
  std::set<std::tuple<std::uint32_t, std::uint32_t>> takenByOthers_;
  std::map<HandlerRef, Handler> handlers_;
  std::uint64_t nextRef_ = 1;
  std::optional<Value::Array> symbolic_ = Value::Array{};
};

}  // namespace platform::hotkeys

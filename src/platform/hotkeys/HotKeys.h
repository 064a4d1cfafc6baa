#pragma once
// System-wide hot keys: a key plus modifiers that reach this process whichever application has the
// keyboard focus, and the keyboard events that report them.
//
// The interface keeps the shape of the hot-key service the shortcut code was first written against:
// a registration carries a caller-chosen identifier (signature + number) that comes back in the press
// and release events; event handlers say which event kinds they want; results are status numbers.
//
// Two services stand behind it:
//   - X11: a passive grab of the key on the root window (XGrabKey through GDK's display) for every
//     combination of the lock modifiers (Caps, Num and Scroll Lock), so the key works whatever the lock
//     state. A grab another client holds makes the whole registration fail with nothing left grabbed.
//     X auto-repeat is dropped: one press is one press event and one release event. Events arrive on
//     the GLib main loop of the main thread;
//   - a table of registrations, for tests, into which the test presses keys.
//
// Key codes are those of platform/keyboard/KeyCodes.h; modifiers are the bits below.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform::hotkeys {

using OSStatus = std::int32_t;
inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
inline constexpr OSStatus kEventInternalErr = -9868;
inline constexpr OSStatus kEventParameterNotFoundErr = -9870;
inline constexpr OSStatus kEventNotHandledErr = -9874;
// The combination is taken: registered here already, or grabbed by another client.
inline constexpr OSStatus kEventHotKeyExistsErr = -9878;
// The combination cannot be expressed here (no such key).
inline constexpr OSStatus kEventHotKeyInvalidErr = -9879;

namespace modifiers {
inline constexpr std::uint32_t kCommand = 0x100;   // Super
inline constexpr std::uint32_t kShift = 0x200;
inline constexpr std::uint32_t kCapsLock = 0x400;
inline constexpr std::uint32_t kOption = 0x800;    // Alt
inline constexpr std::uint32_t kControl = 0x1000;
}  // namespace modifiers

enum class EventKind : std::uint32_t {
  RawKeyDown = 1,
  RawKeyUp = 3,
  HotKeyPressed = 5,
  HotKeyReleased = 6,
};

struct HotKeyID {
  std::uint32_t signature = 0;
  std::uint32_t id = 0;
};

// One keyboard event. Hot-key events carry the identifier of their registration; raw key events (the
// keys pressed in this application's own windows) carry the key code and the modifiers held. A missing
// field reads as a failed parameter read.
struct KeyboardEvent {
  EventKind kind = EventKind::HotKeyPressed;
  std::optional<HotKeyID> hotKeyID;
  std::optional<std::uint32_t> keyCode;
  std::optional<std::uint32_t> modifiers;
  std::uint32_t time = 0;  // X server time of the key event; 0 when unknown
};

using HotKeyRef = std::uint64_t;      // 0: none
using HandlerRef = std::uint64_t;     // 0: none
using EventHandler = std::function<OSStatus(const KeyboardEvent&)>;

class HotKeyService {
 public:
  virtual ~HotKeyService() = default;

  // Registers the combination; on kNoErr *out names the registration.
  virtual OSStatus registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id, HotKeyRef* out) = 0;
  virtual OSStatus unregisterHotKey(HotKeyRef ref) = 0;

  // A handler starts with no event kinds; events go to the handlers that want their kind, in the order
  // they were installed, until one answers something else than kEventNotHandledErr.
  virtual OSStatus installEventHandler(EventHandler handler, HandlerRef* out) = 0;
  virtual OSStatus addEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) = 0;
  virtual OSStatus removeEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) = 0;

  // The combinations the system keeps for itself, as dictionaries with the keys
  // "kHISymbolicHotKeyEnabled", "kHISymbolicHotKeyCode" and "kHISymbolicHotKeyModifiers"; none when the
  // query failed. X11 has no list of other clients' grabs: there it is empty, and a taken combination
  // shows as kEventHotKeyExistsErr when registering.
  virtual std::optional<Value::Array> copySymbolicHotKeys() = 0;
};

std::shared_ptr<HotKeyService> makeX11HotKeyService();

// The process's service: the X11 one unless replaced. Used on the main thread only.
std::shared_ptr<HotKeyService> defaultService();
// nullptr restores the X11 service.
void setDefaultService(std::shared_ptr<HotKeyService> service);

// The X server time of the keyboard event being delivered, or of the last one delivered; windows
// brought forward in answer to a hot key pass it on so that the window manager lets them come forward.
std::uint32_t currentEventTime();
void setCurrentEventTime(std::uint32_t time);

}  // namespace platform::hotkeys

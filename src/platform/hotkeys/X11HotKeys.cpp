// Hot keys on X11: passive key grabs on the root window, made and watched through GDK's connection so
// that the events arrive on the GLib main loop with the rest of the application's X events.
// Our headers come first: Xlib defines macros (Bool, None, Status …) that clash with their names.
#include "platform/hotkeys/HotKeys.h"
#include "platform/keyboard/KeyCodes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace platform::hotkeys {
namespace {

// The X modifier bits that stand for Alt and Super on this server, and those of Num Lock and
// Scroll Lock (0 when no key is mapped to them); significant() leaves out every lock bit, so a
// press is compared with a grab whatever locks are on.
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned numLock = 0;
  unsigned scrollLock = 0;
  unsigned significant() const { return ShiftMask | ControlMask | alt | super; }
};

// Read at every use: the server's modifier map may change with the layout.
ModifierMasks modifierMasks(Display* dpy) {
  ModifierMasks m;
  // XkbKeysymToModifiers gives 0 for a keysym that no modifier carries; the Mod1/Mod4 defaults are
  // kept then.
  if (unsigned alt = XkbKeysymToModifiers(dpy, XK_Alt_L)) m.alt = alt;
  if (unsigned super = XkbKeysymToModifiers(dpy, XK_Super_L)) m.super = super;
  m.numLock = XkbKeysymToModifiers(dpy, XK_Num_Lock);
  m.scrollLock = XkbKeysymToModifiers(dpy, XK_Scroll_Lock);
  return m;
}

// kCapsLock has no branch here, so it adds nothing to a grab: a combination with and without it
// grabs the same X modifiers.
unsigned xModifiers(std::uint32_t mods, const ModifierMasks& m) {
  unsigned x = 0;
  if (mods & modifiers::kShift) x |= ShiftMask;
  if (mods & modifiers::kControl) x |= ControlMask;
  if (mods & modifiers::kOption) x |= m.alt;
  if (mods & modifiers::kCommand) x |= m.super;
  return x;
}

// The reverse mapping, for raw key events; Caps Lock is reported, Num and Scroll Lock are not.
std::uint32_t modifiersFromX(unsigned state, const ModifierMasks& m) {
  std::uint32_t mods = 0;
  if (state & ShiftMask) mods |= modifiers::kShift;
  if (state & ControlMask) mods |= modifiers::kControl;
  if (state & m.alt) mods |= modifiers::kOption;
  if (state & m.super) mods |= modifiers::kCommand;
  if (state & LockMask) mods |= modifiers::kCapsLock;
  return mods;
}

// Every combination of the lock modifiers that are not part of the hot key itself.
std::vector<unsigned> lockVariants(unsigned base, const ModifierMasks& m) {
  // Zero masks, masks already in the hot key and repeated masks are skipped, so there are at most
  // three locks and eight variants. Example: base ControlMask, Num Lock on Mod2, Scroll Lock
  // unmapped gives locks {Lock, Mod2} and the variants Control, Control|Lock, Control|Mod2,
  // Control|Lock|Mod2.
  std::vector<unsigned> locks;
  for (unsigned lock : {unsigned(LockMask), m.numLock, m.scrollLock}) {
    if (lock != 0 && (lock & base) == 0 && std::find(locks.begin(), locks.end(), lock) == locks.end()) {
      locks.push_back(lock);
    }
  }
  // The set drops variants that coincide when two locks share one mask.
  std::set<unsigned> variants;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned v = 0;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      if (subset & (1u << i)) v |= locks[i];
    }
    variants.insert(base | v);
  }
  return {variants.begin(), variants.end()};
}

// Null when there is no default display or it belongs to another GDK backend; every method that
// needs the server then fails or does nothing.
GdkDisplay* x11Display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

class X11HotKeyService : public HotKeyService {
 public:
  // Without a display nothing is ungrabbed or removed; the records are simply dropped with the
  // object.
  ~X11HotKeyService() override {
    GdkDisplay* display = x11Display();
    if (!display) return;
    for (const auto& [ref, grab] : grabs_) ungrab(display, grab);
    if (rootFilter_) gdk_window_remove_filter(gdk_get_default_root_window(), &X11HotKeyService::rootFilter, this);
    if (rawFilter_) gdk_window_remove_filter(nullptr, &X11HotKeyService::rawFilter, this);
  }

  // Maps the key to an X keycode, refuses a combination registered here already, grabs every lock
  // variant, then records the grab under a new reference.
  OSStatus registerHotKey(std::uint32_t keyCode, std::uint32_t mods, HotKeyID id, HotKeyRef* out) override {
    if (!out) return kParamErr;
    GdkDisplay* display = x11Display();
    if (!display) return kEventInternalErr;
    const auto xKeycode = keyboard::xKeycodeForKeyCode(keyCode);
    if (!xKeycode) return kEventHotKeyInvalidErr;
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    const unsigned xMods = xModifiers(mods, modifierMasks(dpy));
    // Compared in X terms, so registrations differing only in kCapsLock collide.
    for (const auto& [ref, grab] : grabs_) {
      if (grab.keycode == *xKeycode && grab.modifiers == xMods) return kEventHotKeyExistsErr;
    }

    Grab grab{*xKeycode, xMods, id, false};
    // The trap collects the errors of all the grabs; popping it waits for the server's answers, so
    // a BadAccess from any variant is seen here.
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : lockVariants(xMods, modifierMasks(dpy))) {
      XGrabKey(dpy, static_cast<int>(grab.keycode), variant, root(), False, GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      // Another client holds one of the variants: give back those that were granted.
      ungrab(display, grab);
      return error == BadAccess ? kEventHotKeyExistsErr : kEventInternalErr;
    }
    // Done on the first successful registration only; the root filter then stays until the service
    // is destroyed, even with no grabs left.
    if (!rootFilter_) {
      // One press, one event: with detectable auto-repeat a held key repeats only its press.
      XkbSetDetectableAutoRepeat(dpy, True, nullptr);
      gdk_window_add_filter(gdk_get_default_root_window(), &X11HotKeyService::rootFilter, this);
      rootFilter_ = true;
    }
    // One counter serves grabs and handlers, so references never collide and 0 is never handed
    // out.
    const HotKeyRef ref = nextRef_++;
    grabs_[ref] = grab;
    *out = ref;
    return kNoErr;
  }

  // An unknown reference gives kParamErr; without a display the record goes without an X ungrab.
  OSStatus unregisterHotKey(HotKeyRef ref) override {
    auto it = grabs_.find(ref);
    if (it == grabs_.end()) return kParamErr;
    if (GdkDisplay* display = x11Display()) ungrab(display, it->second);
    grabs_.erase(it);
    return kNoErr;
  }

  // The handler receives nothing until addEventTypes gives it kinds.
  OSStatus installEventHandler(EventHandler handler, HandlerRef* out) override {
    if (!out || !handler) return kParamErr;
    if (!x11Display()) return kEventInternalErr;
    const HandlerRef ref = nextRef_++;
    handlers_[ref] = Handler{std::move(handler), {}};
    *out = ref;
    return kNoErr;
  }

  OSStatus addEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) override {
    auto it = handlers_.find(handler);
    if (it == handlers_.end()) return kParamErr;
    // Kinds already present are ignored; the raw filter follows the new wishes.
    it->second.kinds.insert(kinds.begin(), kinds.end());
    updateRawFilter();
    return kNoErr;
  }

  OSStatus removeEventTypes(HandlerRef handler, const std::vector<EventKind>& kinds) override {
    auto it = handlers_.find(handler);
    if (it == handlers_.end()) return kParamErr;
    for (EventKind k : kinds) it->second.kinds.erase(k);
    updateRawFilter();
    return kNoErr;
  }

  // Never the failed-query case: X11 cannot list other clients' grabs.
  std::optional<Value::Array> copySymbolicHotKeys() override { return Value::Array{}; }

 private:
  struct Grab {
    unsigned keycode = 0;
    unsigned modifiers = 0;
    HotKeyID id;
    // Set by a matching press and cleared by the release of the same keycode.
    bool down = false;  // pressed and not yet released: further presses are auto-repeat
  };
  struct Handler {
    EventHandler function;
    std::set<EventKind> kinds;
  };

  static Window root() { return gdk_x11_get_default_root_xwindow(); }

  // The variants are computed from the modifier map as it is now.
  void ungrab(GdkDisplay* display, const Grab& grab) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : lockVariants(grab.modifiers, modifierMasks(dpy))) {
      XUngrabKey(dpy, static_cast<int>(grab.keycode), variant, root());
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  bool wants(EventKind kind) const {
    return std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h.second.kinds.count(kind); });
  }

  // The wanting functions are copied first, so a handler may install or change handlers while the
  // event is delivered; the map's ascending references give installation order.
  OSStatus deliver(const KeyboardEvent& event) {
    std::vector<EventHandler> wanting;
    for (const auto& [ref, h] : handlers_) {
      if (h.kinds.count(event.kind)) wanting.push_back(h.function);
    }
    setCurrentEventTime(event.time);
    for (const EventHandler& handler : wanting) {
      const OSStatus status = handler(event);
      if (status != kEventNotHandledErr) return status;
    }
    return kEventNotHandledErr;
  }

  // ---- hot keys: the grabbed keys, reported on the root window ----

  static GdkFilterReturn rootFilter(GdkXEvent* native, GdkEvent*, gpointer data) {
    // data is the service that added the filter.
    return static_cast<X11HotKeyService*>(data)->onRootEvent(*static_cast<XEvent*>(native));
  }

  GdkFilterReturn onRootEvent(XEvent& xevent) {
    if (xevent.type != KeyPress && xevent.type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = xevent.xkey;
    if (xevent.type == KeyPress) {
      // Lock bits are masked away, as grab.modifiers holds none: Control with Num Lock on gives
      // ControlMask|Mod2Mask, which becomes ControlMask.
      const unsigned state = key.state & modifierMasks(key.display).significant();
      for (auto& [ref, grab] : grabs_) {
        if (grab.keycode != key.keycode || grab.modifiers != state) continue;
        // A press while the grab is down is a repeat and is swallowed.
        if (grab.down) return GDK_FILTER_REMOVE;  // auto-repeat
        grab.down = true;
        // The iterator is not touched after delivery either: the method returns at once.
        const HotKeyID id = grab.id;  // the handler may unregister the grab
        deliver(KeyboardEvent{EventKind::HotKeyPressed, id, std::nullopt, std::nullopt,
                              static_cast<std::uint32_t>(key.time)});
        return GDK_FILTER_REMOVE;
      }
      return GDK_FILTER_CONTINUE;
    }
    // The release of the key ends the press whatever modifiers are still held; without detectable
    // auto-repeat a repeat shows as a release followed by a press with the same time, which is skipped.
    if (isRepeatRelease(key)) return GDK_FILTER_REMOVE;
    // Matched by keycode alone, so a release after the modifiers were let go still ends the press.
    for (auto& [ref, grab] : grabs_) {
      if (grab.keycode != key.keycode || !grab.down) continue;
      grab.down = false;
      const HotKeyID id = grab.id;
      deliver(KeyboardEvent{EventKind::HotKeyReleased, id, std::nullopt, std::nullopt,
                            static_cast<std::uint32_t>(key.time)});
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  static bool isRepeatRelease(const XKeyEvent& release) {
    // XPeekEvent blocks on an empty queue; QueuedAlready looks only at events read already,
    // without a round trip.
    if (XEventsQueued(release.display, QueuedAlready) == 0) return false;
    XEvent next;
    XPeekEvent(release.display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
  }

  // ---- raw keys: what is typed into this application's own windows, while a handler wants it ----

  void updateRawFilter() {
    // The filter is wanted while any handler wants either raw kind.
    const bool want = wants(EventKind::RawKeyDown) || wants(EventKind::RawKeyUp);
    if (want == rawFilter_) return;
    if (want) {
      GdkDisplay* display = x11Display();
      if (!display) return;
      int event = 0, error = 0;
      // The opcode tells XInput2 key events apart from other generic events; -1 matches no
      // extension.
      if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &xiOpcode_, &event, &error)) {
        xiOpcode_ = -1;
      }
      // A null window makes GDK pass this filter the events of every window.
      gdk_window_add_filter(nullptr, &X11HotKeyService::rawFilter, this);
    } else {
      gdk_window_remove_filter(nullptr, &X11HotKeyService::rawFilter, this);
      // Keys held as taken are forgotten, so a later press is not taken for a repeat.
      rawKeysDown_.clear();
    }
    rawFilter_ = want;
  }

  static GdkFilterReturn rawFilter(GdkXEvent* native, GdkEvent*, gpointer data) {
    return static_cast<X11HotKeyService*>(data)->onRawEvent(*static_cast<XEvent*>(native));
  }

  // Core and XInput2 key events both become raw events: keycode, modifiers and time are read from
  // whichever arrived.
  GdkFilterReturn onRawEvent(XEvent& xevent) {
    bool down = false;
    unsigned keycode = 0, state = 0;
    Time time = 0;
    Display* dpy = nullptr;
    if (xevent.type == KeyPress || xevent.type == KeyRelease) {
      // Events on the root window belong to the grabs and are left to the root filter.
      if (xevent.xkey.window == root()) return GDK_FILTER_CONTINUE;  // the hot keys' own events
      down = xevent.type == KeyPress;
      keycode = xevent.xkey.keycode;
      state = xevent.xkey.state;
      time = xevent.xkey.time;
      dpy = xevent.xkey.display;
    } else if (xevent.type == GenericEvent && xevent.xcookie.extension == xiOpcode_ && xevent.xcookie.data &&
               (xevent.xcookie.evtype == XI_KeyPress || xevent.xcookie.evtype == XI_KeyRelease)) {
      const auto* device = static_cast<const XIDeviceEvent*>(xevent.xcookie.data);
      if (device->event == root()) return GDK_FILTER_CONTINUE;
      down = xevent.xcookie.evtype == XI_KeyPress;
      keycode = static_cast<unsigned>(device->detail);
      state = static_cast<unsigned>(device->mods.effective);
      time = device->time;
      dpy = xevent.xcookie.display;
    } else {
      return GDK_FILTER_CONTINUE;
    }
    const auto keyCode = keyboard::keyCodeForXKeycode(keycode);
    if (!keyCode) return GDK_FILTER_CONTINUE;
    // Only keys whose press a handler took stay in rawKeysDown_, so only their repeats are
    // swallowed here.
    if (down && !rawKeysDown_.insert(keycode).second) return GDK_FILTER_REMOVE;  // auto-repeat of a taken key
    if (!down) rawKeysDown_.erase(keycode);
    const KeyboardEvent event{down ? EventKind::RawKeyDown : EventKind::RawKeyUp, std::nullopt,
                              static_cast<std::uint32_t>(*keyCode), modifiersFromX(state, modifierMasks(dpy)),
                              static_cast<std::uint32_t>(time)};
    // Only kNoErr takes the key; any other status lets the window have it.
    if (deliver(event) == kNoErr) return GDK_FILTER_REMOVE;  // taken: it does not reach the window
    // An untaken press leaves the set, so its repeats are delivered again.
    if (down) rawKeysDown_.erase(keycode);
    return GDK_FILTER_CONTINUE;
  }

  // Ordered by reference, so searches meet grabs in registration order.
  std::map<HotKeyRef, Grab> grabs_;
  std::map<HandlerRef, Handler> handlers_;
  std::uint64_t nextRef_ = 1;
  bool rootFilter_ = false;
  bool rawFilter_ = false;
  int xiOpcode_ = -1;
  // X keycodes whose press a handler took and whose release has not come.
  std::set<unsigned> rawKeysDown_;
};

}  // namespace

// Each service makes its own grabs and filters.
std::shared_ptr<HotKeyService> makeX11HotKeyService() { return std::make_shared<X11HotKeyService>(); }

}  // namespace platform::hotkeys

// Key text from the X server's keymap through GDK. GDK keeps its keymap in step with the server (it
// reloads it when the layout changes), so each call reads the layout in force once that news arrived.
#include <X11/XKBlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include "platform/keyboard/KeyCodes.h"
#include "platform/keyboard/KeyboardLayout.h"

namespace platform::keyboard {
namespace {

// The spacing accents that dead keys print; GDK gives no character for a dead keysym.
gunichar deadKeyCharacter(guint keyval) {
  switch (keyval) {
    case GDK_KEY_dead_grave: return 0x60;
    case GDK_KEY_dead_acute: return 0xB4;
    case GDK_KEY_dead_circumflex: return 0x5E;
    case GDK_KEY_dead_tilde: return 0x7E;
    case GDK_KEY_dead_macron: return 0xAF;
    case GDK_KEY_dead_breve: return 0x2D8;
    case GDK_KEY_dead_abovedot: return 0x2D9;
    case GDK_KEY_dead_diaeresis: return 0xA8;
    case GDK_KEY_dead_abovering: return 0xB0;
    case GDK_KEY_dead_doubleacute: return 0x2DD;
    case GDK_KEY_dead_caron: return 0x2C7;
    case GDK_KEY_dead_cedilla: return 0xB8;
    case GDK_KEY_dead_ogonek: return 0x2DB;
    default: return 0;
  }
}

// A group is ASCII-capable when the A key gives a Latin letter there.
bool groupIsAsciiCapable(GdkKeymap* keymap, int group) {
  constexpr unsigned kKeyA = 30 + 8;
  guint keyval = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, kKeyA, GdkModifierType(0), group, &keyval, nullptr, nullptr,
                                           nullptr)) {
    return false;
  }
  const gunichar c = gdk_keyval_to_unicode(keyval);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int asciiCapableGroup(GdkDisplay* display, GdkKeymap* keymap) {
  XkbStateRec state{};
  int current = 0;
  if (XkbGetState(gdk_x11_display_get_xdisplay(display), XkbUseCoreKbd, &state) == Success) current = state.group;
  if (groupIsAsciiCapable(keymap, current)) return current;
  for (int group = 0; group < XkbNumKbdGroups; ++group) {
    if (groupIsAsciiCapable(keymap, group)) return group;
  }
  return current;
}

class X11KeyboardLayout : public KeyboardLayout {
 public:
  std::optional<std::string> keyText(std::int64_t keyCode) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    const auto xKeycode = xKeycodeForKeyCode(keyCode);
    if (!xKeycode) return std::nullopt;
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    const int group = asciiCapableGroup(display, keymap);

    guint keyval = 0;
    if (!gdk_keymap_translate_keyboard_state(keymap, *xKeycode, GdkModifierType(0), group, &keyval, nullptr,
                                             nullptr, nullptr)) {
      return std::string();  // a key the layout leaves empty
    }
    gunichar c = gdk_keyval_to_unicode(keyval);
    if (c == 0) c = deadKeyCharacter(keyval);
    if (c == 0 && isKeypadKey(keyCode)) {
      // Keypad keys print their digit or operator whatever the Num Lock state is.
      GdkModifierType numLock = GDK_MOD2_MASK;
      const guint numLockMask = XkbKeysymToModifiers(gdk_x11_display_get_xdisplay(display), XK_Num_Lock);
      if (numLockMask != 0) numLock = GdkModifierType(numLockMask);
      if (gdk_keymap_translate_keyboard_state(keymap, *xKeycode, numLock, group, &keyval, nullptr, nullptr,
                                              nullptr)) {
        c = gdk_keyval_to_unicode(keyval);
      }
    }
    // Keys that print nothing, and control characters (return, tab, escape …), have no text.
    if (c < 0x20 || c == 0x7F) return std::string();
    char utf8[8] = {};
    const int length = g_unichar_to_utf8(c, utf8);
    return std::string(utf8, static_cast<std::size_t>(length));
  }
};

}  // namespace

std::shared_ptr<KeyboardLayout> makeX11Layout() { return std::make_shared<X11KeyboardLayout>(); }

}  // namespace platform::keyboard

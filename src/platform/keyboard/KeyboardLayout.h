#pragma once
// What a key prints under the user's keyboard layout: the text a key gives with no modifier held,
// asked afresh at every call so that a layout switch shows at once.
//
// Two layouts stand behind one interface:
//   - the X server's current XKB layout, read through GDK's keymap (the first ASCII-capable group when
//     the active group has no Latin letters, so shortcuts keep printing as Latin letters under a
//     Cyrillic or Greek layout);
//   - fixed US and German tables, for tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::keyboard {

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // The key's text in UTF-8: empty for a key that prints nothing (a modifier key, a key the layout
  // leaves empty), none when there is no such key here or no layout to ask.
  virtual std::optional<std::string> keyText(std::int64_t keyCode) = 0;
};

enum class FixedLayout { US, German };
std::shared_ptr<KeyboardLayout> makeFixedLayout(FixedLayout layout);
// The layout of GDK's default display; answers none for every key when that display is not X11.
std::shared_ptr<KeyboardLayout> makeX11Layout();

// The process's layout: the X11 one unless replaced (tests and tools).
std::shared_ptr<KeyboardLayout> currentLayout();
// nullptr restores the X11 layout.
void setCurrentLayout(std::shared_ptr<KeyboardLayout> layout);

}  // namespace platform::keyboard

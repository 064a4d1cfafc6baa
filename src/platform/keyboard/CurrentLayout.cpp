/*
 * Keeps the process-wide keyboard layout behind a mutex, creating the X11 layout on the first
 * read.
 */
#include <mutex>

#include "platform/keyboard/KeyboardLayout.h"

namespace platform::keyboard {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<KeyboardLayout> layout;
};

Slot& slot() {
  // Never freed, so the slot stays usable while statics are torn down at exit.
  static auto* s = new Slot;
  return *s;
}

}  // namespace

std::shared_ptr<KeyboardLayout> currentLayout() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.layout) s.layout = makeX11Layout();
  return s.layout;
}

void setCurrentLayout(std::shared_ptr<KeyboardLayout> layout) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.layout = std::move(layout);
}

}  // namespace platform::keyboard

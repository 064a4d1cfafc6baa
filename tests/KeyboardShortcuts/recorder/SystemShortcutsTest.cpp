// Which shortcuts count as the system's: its list, another application's hold, never F12 alone.
#include <gtest/gtest.h>

#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "KeyboardShortcuts/SystemShortcuts.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/hotkeys/HotKeyTable.h"
#include "support/TempXdg.h"

namespace {

namespace ks = KeyboardShortcuts;
namespace hk = platform::hotkeys;
using Flags = ks::ModifierFlags;

// Flags arrive as a raw mask, so callers combine them with | and pass 0 for a bare key, as with
// f12.
ks::Shortcut shortcut(ks::Key key, std::uint64_t flags) { return ks::Shortcut::make(key, ks::ModifierFlags(flags)); }

// One entry of the system's symbolic hot key list. It carries the shortcut's carbon key code and
// modifiers rather than Key and flags, so the system list is matched on those two numbers.
platform::Value symbolic(const ks::Shortcut& s, bool enabled) {
  return platform::Value::Dict{{"kHISymbolicHotKeyEnabled", enabled},
                               {"kHISymbolicHotKeyCode", s.carbonKeyCode},
                               {"kHISymbolicHotKeyModifiers", s.carbonModifiers}};
}

TEST(SystemShortcutsTest, TheSystemsListAndOtherApplicationsGrabsCountButNotOursOrF12Alone) {
  testsupport::TempXdg xdg;
  // The main queue and the default hot key service are set before anything is stored or queried,
  // so every call below reaches this table.
  platform::dispatch::bindMainQueueToManualLoop();
  auto table = std::make_shared<hk::HotKeyTable>();
  hk::setDefaultService(table);
  const ks::Shortcut listed = shortcut(ks::Key::space, Flags::command);
  const ks::Shortcut disabled = shortcut(ks::Key::tab, Flags::command);
  const ks::Shortcut f12 = shortcut(ks::Key::f12, 0);
  const ks::Shortcut held = shortcut(ks::Key::t, Flags::control | Flags::option);
  const ks::Shortcut ours = shortcut(ks::Key::k, Flags::control | Flags::option);
  const ks::Shortcut free = shortcut(ks::Key::j, Flags::control | Flags::option);
  // f12 is listed as enabled here and is also grabbed by another client below, yet it is expected
  // not to count: F12 with no modifiers is excluded whatever the source.
  table->setSymbolicHotKeys(
      platform::Value::Array{symbolic(listed, true), symbolic(disabled, false), symbolic(f12, true)});
  // Grabs the shortcut in the table under another client, using its carbon numbers.
  auto takeByOther = [&](const ks::Shortcut& s) {
    table->takeByOtherClient(static_cast<std::uint32_t>(s.carbonKeyCode),
                             static_cast<std::uint32_t>(s.carbonModifiers));
  };
  takeByOther(held);
  takeByOther(f12);
  // Storing ours registers it for this process, and isTakenBySystem must not report the program's
  // own hold.
  ASSERT_TRUE(ks::storeShortcut(ours, ks::Name("openWindow")));

  EXPECT_TRUE(ks::isTakenBySystem(listed));
  EXPECT_FALSE(ks::isTakenBySystem(disabled));
  EXPECT_FALSE(ks::isTakenBySystem(f12));
  EXPECT_TRUE(ks::isTakenBySystem(held));
  EXPECT_FALSE(ks::isTakenBySystem(ours));
  EXPECT_FALSE(ks::isTakenBySystem(free));
  // Any registration left behind by a query would push the count above one.
  ASSERT_EQ(table->registrations().size(), 1u) << "the trial registrations are all given back";
  EXPECT_EQ(table->registrations()[0].keyCode, ours.carbonKeyCode);
}

}  // namespace

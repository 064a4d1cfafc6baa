#pragma once
// The shortcut package on the table of hot keys (no X server): a fresh user-defaults folder, the main
// queue on a loop the test drains, and every change notification recorded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KeyboardShortcuts/CarbonKeyboardShortcuts.h"
#include "KeyboardShortcuts/KeyboardShortcuts.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/hotkeys/HotKeyTable.h"
#include "platform/notifications/NotificationCenter.h"
#include "support/TempXdg.h"

namespace shortcutstest {

namespace ks = KeyboardShortcuts;
namespace hk = platform::hotkeys;

inline ks::Shortcut shortcut(ks::Key key, std::uint64_t flags) { return ks::Shortcut::make(key, ks::ModifierFlags(flags)); }
inline const ks::Shortcut kCmdK = shortcut(ks::Key::k, ks::ModifierFlags::command);
inline const ks::Shortcut kCtrlAltK = shortcut(ks::Key::k, ks::ModifierFlags::control | ks::ModifierFlags::option);
inline const ks::Shortcut kShiftF5 = shortcut(ks::Key::f5, ks::ModifierFlags::shift);

class ShortcutsTest : public testing::Test {
 protected:
  void SetUp() override {
    hk::setDefaultService(hotKeys);
    platform::dispatch::bindMainQueueToManualLoop();
    token = platform::notifications::NotificationCenter::defaultCenter().addObserver(
        ks::kShortcutByNameDidChange, nullptr, [this](const platform::notifications::Notification& n) {
          auto name = ks::nameFromNotification(n);
          posted.push_back(name ? name->rawValue : "<no name>");
        });
  }
  void TearDown() override { platform::notifications::NotificationCenter::defaultCenter().removeObserver(token); }

  // What the user defaults hold under the name's key.
  std::optional<platform::Value> entry(const ks::Name& name) const {
    return platform::defaults::PreferencesStore::standard()->get(ks::storageKey(name));
  }
  void setEntry(const ks::Name& name, platform::Value value) {
    ASSERT_TRUE(platform::defaults::PreferencesStore::standard()->set(ks::storageKey(name), std::move(value)).ok());
  }

  // A press and release of the shortcut's keys, as the system would report them.
  void press(const ks::Shortcut& s) {
    hotKeys->press(static_cast<std::uint32_t>(s.carbonKeyCode), static_cast<std::uint32_t>(s.carbonModifiers));
    hotKeys->release(static_cast<std::uint32_t>(s.carbonKeyCode), static_cast<std::uint32_t>(s.carbonModifiers));
  }
  bool isSystemHotKey(const ks::Shortcut& s) const {
    return hotKeys->isRegistered(static_cast<std::uint32_t>(s.carbonKeyCode),
                                 static_cast<std::uint32_t>(s.carbonModifiers));
  }

  testsupport::TempXdg xdg;
  std::shared_ptr<hk::HotKeyTable> hotKeys = std::make_shared<hk::HotKeyTable>();
  std::vector<std::string> posted;
  platform::notifications::ObserverToken token;
};

}  // namespace shortcutstest

// Stored shortcuts in the user defaults, their change notifications and their system hot keys.
#include <limits>

#include "KeyboardShortcuts/Registry.h"
#include "ShortcutsTestSupport.h"

namespace shortcutstest {
namespace {

using platform::Value;

// Each case writes a raw value under the name and checks three things: both readers agree, only a
// readable and valid shortcut registers, and a press gets through with that entry in place.
TEST_F(ShortcutsTest, EveryStoredEntryReadsAsAShortcutOrNoneAndNeverBreaksRegistration) {
  const ks::Name name("entry");
  // A key-down handler for the name makes each press below look the entry up.
  ks::onKeyDown(name, [] {});
  struct Case {
    const char* what;
    Value value;
    std::optional<ks::Shortcut> expected;
    bool registrable;
  };
  // Only JSON text with both fields readable as 64-bit integers parses. A boolean, number, other
  // text, dictionary, data, or a value over 64 bits reads as none. A negative code, a value over
  // 32 bits, or a code with no key (3000) still reads as a shortcut but cannot be registered.
  const std::vector<Case> cases = {
      {"valid", Value(R"({"carbonKeyCode":40,"carbonModifiers":256})"), kCmdK, true},
      {"cleared default", Value(false), std::nullopt, false},
      {"true", Value(true), std::nullopt, false},
      {"a number", Value(5), std::nullopt, false},
      {"garbage text", Value("xyz"), std::nullopt, false},
      {"truncated JSON", Value(R"({"carbonKeyCode":40,)"), std::nullopt, false},
      {"a dictionary", Value::dictionary({{"carbonKeyCode", 40}, {"carbonModifiers", 256}}), std::nullopt, false},
      {"data", Value(Value::Data{'{', '}'}), std::nullopt, false},
      {"key code beyond 64 bits", Value(R"({"carbonKeyCode":18446744073709551616,"carbonModifiers":0})"),
       std::nullopt, false},
      {"negative key code", Value(R"({"carbonKeyCode":-1,"carbonModifiers":256})"), ks::Shortcut{-1, 256}, false},
      {"key code beyond 32 bits", Value(R"({"carbonKeyCode":4294967336,"carbonModifiers":256})"),
       ks::Shortcut{4294967336, 256}, false},
      {"modifiers beyond 32 bits", Value(R"({"carbonKeyCode":40,"carbonModifiers":4294967552})"),
       ks::Shortcut{40, 4294967552}, false},
      {"no such key", Value(R"({"carbonKeyCode":3000,"carbonModifiers":256})"), ks::Shortcut{3000, 256}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setEntry(name, c.value);
    const auto read = ks::getShortcut(name);
    EXPECT_EQ(read, c.expected);
    EXPECT_EQ(ks::Shortcut::storedFor(name), c.expected);
    if (read) {
      // registerIfNeeded reports success only for the valid case. Unregistering afterwards leaves
      // the next case with nothing held.
      EXPECT_EQ(ks::registerIfNeeded(*read), c.registrable);
      EXPECT_EQ(ks::registeredShortcuts().count(*read), c.registrable ? 1u : 0u);
      ks::unregisterShortcut(*read);
    }
    press(kCmdK);  // dispatch reads the entry too
  }
  // After all cases, no hot key remains with the table.
  EXPECT_TRUE(hotKeys->registrations().empty());
}

TEST_F(ShortcutsTest, ADefaultIsStoredOnceAndAClearedDefaultStaysCleared) {
  // Making a name with a default writes the default's JSON at once, registers it and posts one
  // change.
  const ks::Name first("withDefault", kCmdK);
  EXPECT_EQ(entry(first), Value(R"({"carbonKeyCode":40,"carbonModifiers":256})"));
  EXPECT_EQ(hotKeys->registrations().size(), 1u);
  EXPECT_EQ(posted, std::vector<std::string>{"withDefault"});

  // A second name with the same raw value and default finds the entry present, so nothing is
  // written, posted or registered again.
  const ks::Name again("withDefault", kCmdK);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(hotKeys->registrations().size(), 1u);

  // Clearing a name that has a default stores false instead of removing the entry. Reading then
  // gives none, and the hot key is dropped.
  ks::setShortcut(std::nullopt, again);
  EXPECT_EQ(entry(again), Value(false));
  EXPECT_EQ(ks::getShortcut(again), std::nullopt);
  EXPECT_FALSE(isSystemHotKey(kCmdK));
  EXPECT_EQ(posted.size(), 2u);

  // The next launch makes the name again: the stored false keeps the default away.
  ASSERT_TRUE(platform::defaults::PreferencesStore::standard()->synchronize().ok());
  const ks::Name nextLaunch("withDefault", kCmdK);
  EXPECT_EQ(entry(nextLaunch), Value(false));
  ks::setShortcut(std::nullopt, nextLaunch);  // nothing readable to clear
  EXPECT_EQ(posted.size(), 2u);

  // reset brings back the default: it is read, registered and posted as a third change.
  ks::reset({nextLaunch});
  EXPECT_EQ(ks::getShortcut(nextLaunch), kCmdK);
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  EXPECT_EQ(posted.size(), 3u);
}

TEST_F(ShortcutsTest, ClearingANameWithoutDefaultRemovesItsEntryOnce) {
  const ks::Name name("plain");
  // A fresh name string reads nothing, which shows the constructor above wrote no entry.
  EXPECT_FALSE(entry(ks::Name::fromRawValue("plain")));  // making names touches nothing
  ks::setShortcut(kShiftF5, name);
  ASSERT_EQ(posted.size(), 1u);

  // Without a default, clearing removes the entry. Clearing again and resetting find nothing and
  // post nothing, which leaves two changes.
  ks::setShortcut(std::nullopt, name);
  EXPECT_FALSE(entry(name));
  EXPECT_FALSE(isSystemHotKey(kShiftF5));
  ks::setShortcut(std::nullopt, name);
  ks::reset({name});
  EXPECT_EQ(posted.size(), 2u);

  // An unreadable entry is not a shortcut, so clearing leaves the text in place and posts nothing.
  // Storing a shortcut overwrites it.
  setEntry(name, Value("xyz"));
  ks::setShortcut(std::nullopt, name);
  EXPECT_EQ(entry(name), Value("xyz"));
  EXPECT_EQ(posted.size(), 2u);
  ks::setShortcut(kShiftF5, name);
  EXPECT_EQ(ks::getShortcut(name), kShiftF5);
  EXPECT_EQ(posted.size(), 3u);
}

TEST_F(ShortcutsTest, StoringTheSameShortcutAgainRegistersItAnewAndAnnouncesIt) {
  const ks::Name name("same");
  ks::storeShortcut(kCmdK, name);
  // The registration id tells a fresh registration apart from the old one.
  const auto firstId = hotKeys->registrations().at(0).id.id;
  // Storing an equal shortcut still replaces the registration (one entry, new id) and posts a
  // second change.
  ks::storeShortcut(kCmdK, name);
  ASSERT_EQ(hotKeys->registrations().size(), 1u);
  EXPECT_NE(hotKeys->registrations().at(0).id.id, firstId);
  EXPECT_EQ(posted.size(), 2u);

  // The whole name travels with the notification.
  std::optional<ks::Name> announced;
  // The observer is added before the name is made because the constructor with a default posts at
  // once.
  auto observer = platform::notifications::NotificationCenter::defaultCenter().addObserver(
      ks::kShortcutByNameDidChange, nullptr, [&](const auto& n) { announced = ks::nameFromNotification(n); });
  const ks::Name withDefault("announced", kShiftF5);
  platform::notifications::NotificationCenter::defaultCenter().removeObserver(observer);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->rawValue, "announced");
  EXPECT_EQ(announced->defaultShortcut, kShiftF5);
}

TEST_F(ShortcutsTest, ClearingOneNameLeavesTheHotKeyOfAnotherNameWithTheSameShortcut) {
  // Both names store kCmdK, and the registered set holds it once.
  const ks::Name a("a"), b("b");
  int ranA = 0, ranB = 0;
  ks::onKeyDown(a, [&] { ++ranA; });
  ks::onKeyDown(b, [&] { ++ranB; });
  ks::storeShortcut(kCmdK, a);
  ks::storeShortcut(kCmdK, b);

  // Clearing a keeps the system hot key because b still holds kCmdK, and a press runs only b's
  // handler.
  ks::setShortcut(std::nullopt, a);
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  EXPECT_EQ(ks::registeredShortcuts().count(kCmdK), 1u);
  press(kCmdK);
  EXPECT_EQ(ranA, 0);
  EXPECT_EQ(ranB, 1);

  // Recording another shortcut for b while a holds kCmdK again keeps it too.
  ks::storeShortcut(kCmdK, a);
  // b moves to kShiftF5 while a holds kCmdK again. The hot key survives b's change and goes only
  // when a clears too.
  ks::storeShortcut(kShiftF5, b);
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  ks::setShortcut(std::nullopt, a);
  EXPECT_FALSE(isSystemHotKey(kCmdK));
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kShiftF5});
}

TEST_F(ShortcutsTest, DisableAndEnableWithdrawAndRestoreTheHotKey) {
  const ks::Name name("toggle");
  int ran = 0;
  ks::onKeyDown(name, [&] { ++ran; });
  // enable with nothing stored registers nothing.
  ks::enable(name);  // nothing stored: nothing to do
  EXPECT_TRUE(hotKeys->registrations().empty());
  ks::storeShortcut(kCmdK, name);

  // disable withdraws the hot key but keeps the stored shortcut, so enable can register it again.
  ks::disable(name);
  press(kCmdK);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ks::getShortcut(name), kCmdK);
  ks::enable(name);
  press(kCmdK);
  EXPECT_EQ(ran, 1);
}

TEST_F(ShortcutsTest, ARefusedHotKeyIsNotCountedAsRegisteredAndIsTriedAgainLater) {
  const ks::Name name("taken");
  int ran = 0;
  ks::onKeyDown(name, [&] { ++ran; });
  // The table refuses the pair kCmdK uses (40, 0x100) while another client holds it.
  hotKeys->takeByOtherClient(40, 0x100);

  // The refusal makes storeShortcut return false. The shortcut is still stored and announced, but
  // it is left out of the registered set.
  EXPECT_FALSE(ks::storeShortcut(kCmdK, name));
  EXPECT_EQ(ks::getShortcut(name), kCmdK);
  EXPECT_TRUE(ks::registeredShortcuts().empty());
  EXPECT_EQ(posted.size(), 1u);

  hotKeys->releaseByOtherClient(40, 0x100);
  // Once the pair is freed, enable tries again and succeeds.
  ks::enable(name);
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kCmdK});
  press(kCmdK);
  EXPECT_EQ(ran, 1);
}

// A shortcut another application holds counts as taken from the refusal until a registration succeeds:
// whether refused when first wanted or when re-registered after the menu closed, it is tried again each
// time the application becomes active, and each change is posted once.
TEST_F(ShortcutsTest, AShortcutAnotherApplicationHoldsIsTakenUntilTheApplicationBecomesActiveWithTheKeysFree) {
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  int availabilityChanges = 0;
  // This counts availability changes; the expected total at the end traces each transition.
  const auto watch = center.addObserver(ks::kShortcutAvailabilityDidChange, nullptr,
                                        [&](const platform::notifications::Notification&) { ++availabilityChanges; });
  auto becomeActive = [&] { center.post(ks::kApplicationDidBecomeActiveNotification); };
  const ks::Name name("taken");
  // The entry is written directly, so no registration is tried until the handler below makes the
  // name wanted.
  setEntry(name, Value(kCmdK.json()));
  hotKeys->takeByOtherClient(40, 0x100);
  int ran = 0;
  // Adding the handler tries the registration. The refusal marks kCmdK taken and posts the first
  // change.
  ks::onKeyDown(name, [&] { ++ran; });
  EXPECT_TRUE(ks::isTakenByAnotherApplication(kCmdK));
  EXPECT_EQ(availabilityChanges, 1);

  becomeActive();  // still held: nothing changes
  EXPECT_TRUE(ks::isTakenByAnotherApplication(kCmdK));
  EXPECT_TRUE(ks::registeredShortcuts().empty());
  EXPECT_EQ(availabilityChanges, 1);

  hotKeys->releaseByOtherClient(40, 0x100);
  // Activation with the keys free registers kCmdK, clears the taken mark and posts the second
  // change.
  becomeActive();
  EXPECT_FALSE(ks::isTakenByAnotherApplication(kCmdK));
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kCmdK});
  EXPECT_EQ(availabilityChanges, 2);
  press(kCmdK);
  EXPECT_EQ(ran, 1);

  // Taken while a menu had the hot keys withdrawn: refused when they come back.
  ks::setMenuOpen(true);
  // While the menu has the hot keys withdrawn, another client takes the pair. Closing the menu
  // re-registers into a refusal, so kCmdK is taken again and the third change is posted.
  hotKeys->takeByOtherClient(40, 0x100);
  ks::setMenuOpen(false);
  EXPECT_TRUE(ks::isTakenByAnotherApplication(kCmdK));
  EXPECT_EQ(availabilityChanges, 3);
  // Activation with the keys free again registers the shortcut, so the press reaches the handler.
  hotKeys->releaseByOtherClient(40, 0x100);
  becomeActive();
  press(kCmdK);
  EXPECT_EQ(ran, 2);

  // Only keys another application holds are taken: a key the system cannot grab at all is not, and a
  // taken shortcut the name no longer holds is no longer wanted.
  const ks::Shortcut noSuchKey{3000, 0x100};
  // The nonexistent key is refused without being marked taken.
  EXPECT_FALSE(ks::registerIfNeeded(noSuchKey));
  EXPECT_FALSE(ks::isTakenByAnotherApplication(noSuchKey));
  // The pair held here is the one cmdL uses, as its refusal shows.
  hotKeys->takeByOtherClient(37, 0x100);
  const ks::Shortcut cmdL = shortcut(ks::Key::l, ks::ModifierFlags::command);
  EXPECT_FALSE(ks::storeShortcut(cmdL, name));
  EXPECT_TRUE(ks::isTakenByAnotherApplication(cmdL));
  // Clearing the name drops cmdL from the wanted shortcuts, so it is no longer taken. The six
  // changes are: taken, freed, taken after the menu, freed on activation, cmdL taken, cmdL
  // dropped.
  ks::setShortcut(std::nullopt, name);
  EXPECT_FALSE(ks::isTakenByAnotherApplication(cmdL));
  EXPECT_EQ(availabilityChanges, 6);
  center.removeObserver(watch);
}

}  // namespace
}  // namespace shortcutstest

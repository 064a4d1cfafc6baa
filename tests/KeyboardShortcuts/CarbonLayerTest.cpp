// The hot-key layer: identifiers, the event handler's answers, and the enabled and menu-open switches.
#include "KeyboardShortcuts/Registry.h"
#include "ShortcutsTestSupport.h"

namespace shortcutstest {
namespace {

namespace carbon = ks::CarbonKeyboardShortcuts;

// Collects each record's identifier in the order carbon::records() gives them, so a test can
// compare the whole list in one expectation.
std::vector<std::uint32_t> recordIds() {
  std::vector<std::uint32_t> ids;
  for (const auto& r : carbon::records()) ids.push_back(r.id);
  return ids;
}

// Traced: kCmdK gets 1 and kShiftF5 gets 2. Unregistering kCmdK drops record 1, and registering
// kCmdK again gets 3, not 1, so identifiers only grow.
TEST_F(ShortcutsTest, IdentifiersStartAtOneAndAreNeverGivenOutTwice) {
  std::vector<ks::Shortcut> downs;
  auto onDown = [&](const ks::Shortcut& s) { downs.push_back(s); };
  EXPECT_TRUE(carbon::registerShortcut(kCmdK, onDown, [](const ks::Shortcut&) {}));
  EXPECT_TRUE(carbon::registerShortcut(kShiftF5, onDown, [](const ks::Shortcut&) {}));
  EXPECT_EQ(recordIds(), (std::vector<std::uint32_t>{1, 2}));
  carbon::unregister(kCmdK);
  EXPECT_TRUE(carbon::registerShortcut(kCmdK, onDown, [](const ks::Shortcut&) {}));
  EXPECT_EQ(recordIds(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(carbon::hasEventHandler());

  // Refused: taken, no such key, or numbers that do not fit 32 unsigned bits. Only a system refusal
  // uses up an identifier.
  hotKeys->takeByOtherClient(0, 0x100);
  // The other client holds key 0 with 0x100, so the system refuses the registration. That refusal
  // uses up identifier 4.
  EXPECT_FALSE(carbon::registerShortcut(ks::Shortcut{0, 0x100}, onDown, onDown));
  // Key code 63 is also refused by the system, so it uses up identifier 5.
  EXPECT_FALSE(carbon::registerShortcut(ks::Shortcut{63, 0x100}, onDown, onDown));
  // A negative key code does not fit 32 unsigned bits. It is refused before any identifier is
  // taken.
  EXPECT_FALSE(carbon::registerShortcut(ks::Shortcut{-1, 0x100}, onDown, onDown));
  // Modifiers of 2^32 are one past the 32-bit range, so this is refused without taking an
  // identifier.
  EXPECT_FALSE(carbon::registerShortcut(ks::Shortcut{40, std::int64_t(1) << 32}, onDown, onDown));
  // Traced: 3, then the two system refusals, gives 5. The two range refusals added nothing.
  EXPECT_EQ(carbon::lastHotKeyId(), 5u);
  // No refused registration leaves a record behind.
  EXPECT_EQ(recordIds(), (std::vector<std::uint32_t>{2, 3}));

  // The raw key and modifiers of kCmdK reach only the surviving kCmdK registration's down
  // callback, exactly once.
  hotKeys->press(40, 0x100);
  EXPECT_EQ(downs, std::vector<ks::Shortcut>{kCmdK});
}

TEST_F(ShortcutsTest, EventsThatAreNotTheLayersOwnAreLeftToOthers) {
  int ran = 0;
  auto count = [&](const ks::Shortcut&) { ++ran; };
  ASSERT_TRUE(carbon::registerShortcut(kCmdK, count, count));
  // The only record's identifier. The cases below build events that differ from it in one field
  // each.
  const std::uint32_t id = carbon::records().at(0).id;
  // Unregistering a shortcut that has no record changes nothing.
  carbon::unregister(kShiftF5);  // another shortcut: nothing goes
  ASSERT_EQ(carbon::records().size(), 1u);

  using hk::EventKind;
  struct Case {
    const char* what;
    hk::KeyboardEvent event;
    hk::OSStatus expected;
  };
  // Each case fails a different check: a signature other than carbon::kSignature, an identifier
  // with no record, a hot-key event without an identifier, a raw key without modifiers, and a raw
  // key no shortcut matches. A missing parameter answers kEventParameterNotFoundErr; the rest
  // answer kEventNotHandledErr, leaving the event to other handlers.
  const std::vector<Case> cases = {
      {"foreign signature", {EventKind::HotKeyPressed, hk::HotKeyID{0x41424344, id}, {}, {}, 0}, hk::kEventNotHandledErr},
      {"unknown id", {EventKind::HotKeyPressed, hk::HotKeyID{carbon::kSignature, id + 1}, {}, {}, 0}, hk::kEventNotHandledErr},
      {"no id", {EventKind::HotKeyPressed, std::nullopt, {}, {}, 0}, hk::kEventParameterNotFoundErr},
      {"raw key without modifiers", {EventKind::RawKeyDown, std::nullopt, 40u, std::nullopt, 0}, hk::kEventParameterNotFoundErr},
      {"unregistered raw key", {EventKind::RawKeyDown, std::nullopt, 41u, 0x100u, 0}, hk::kEventNotHandledErr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carbon::carbonEventHandler(c.event), c.expected) << c.what;
  }
  // None of the refused events reached a callback.
  EXPECT_EQ(ran, 0);
  // A release carrying the layer's signature and a known identifier is handled and runs the up
  // callback once.
  EXPECT_EQ(carbon::carbonEventHandler({EventKind::HotKeyReleased, hk::HotKeyID{carbon::kSignature, id}, {}, {}, 0}),
            hk::kNoErr);
  EXPECT_EQ(ran, 1);

  // Once the record is gone, its identifier is unknown again and the press is left to others.
  carbon::unregister(kCmdK);
  EXPECT_EQ(carbon::carbonEventHandler({EventKind::HotKeyPressed, hk::HotKeyID{carbon::kSignature, id}, {}, {}, 0}),
            hk::kEventNotHandledErr);
}

TEST_F(ShortcutsTest, DisablingWithdrawsTheHotKeysAndEnablingRestoresThemUnderTheirIdentifiers) {
  const ks::Name name("switch");
  int ran = 0;
  ks::onKeyDown(name, [&] { ++ran; });
  ks::storeShortcut(kCmdK, name);
  // The identifiers before disabling, to compare after enabling again.
  const auto ids = recordIds();

  // Disabling takes the hot key off the system but keeps it among the registered shortcuts, so the
  // wish survives.
  ks::setEnabled(false);
  EXPECT_FALSE(isSystemHotKey(kCmdK));
  press(kCmdK);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kCmdK});  // still wanted

  ks::setEnabled(true);
  // Enabling again restores the same records under their old identifiers rather than fresh ones.
  // The system registration carries that same identifier.
  EXPECT_EQ(recordIds(), ids);
  EXPECT_EQ(hotKeys->registrations().at(0).id.id, ids.at(0));
  press(kCmdK);
  EXPECT_EQ(ran, 1);
}

TEST_F(ShortcutsTest, AHotKeyTakenWhileWithdrawnIsDroppedAndRegisteredAgainWhenFree) {
  const ks::Name name("lost");
  ks::onKeyDown(name, [] {});
  ks::storeShortcut(kCmdK, name);
  ks::setEnabled(false);
  // The other client takes the key while the hot key is withdrawn. Re-enabling then fails, and the
  // record and the registered shortcut are both dropped rather than kept.
  hotKeys->takeByOtherClient(40, 0x100);
  ks::setEnabled(true);
  EXPECT_TRUE(carbon::records().empty());
  EXPECT_TRUE(ks::registeredShortcuts().empty());

  hotKeys->releaseByOtherClient(40, 0x100);
  // Once the key is free, enabling the name registers it anew.
  ks::enable(name);
  EXPECT_TRUE(isSystemHotKey(kCmdK));
}

TEST_F(ShortcutsTest, WithAMenuOpenTheTypedKeysAreMatchedInstead) {
  const ks::Name name("menu");
  std::vector<std::string> ran;
  ks::onKeyDown(name, [&] { ran.push_back("down"); });
  ks::onKeyUp(name, [&] { ran.push_back("up"); });
  ks::storeShortcut(kCmdK, name);

  // An open menu withdraws the hot keys and matches typed key code and modifiers instead. A
  // repeated true is not a change.
  ks::setMenuOpen(true);
  ks::setMenuOpen(true);  // no change: nothing happens
  EXPECT_FALSE(isSystemHotKey(kCmdK));
  // The caps-lock bit does not stop a match; the key is taken, so the menu never sees it.
  EXPECT_EQ(hotKeys->press(40, 0x100 | 0x400), hk::kNoErr);
  // The release matches and is taken too, running the up action.
  EXPECT_EQ(hotKeys->release(40, 0x100), hk::kNoErr);
  // Shift instead of command does not match, so the event is left for the menu.
  EXPECT_EQ(hotKeys->press(40, 0x200), hk::kEventNotHandledErr);
  EXPECT_EQ(ran, (std::vector<std::string>{"down", "up"}));

  // Closing the menu brings back the system hot key. One more press adds a down and an up, for
  // four entries.
  ks::setMenuOpen(false);
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  press(kCmdK);
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(ShortcutsTest, SystemShortcutsAreTheEnabledWellFormedEntries) {
  using platform::Value;
  // Builds one symbolic hot-key dictionary from its three values.
  auto entry = [](Value enabled, Value code, Value modifiers) {
    return Value::dictionary({{"kHISymbolicHotKeyEnabled", enabled},
                              {"kHISymbolicHotKeyCode", code},
                              {"kHISymbolicHotKeyModifiers", modifiers}});
  };
  // Only entries whose enabled value is the Boolean true and whose code and modifiers are numbers
  // count. The 0x20000 bit of the first entry is dropped, leaving 0x100. The disabled entry, the
  // integer flag, the string code and the entry missing modifiers are skipped.
  hotKeys->setSymbolicHotKeys(Value::Array{
      entry(true, 49, 0x100 | 0x20000),  // normalised
      entry(false, 48, 0x100),
      entry(1, 47, 0x100),               // not a Boolean
      entry(true, "12", 0x100),
      Value::dictionary({{"kHISymbolicHotKeyEnabled", true}, {"kHISymbolicHotKeyCode", 12}}),
      entry(true, 122, 0),
  });
  EXPECT_EQ(carbon::systemShortcuts(), (std::vector<ks::Shortcut>{{49, 0x100}, {122, 0}}));
  // With no symbolic hot-key list at all, the result is empty.
  hotKeys->setSymbolicHotKeys(std::nullopt);
  EXPECT_TRUE(carbon::systemShortcuts().empty());
}

}  // namespace
}  // namespace shortcutstest

// Actions per name and the dispatch of presses and releases to them.
#include "KeyboardShortcuts/EventStreams.h"
#include "KeyboardShortcuts/Registry.h"
#include "ShortcutsTestSupport.h"

namespace shortcutstest {
namespace {

// An action for a name with no stored shortcut installs no hot key. Storing kCmdK registers it,
// and only then does a press run the action.
TEST_F(ShortcutsTest, AnActionWaitsForAShortcutAndFiresOnceOneIsRecorded) {
  const ks::Name name("later");
  int ran = 0;
  ks::onKeyDown(name, [&] { ++ran; });
  EXPECT_TRUE(hotKeys->registrations().empty());
  press(kCmdK);
  EXPECT_EQ(ran, 0);

  ks::storeShortcut(kCmdK, name);
  press(kCmdK);
  EXPECT_EQ(ran, 1);
}

TEST_F(ShortcutsTest, DispatchRunsTheMatchingNamesActionsInOrderOnlyForTheirEventType) {
  const ks::Name first("first"), second("second"), other("other"), broken("broken");
  std::vector<std::string> ran;
  ks::onKeyDown(first, [&] { ran.push_back("first A down"); });
  ks::onKeyDown(first, [&] { ran.push_back("first B down"); });
  ks::onKeyUp(first, [&] { ran.push_back("first up"); });
  ks::onKeyDown(second, [&] { ran.push_back("second down"); });
  ks::onKeyDown(other, [&] { ran.push_back("other down"); });
  ks::onKeyDown(broken, [&] { ran.push_back("broken down"); });
  ks::storeShortcut(kCmdK, first);
  // Two names share kCmdK, so one press runs the actions of both. Within a name they run in the
  // order they were added.
  ks::storeShortcut(kCmdK, second);
  ks::storeShortcut(kShiftF5, other);
  // This entry lacks carbonModifiers and does not decode, so broken never gets a shortcut and its
  // action never runs.
  setEntry(broken, platform::Value(R"({"carbonKeyCode":40})"));

  // A press alone runs only keyDown actions; "first up" waits for the release.
  hotKeys->press(40, 0x100);
  EXPECT_EQ(ran, (std::vector<std::string>{"first A down", "first B down", "second down"}));
  ran.clear();
  hotKeys->release(40, 0x100);
  EXPECT_EQ(ran, std::vector<std::string>{"first up"});
  ran.clear();
  press(kShiftF5);
  EXPECT_EQ(ran, std::vector<std::string>{"other down"});
}

TEST_F(ShortcutsTest, APausedRegistryRunsNoActionAndNoStream) {
  const ks::Name name("paused");
  int actions = 0;
  ks::onKeyDown(name, [&] { ++actions; });
  ks::onKeyUp(name, [&] { ++actions; });
  // The stream joins from the main queue, hence the drain before storing the shortcut.
  auto stream = ks::eventStream(name);
  platform::dispatch::drainMainQueue();
  ks::storeShortcut(kCmdK, name);

  // While paused, presses are dropped, not deferred: no action runs and nothing is queued for the
  // stream.
  ks::setPaused(true);
  press(kCmdK);
  EXPECT_EQ(actions, 0);
  EXPECT_FALSE(stream.tryNext());

  ks::setPaused(false);
  press(kCmdK);
  // press() sends a down and an up, so both actions run and the stream gets both events in order.
  EXPECT_EQ(actions, 2);
  EXPECT_EQ(stream.tryNext(), ks::EventType::keyDown);
  EXPECT_EQ(stream.tryNext(), ks::EventType::keyUp);
}

// Dispatch runs the action list as it stood when the press arrived. The action added during
// dispatch does not run, and removeAllHandlers does not stop "last".
TEST_F(ShortcutsTest, ActionsChangingTheRegistryDoNotChangeThePressBeingHandled) {
  const ks::Name name("changing");
  std::vector<std::string> ran;
  ks::onKeyDown(name, [&] {
    ran.push_back("adds");
    ks::onKeyDown(name, [&] { ran.push_back("added"); });
  });
  ks::onKeyDown(name, [&] {
    ran.push_back("removes");
    ks::removeAllHandlers();
  });
  ks::onKeyDown(name, [&] { ran.push_back("last"); });
  ks::storeShortcut(kCmdK, name);
  press(kCmdK);
  EXPECT_EQ(ran, (std::vector<std::string>{"adds", "removes", "last"}));
}

TEST_F(ShortcutsTest, RemovingAllActionsKeepsTheHotKeysThatStreamsStillNeed) {
  const ks::Name withStream("withStream"), withoutStream("withoutStream");
  ks::onKeyDown(withStream, [] {});
  ks::onKeyDown(withoutStream, [] {});
  ks::storeShortcut(kCmdK, withStream);
  ks::storeShortcut(kShiftF5, withoutStream);
  auto stream = ks::eventStream(withStream);
  platform::dispatch::drainMainQueue();

  // Removing every action keeps a hot key only where a stream still listens. kShiftF5 had only an
  // action, so it leaves the system.
  ks::removeAllHandlers();
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  EXPECT_FALSE(isSystemHotKey(kShiftF5));
  EXPECT_EQ(ks::registeredShortcuts(), std::set<ks::Shortcut>{kCmdK});
  // The action for withStream is gone even though its hot key stays.
  EXPECT_EQ(ks::detail::actionCount(ks::EventType::keyDown, withStream), 0u);
  press(kCmdK);
  // The stream still hears the kept hot key.
  EXPECT_EQ(stream.tryNext(), ks::EventType::keyDown);
}

}  // namespace
}  // namespace shortcutstest

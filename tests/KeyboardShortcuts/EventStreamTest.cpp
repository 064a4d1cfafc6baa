// Streams of a name's presses: joining and leaving the listeners, the hot key's life, and delivery.
#include <chrono>
#include <mutex>
#include <thread>

#include "KeyboardShortcuts/EventStreams.h"
#include "KeyboardShortcuts/Registry.h"
#include "ShortcutsTestSupport.h"
#include "support/Wait.h"

namespace shortcutstest {
namespace {

using ks::EventType;
using platform::dispatch::drainMainQueue;

// Takes only the events already queued, never waiting; it stops at the first empty tryNext.
template <class T>
std::vector<T> drained(ks::AsyncStream<T>& stream) {
  std::vector<T> out;
  while (auto v = stream.tryNext()) out.push_back(*v);
  return out;
}

TEST_F(ShortcutsTest, EachStreamHearsEveryEventAndTheLastOneToLeaveReleasesTheHotKey) {
  const ks::Name name("streams");
  // setShortcut stores and registers; unregistering then leaves the shortcut stored but not
  // installed.
  ks::setShortcut(kCmdK, name);
  ks::unregisterShortcut(kCmdK);  // as at launch: stored, not yet a hot key
  auto first = ks::eventStream(name);
  auto second = ks::eventStream(name);
  // Joining runs on the main queue, so the hot key appears only after the drain.
  EXPECT_FALSE(isSystemHotKey(kCmdK));  // streams join from the main queue
  drainMainQueue();
  EXPECT_TRUE(isSystemHotKey(kCmdK));

  press(kCmdK);
  const std::vector<EventType> downUp = {EventType::keyDown, EventType::keyUp};
  EXPECT_EQ(drained(first), downUp);
  EXPECT_EQ(drained(second), downUp);

  // Cancelling one stream keeps the hot key while the other still listens.
  first.cancel();
  drainMainQueue();
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  press(kCmdK);
  EXPECT_EQ(drained(second), downUp);

  { auto gone = std::move(second); }  // a consumer that stops by letting go of its stream
  // Leaving is also queued. Once it runs, the hot key is released and both event types' tables for
  // the name are removed.
  drainMainQueue();
  EXPECT_FALSE(isSystemHotKey(kCmdK));
  EXPECT_TRUE(ks::registeredShortcuts().empty());
  EXPECT_FALSE(ks::detail::hasStreamTable(EventType::keyDown, name));
  EXPECT_FALSE(ks::detail::hasStreamTable(EventType::keyUp, name));
}

TEST_F(ShortcutsTest, AStreamLeavingKeepsTheHotKeyWhileAnActionOrAnotherNamesStreamNeedsIt) {
  const ks::Name withAction("withAction"), twin("twin"), other("other");
  ks::onKeyDown(withAction, [] {});
  ks::storeShortcut(kCmdK, withAction);
  ks::storeShortcut(kShiftF5, twin);
  ks::storeShortcut(kShiftF5, other);
  {
    auto stream = ks::eventStream(withAction);
    auto twinStream = ks::eventStream(twin);
    auto otherStream = ks::eventStream(other);
    drainMainQueue();
    // twin and other share kShiftF5, so cancelling twin's stream keeps the hot key for other's
    // stream.
    twinStream.cancel();
    drainMainQueue();
    EXPECT_TRUE(isSystemHotKey(kShiftF5));
  }
  // When the block ends, all three streams are destroyed. kCmdK stays for withAction's action;
  // kShiftF5 has nothing left and goes.
  drainMainQueue();
  EXPECT_TRUE(isSystemHotKey(kCmdK));
  EXPECT_FALSE(isSystemHotKey(kShiftF5));
}

TEST_F(ShortcutsTest, TheThreeStreamFormsDeliverWhatTheyPromise) {
  const ks::Name name("forms");
  ks::storeShortcut(kCmdK, name);
  auto all = ks::eventStream(name);
  auto downs = ks::eventStream(EventType::keyDown, name);
  auto ups = ks::eventStream(EventType::keyUp, name);
  // A signal stream yields one value per event of its type, so two presses give two values.
  auto signals = ks::signalStream(EventType::keyDown, name);
  drainMainQueue();

  press(kCmdK);
  press(kCmdK);
  EXPECT_EQ(drained(all), (std::vector<EventType>{EventType::keyDown, EventType::keyUp, EventType::keyDown,
                                                  EventType::keyUp}));
  EXPECT_EQ(drained(downs), (std::vector<EventType>{EventType::keyDown, EventType::keyDown}));
  EXPECT_EQ(drained(ups), (std::vector<EventType>{EventType::keyUp, EventType::keyUp}));
  EXPECT_EQ(drained(signals).size(), 2u);

  signals.cancel();
  drainMainQueue();
  // Every stream counts once in both tables, whatever type it delivers. With signals cancelled,
  // all, downs and ups remain: three in each.
  EXPECT_EQ(ks::detail::streamHandlerCount(EventType::keyDown, name), 3u);
  EXPECT_EQ(ks::detail::streamHandlerCount(EventType::keyUp, name), 3u);
}

TEST_F(ShortcutsTest, AStreamHearsNothingBeforeItHasJoinedOrBeforeAShortcutIsStored) {
  const ks::Name name("early");
  auto stream = ks::eventStream(name);
  drainMainQueue();
  // A stream joins its name's table before any shortcut exists, but installs no hot key.
  EXPECT_EQ(ks::detail::streamHandlerCount(EventType::keyDown, name), 1u);
  EXPECT_TRUE(hotKeys->registrations().empty());

  ks::storeShortcut(kCmdK, name);
  auto late = ks::eventStream(name);
  // late's joining has not run yet, so only stream hears this press.
  press(kCmdK);  // before the main queue ran the new stream's joining
  drainMainQueue();
  press(kCmdK);
  // stream hears both presses, four events in all; late hears only the second press.
  EXPECT_EQ(drained(stream).size(), 4u);
  EXPECT_EQ(drained(late), (std::vector<EventType>{EventType::keyDown, EventType::keyUp}));
}

TEST_F(ShortcutsTest, ASlowConsumerOnAnotherThreadGetsEveryEventInOrder) {
  const ks::Name name("slow");
  ks::storeShortcut(kCmdK, name);
  auto stream = ks::eventStream(name);
  drainMainQueue();

  std::vector<EventType> received;
  std::mutex mutex;
  std::thread consumer([&] {
    // next() waits for an event, and returns empty once the stream is cancelled, which ends the
    // loop.
    while (auto event = stream.next()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mutex);
      received.push_back(*event);
    }
  });
  // Ten presses give twenty events. The consumer sleeps 5 ms per event, so events must be
  // buffered, not dropped or reordered.
  for (int i = 0; i < 10; ++i) press(kCmdK);
  EXPECT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard lock(mutex);
    return received.size() == 20;
  }));
  stream.cancel();  // ends the waiting next()
  consumer.join();
  // Even positions must be downs and odd positions ups.
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i], i % 2 == 0 ? EventType::keyDown : EventType::keyUp) << i;
  }
}

}  // namespace
}  // namespace shortcutstest

// Host reachability: injected flags in order on the main queue, and GIO's own answer under a GLib loop.
#include "platform/reachability/HostReachability.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace {

using namespace platform::reachability;
namespace dispatch = platform::dispatch;

// Collects each flag value the monitor reports, and whether every report ran on the main queue.
struct Answers {
  std::vector<std::uint32_t> flags;
  bool allOnMainQueue = true;
  HostMonitor::Callback callback() {
    return [this](std::uint32_t f) {
      // Once any call runs off the main queue, allOnMainQueue stays false.
      allOnMainQueue = allOnMainQueue && dispatch::Queue::main().isCurrent();
      flags.push_back(f);
    };
  }
};

TEST(HostReachability, InjectedFlagsArriveOnTheMainQueueInOrder) {
  // With the main queue on a manual loop, callbacks run only while runMainQueueUntil or
  // drainMainQueue drives it.
  dispatch::bindMainQueueToManualLoop();
  // Injected flags stand in for a real check; the value set before schedule becomes the first
  // answer.
  setInjectedFlags(kFlagReachable);
  Answers answers;
  auto monitor = HostMonitor::create("telemetry.example");
  ASSERT_TRUE(monitor);
  // An empty host name gives no monitor.
  EXPECT_FALSE(HostMonitor::create(""));
  monitor->setCallback(answers.callback());
  ASSERT_TRUE(monitor->schedule());
  // A second schedule while already watching still reports success.
  EXPECT_TRUE(monitor->schedule());  // already watching
  setInjectedFlags(0);
  setInjectedFlags(kFlagReachable | kFlagConnectionRequired);
  // Three answers are expected: the flags at schedule time, then each later change, in order.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return answers.flags.size() >= 3; }, 30));
  dispatch::drainMainQueue();
  EXPECT_EQ(answers.flags, (std::vector<std::uint32_t>{kFlagReachable, 0, kFlagReachable | kFlagConnectionRequired}));
  EXPECT_TRUE(answers.allOnMainQueue);

  // Once unscheduled, nothing more arrives, not even answers already on their way.
  setInjectedFlags(0);
  // The change injected just before unschedule, even if already posted, must not be reported when
  // the queue is drained.
  monitor->unschedule();
  setInjectedFlags(kFlagReachable);
  dispatch::drainMainQueue();
  EXPECT_EQ(answers.flags.size(), 3u);

  // Watching again answers at once.
  monitor->schedule();
  // Scheduling again reports the current flags without waiting for a change.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return answers.flags.size() == 4; }, 30));
  EXPECT_EQ(answers.flags.back(), kFlagReachable);
  // Clearing the injection leaves no injected flags for later tests.
  setInjectedFlags(std::nullopt);
}

TEST(HostReachability, GioAnswersAtOnceAndAgreesWithADirectQuestion) {
  // This test runs the main queue under a GLib loop, where GIO's monitor delivers its answers.
  dispatch::bindMainQueueToGLib();
  Answers answers;
  auto monitor = HostMonitor::create("127.0.0.1");
  monitor->setCallback(answers.callback());
  ASSERT_TRUE(monitor->schedule());
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return !answers.flags.empty(); }, 30));

  GSocketConnectable* address = g_network_address_new("127.0.0.1", 443);
  // The same question put directly to GIO's default network monitor; the monitor's first answer
  // must match it.
  const bool reachable = g_network_monitor_can_reach(g_network_monitor_get_default(), address, nullptr, nullptr);
  g_object_unref(address);
  EXPECT_EQ(answers.flags.front(), reachable ? kFlagReachable : 0u);
  EXPECT_TRUE(answers.allOnMainQueue);
  monitor.reset();
}

}  // namespace

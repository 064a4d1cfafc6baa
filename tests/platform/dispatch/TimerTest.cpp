#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/Exceptions.h"
#include "support/Wait.h"

namespace {

using namespace platform::dispatch;

struct Event {
  double at;  // virtual seconds since the simulation started
  std::string what;
  bool operator==(const Event& o) const { return at == o.at && what == o.what; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.what << "@" << e.at; }

TEST(DispatchSimulatedTimers, ThirtySecondChainRunsInDeadlineOrderInNoRealTime) {
  const auto realStart = std::chrono::steady_clock::now();
  Simulation simulation;
  const double start = simulation.now();
  std::vector<Event> events;
  auto record = [&](std::string what) { events.push_back({simulation.now() - start, std::move(what)}); };

  auto chainQueue = Queue::serial("test.chain");
  std::function<void(int)> link = [&](int n) {
    record("link");
    if (n < 30) chainQueue.after(1.0, [&link, n] { link(n + 1); });
  };
  chainQueue.after(1.0, [&] { link(1); });
  auto repeating = Timer::make(Queue::serial("test.repeating"), Deadline::in(7.0), 7.0, 0, [&] { record("timer"); });
  repeating->resume();
  Queue::main().after(12.5, [&] { record("once"); });

  simulation.advance(30.0);
  repeating->cancel();

  std::vector<Event> expected;
  for (int s = 1; s <= 30; ++s) {
    if (s == 13) expected.push_back({12.5, "once"});
    // Equal deadlines fire in the order they were set: the timer re-armed a period ago, the link a second ago.
    if (s % 7 == 0) expected.push_back({static_cast<double>(s), "timer"});
    expected.push_back({static_cast<double>(s), "link"});
  }
  EXPECT_EQ(events, expected);
  EXPECT_DOUBLE_EQ(simulation.now(), start + 30.0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count(), 30.0);
}

// A cancel that comes before the handler runs wins, wherever the firing is on its way.
TEST(DispatchSimulatedTimers, CancelledTimerNeverRunsItsHandler) {
  struct Case {
    const char* name;
    std::function<void(Simulation&, Timer&, const Queue&)> cancelWhen;
  };
  const Case cases[] = {
      {"before the deadline",
       [](Simulation& sim, Timer& timer, const Queue&) {
         sim.advance(2.0);
         timer.cancel();
       }},
      {"after the firing was queued on its suspended target queue",
       [](Simulation& sim, Timer& timer, const Queue& queue) {
         queue.suspend();
         sim.advance(5.0);  // the deadline passes: the handler waits in the queue
         timer.cancel();
         queue.resume();
       }},
      {"while suspended",
       [](Simulation& sim, Timer& timer, const Queue&) {
         timer.suspend();
         sim.advance(5.0);
         timer.cancel();
         timer.resume();
       }},
  };
  for (const auto& c : cases) {
    Simulation simulation;
    auto queue = Queue::serial("test.cancel");
    int ran = 0;
    auto timer = Timer::make(queue, Deadline::in(3.0), std::nullopt, 0, [&] { ++ran; });
    timer->resume();
    c.cancelWhen(simulation, *timer, queue);
    simulation.advance(60.0);
    EXPECT_EQ(ran, 0) << c.name;
    EXPECT_TRUE(timer->isCancelled()) << c.name;
  }
}

TEST(DispatchSimulatedTimers, WallDeadlinesFollowJumpsOfTheWallClock) {
  struct Case {
    const char* name;
    double jump;          // seconds added to the wall clock
    double firstAdvance;  // virtual seconds run after the jump
    bool firedAfterFirst;
    bool monotonicFiredAfterFirst;
  };
  const Case cases[] = {
      {"forward past the deadline", 3599.0, 1.0, true, false},
      {"backward away from the deadline", -100.0, 3600.0, false, true},
  };
  for (const auto& c : cases) {
    Simulation simulation;
    auto queue = Queue::serial("test.wall");
    bool wallFired = false;
    bool monotonicFired = false;
    queue.after(Deadline::wallIn(3600.0), [&] { wallFired = true; });
    queue.after(3600.0, [&] { monotonicFired = true; });
    simulation.setWallTime(simulation.wallNow() + c.jump);
    simulation.advance(c.firstAdvance);
    EXPECT_EQ(wallFired, c.firedAfterFirst) << c.name;
    EXPECT_EQ(monotonicFired, c.monotonicFiredAfterFirst) << c.name;
    simulation.advance(3700.0);
    EXPECT_TRUE(wallFired) << c.name;
  }
}

TEST(DispatchSimulatedTimers, RepeatingTimerSkipsMissedPeriodsAndCanBeRescheduled) {
  Simulation simulation;
  const double start = simulation.now();
  std::vector<double> firings;
  auto timer = Timer::make(Queue::serial("test.skip"), Deadline::in(1.0), 1.0, 0,
                           [&] { firings.push_back(simulation.now() - start); });
  timer->resume();
  simulation.advance(2.5);
  timer->suspend();
  simulation.advance(4.0);  // the firings at 3, 4, 5 and 6 are missed
  timer->resume();          // one firing for all of them, then back on the 1 s grid
  simulation.advance(2.0);
  EXPECT_EQ(firings, (std::vector<double>{1, 2, 6.5, 7, 8}));

  firings.clear();
  timer->reschedule(Deadline::in(10.0), std::nullopt);
  simulation.advance(9.5);
  EXPECT_TRUE(firings.empty());
  simulation.advance(1.0);
  EXPECT_EQ(firings, (std::vector<double>{18.5}));
  simulation.advance(10.0);
  EXPECT_EQ(firings.size(), 1u);
}

// Real threads: a cancel made from the timer's own serial queue races firings that the timer thread
// keeps queuing behind it; no handler may run after it.
TEST(DispatchTimers, CancelRacingTheFiringWinsOnRealThreads) {
  auto queue = Queue::serial("test.race");
  constexpr int kTimers = 20;
  std::atomic<int> lateRuns{0};
  for (int n = 0; n < kTimers; ++n) {
    auto cancelled = std::make_shared<bool>(false);  // touched on the queue only
    auto runs = std::make_shared<int>(0);
    auto timer = Timer::make(queue, Deadline::now(), 0.0005, 0, [&, cancelled, runs] {
      if (*cancelled) ++lateRuns;
      ++*runs;
    });
    timer->resume();
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.syncResult([&] { return *runs >= 3; }); }));
    queue.sync([&] {
      timer->cancel();
      *cancelled = true;
    });
    // Firings the timer thread queued before the cancel reach the queue after it: give them a chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    queue.sync([] {});
  }
  EXPECT_EQ(lateRuns.load(), 0);
  shutdownForTests();
}

TEST(DispatchSimulatedTimers, DroppingTheLastHandleCancelsTheTimer) {
  Simulation simulation;
  int ran = 0;
  auto timer = Timer::make(Queue::serial("test.dropped"), Deadline::in(1.0), 1.0, 0, [&] { ++ran; });
  timer->resume();
  simulation.advance(1.0);
  timer.reset();
  simulation.advance(10.0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(simulation.pendingTimers(), 0u);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/CheckedMutex.h"
#include "platform/foundation/Exceptions.h"

namespace {

using namespace platform::dispatch;

// The same posts, from the test thread, to serial, concurrent, targeting and main queues.
std::vector<std::string> runScenario() {
  Simulation simulation;
  std::vector<std::string> trace;
  auto serial = Queue::serial("serial");
  auto concurrent = Queue::concurrent("concurrent");
  auto targeting = Queue::serialTargeting("targeting", serial);
  for (int i = 0; i < 3; ++i) {
    for (const Queue& q : {serial, concurrent, targeting, Queue::main()}) {
      q.async([&trace, q, i] {
        trace.push_back(q.label() + std::to_string(i));
        if (i == 0) q.async([&trace, q] { trace.push_back(q.label() + "+"); });
      });
    }
  }
  serial.after(0.5, [&] { trace.push_back("after"); });
  EXPECT_GE(simulation.runUntilIdle(), 16u);
  EXPECT_EQ(simulation.pendingTasks(), 0u);
  EXPECT_EQ(simulation.pendingTimers(), 1u);
  simulation.advance(1.0);
  return trace;
}

TEST(DispatchSimulation, RunsEveryQueueOnItsThreadInTheSameOrderEachTime) {
  const auto first = runScenario();
  EXPECT_EQ(first.size(), 17u);
  EXPECT_EQ(first.back(), "after");
  EXPECT_EQ(runScenario(), first);
}

TEST(DispatchSimulation, AnswersVirtualTimeThroughTheClockAndOwnsTheMainQueue) {
  Simulation simulation(1'000'000.0);
  EXPECT_EQ(Simulation::current(), &simulation);
  EXPECT_DOUBLE_EQ(platform::clock::wallTime(), 1'000'000.0);
  const double start = platform::clock::monotonicTime();
  simulation.advance(3600.0);
  EXPECT_DOUBLE_EQ(platform::clock::monotonicTime(), start + 3600.0);
  EXPECT_DOUBLE_EQ(platform::clock::wallTime(), 1'003'600.0);
  EXPECT_TRUE(Queue::isMainThread());

  const auto testThread = std::this_thread::get_id();
  bool mainRanHere = false;
  std::thread([&] { Queue::main().async([&] { mainRanHere = std::this_thread::get_id() == testThread; }); }).join();
  EXPECT_FALSE(mainRanHere);
  simulation.runUntilIdle();
  EXPECT_TRUE(mainRanHere);

  // A task of a worker queue may sync onto the main queue (the test thread acts as the main loop); the
  // test thread itself may not.
  auto worker = Queue::serial("test.sim.worker");
  bool synced = false;
  worker.async([&] { Queue::main().sync([&] { synced = true; }); });
  simulation.runUntilIdle();
  EXPECT_TRUE(synced);
  EXPECT_THROW(Queue::main().sync([] {}), platform::PreconditionFailure);
  EXPECT_THROW(Simulation(), platform::PreconditionFailure);  // one at a time
  bool refused = false;
  std::thread([&] {
    try {
      simulation.runUntilIdle();
    } catch (const platform::PreconditionFailure&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

// The thread that runs a task posted to the queue, waited for without the simulation's help (a sync onto
// an idle real queue would run on this thread).
std::thread::id threadRunningPostedWork(const Queue& queue) {
  std::promise<std::thread::id> ran;
  queue.async([&] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

// One process may use real threads, then a simulation, then real threads again.
TEST(DispatchSimulation, TakesOverFromRealThreadsAndHandsBack) {
  auto queue = Queue::serial("test.handover");
  EXPECT_NE(threadRunningPostedWork(queue), std::this_thread::get_id());
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  {
    Simulation simulation;
    EXPECT_EQ(queue.syncResult([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    bool ran = false;
    queue.after(86400.0, [&] { ran = true; });
    simulation.advance(86400.0);
    EXPECT_TRUE(ran);
    queue.after(10.0, [] { FAIL() << "dropped with the simulation"; });
    queue.async([] { FAIL() << "dropped with the simulation"; });
  }
  EXPECT_NEAR(platform::clock::wallTime(), static_cast<double>(real.tv_sec), 600.0);
  EXPECT_NE(threadRunningPostedWork(queue), std::this_thread::get_id());
  shutdownForTests();
}

}  // namespace

// A wait under the simulation runs other work on the waiting thread. Work that takes a lock held across
// the wait is refused with the lock's name instead of waiting for ever for its own thread; between
// threads the lock waits as any mutex does.
TEST(DispatchSimulation, WorkThatTakesALockHeldAcrossAWaitIsRefusedNotDeadlocked) {
  platform::CheckedMutex lock("the example lock");
  {
    Simulation simulation;
    const auto waitedFor = Queue::serial("waited-for");
    const auto other = Queue::serial("other");
    std::string refused;
    other.async([&] {
      try {
        std::lock_guard relock(lock);
      } catch (const platform::PreconditionFailure& failure) {
        refused = failure.what();
      }
    });
    {
      std::lock_guard held(lock);
      waitedFor.sync([] {});
    }
    EXPECT_EQ(refused, "the lock 'the example lock' is taken again by the thread that holds it: it would deadlock");
  }
  std::unique_lock held(lock);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    std::lock_guard second(lock);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  held.unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/Exceptions.h"

namespace {

using namespace platform::dispatch;

class DispatchSyncPrimitives : public ::testing::Test {
 protected:
  void TearDown() override { shutdownForTests(); }
};

TEST_F(DispatchSyncPrimitives, GroupWaitsForItsMembersAndNotifiesOnceEmpty) {
  auto workers = Queue::concurrent("test.group.workers");
  auto notified = Queue::serial("test.group.notified");
  Semaphore release;
  std::atomic<int> finished{0};
  Group group;
  for (int i = 0; i < 3; ++i) {
    workers.async(group, [&] {
      release.wait();
      ++finished;
    });
  }
  std::atomic<int> finishedWhenNotified{-1};
  Semaphore notifiedDone;
  group.notify(notified, [&] {
    finishedWhenNotified = finished.load();
    notifiedDone.signal();
  });

  EXPECT_EQ(group.count(), 3);
  EXPECT_FALSE(group.wait(0.05));  // members are blocked until released: the deadline must pass
  for (int i = 0; i < 3; ++i) release.signal();
  EXPECT_TRUE(group.wait(60.0));
  ASSERT_TRUE(notifiedDone.wait(60.0));
  EXPECT_EQ(finishedWhenNotified.load(), 3);

  // An empty group notifies at once; leave without enter is refused.
  Semaphore emptyNotified;
  group.notify(notified, [&] { emptyNotified.signal(); });
  EXPECT_TRUE(emptyNotified.wait(60.0));
  EXPECT_THROW(group.leave(), platform::PreconditionFailure);
}

TEST_F(DispatchSyncPrimitives, SemaphoreWaitTimesOutWithoutASignalAndCountsSignals) {
  Semaphore semaphore;
  EXPECT_FALSE(semaphore.wait(0.05));
  EXPECT_FALSE(semaphore.wait(Deadline::wallIn(0.05)));
  semaphore.signal();
  semaphore.signal();
  EXPECT_TRUE(semaphore.wait(Deadline::now()));
  EXPECT_TRUE(semaphore.wait(Deadline::now()));
  EXPECT_FALSE(semaphore.wait(Deadline::now()));

  Semaphore initial(1);
  EXPECT_TRUE(initial.wait(Deadline::now()));
  EXPECT_THROW(Semaphore(-1), platform::PreconditionFailure);
}

// Under simulation a wait runs the simulation: a deadline passes in virtual time, and a signal that a
// timer sends ends the wait at the timer's virtual time.
TEST(DispatchSimulatedWaits, EndAtTheVirtualTimeOfTheirDeadlineOrOfTheSignal) {
  Simulation simulation;
  const double start = simulation.now();
  Semaphore semaphore;
  EXPECT_FALSE(semaphore.wait(5.0));
  EXPECT_DOUBLE_EQ(simulation.now(), start + 5.0);

  auto queue = Queue::serial("test.sim.signaller");
  queue.after(2.0, [&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(10.0));
  EXPECT_DOUBLE_EQ(simulation.now(), start + 7.0);

  Group group;
  group.enter();
  queue.after(3.0, [&] { group.leave(); });
  EXPECT_TRUE(group.wait());
  EXPECT_DOUBLE_EQ(simulation.now(), start + 10.0);

  // sync from the test thread runs the queue's earlier work first, on this thread.
  std::vector<int> order;
  queue.async([&] { order.push_back(1); });
  queue.sync([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace

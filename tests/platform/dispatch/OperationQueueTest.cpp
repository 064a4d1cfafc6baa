/*
 * Checks an OperationQueue of width 1. In the first test, each async operation holds the queue
 * until its done callback is called from a concurrent queue. In the second, a Simulation runs the
 * work deterministically: it shows which operations cancel drops, how suspension holds new work,
 * and that a wait from inside an operation is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/Exceptions.h"

namespace {

using namespace platform::dispatch;
using platform::UniqueFunction;

TEST(DispatchOperationQueue, OneAtATimeRunsAsyncOperationsInOrderEachAfterTheLastCalledDone) {
  OperationQueue operations("test.operations", 1);
  auto finisher = Queue::concurrent("test.operations.finisher");
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  for (int i = 0; i < 20; ++i) {
    operations.addAsyncOperation([&, i](UniqueFunction<void()> done) {
      // A nonzero previous value means another operation had started but not yet called done.
      if (running.fetch_add(1) != 0) ++overlaps;
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
      }
      // Finishes later, from another thread.
      finisher.async([&, done = std::move(done)]() mutable {
        running.fetch_sub(1);
        done();
      });
    });
  }
  operations.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(started, expected);
  EXPECT_EQ(operations.operationCount(), 0u);
  shutdownForTests();
}

TEST(DispatchOperationQueue, CancelAllDropsWhatHasNotStartedAndLetsTheRunningOneFinish) {
  Simulation simulation;
  OperationQueue operations("test.operations.cancel", 1);
  std::vector<int> ran;
  UniqueFunction<void()> finishFirst;
  operations.addAsyncOperation([&](UniqueFunction<void()> done) {
    ran.push_back(0);
    finishFirst = std::move(done);
  });
  for (int i = 1; i <= 3; ++i) operations.addOperation([&, i] { ran.push_back(i); });
  simulation.runUntilIdle();
  // 4 = the first operation, still holding done, plus the three plain operations waiting behind it
  // at width 1.
  EXPECT_EQ(operations.operationCount(), 4u);

  operations.cancelAllOperations();
  // Only the running operation survives the cancel; it ends when finishFirst is called.
  EXPECT_EQ(operations.operationCount(), 1u);
  finishFirst();
  operations.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran, (std::vector<int>{0}));

  // Suspended: added work waits; an operation that drops done uncalled still counts as finished.
  operations.setSuspended(true);
  // done is dropped uncalled, yet operation 5 still runs afterwards.
  operations.addAsyncOperation([&](UniqueFunction<void()>) { ran.push_back(4); });
  operations.addOperation([&] { ran.push_back(5); });
  simulation.runUntilIdle();
  EXPECT_EQ(ran.size(), 1u);
  operations.setSuspended(false);
  operations.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran, (std::vector<int>{0, 4, 5}));

  bool refused = false;
  // The wait runs inside one of this queue's own operations, so it would wait on itself.
  operations.addOperation([&] {
    try {
      operations.waitUntilAllOperationsAreFinished();
    } catch (const platform::PreconditionFailure&) {
      refused = true;
    }
  });
  simulation.runUntilIdle();
  EXPECT_TRUE(refused);
}

}  // namespace

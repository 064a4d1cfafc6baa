// The promise core: settling once, asynchronous delivery, following another promise, the objects kept
// while pending, and the argument checks.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "promises/PromiseTestSupport.h"

namespace promises_test {
namespace {

using ::testing::MatchesRegex;

// One row of the settle table: a test name, the settling calls applied in order to one pending
// promise, and the text outcome() must give afterwards, such as "fulfilled 1".
struct SettleCase {
  const char* name;
  std::vector<std::function<void(const DZPPromise<int>&)>> actions;
  std::string expected;
};
// Lets gtest print a case by its name rather than its raw bytes when an instance fails.
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class SettleOnce : public SimulatedPromiseTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleOnce, KeepsTheFirstSettlementAndDeliversItOnceLater) {
  auto promise = DZPPromise<int>::pendingPromise();
  int early = 0;
  std::vector<std::string> seen;
  // Counts every callback run so far, so the check right after the settling calls can tell whether
  // any observer ran on the caller's stack.
  auto record = [&](std::string what) {
    ++early;
    seen.push_back(std::move(what));
  };
  // Registered while still pending, so settling must post this observer to queue rather than call
  // it directly.
  promise.observe(
      queue, [&](int value) { record("fulfilled " + show(value)); },
      [&](const Error& error) { record("rejected " + show(error)); });
  for (const auto& action : GetParam().actions) action(promise);

  // The settling calls have all returned but no queue has been drained yet, so early must still be
  // zero even though the promise is already settled.
  EXPECT_EQ(early, 0) << "an observer ran on the settling caller's stack";
  EXPECT_EQ(outcome(promise), GetParam().expected);
  // Drains every simulated queue until idle. seen must then hold exactly the one expected entry,
  // which also shows that the ignored second fulfil or reject posted nothing more.
  runQueues();
  EXPECT_EQ(seen, std::vector<std::string>{GetParam().expected}) << "every observer runs exactly once";

  // Observing a promise that settled long ago still answers later, never at once.
  bool late = false;
  // Registered after settlement: the callback is still posted to queue, so late stays false until
  // runQueues.
  promise.observe(
      queue, [&](int) { late = true; }, [&](const Error&) { late = true; });
  EXPECT_FALSE(late);
  runQueues();
  EXPECT_TRUE(late);
}

// Each instance is named after SettleCase::name. "FulfilWithAnErrorRejects" shows that fulfill
// given an Error rejects with it, reading "rejected test/3". The last two rows show that only the
// first settling call counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettleOnce,
    ::testing::Values(SettleCase{"Fulfil", {[](auto& p) { p.fulfill(1); }}, "fulfilled 1"},
                      SettleCase{
                          "FulfilWithAnErrorRejects", {[](auto& p) { p.fulfill(testError(3)); }}, "rejected test/3"},
                      SettleCase{"Reject", {[](auto& p) { p.reject(testError(4)); }}, "rejected test/4"},
                      SettleCase{"SecondFulfilAndRejectIgnored",
                                 {[](auto& p) { p.fulfill(1); }, [](auto& p) { p.fulfill(2); },
                                  [](auto& p) { p.reject(testError(5)); }},
                                 "fulfilled 1"},
                      SettleCase{"FulfilAfterRejectIgnored",
                                 {[](auto& p) { p.reject(testError(6)); }, [](auto& p) { p.fulfill(7); }},
                                 "rejected test/6"}),
    [](const auto& info) { return std::string(info.param.name); });

// fulfill given another promise makes this one follow that promise. The outcome is read only after
// runQueues, so that the following has gone through the queues.
TEST_F(SimulatedPromiseTest, FollowingAPromiseSettlesWithItsOutcome) {
  auto promise = DZPPromise<int>::pendingPromise();
  promise.fulfill(DZPPromise<int>::resolvedWith(8));
  runQueues();
  EXPECT_EQ(outcome(promise), "fulfilled 8");
}

// resolvedWith settles at once, so outcome() is read with no runQueues. Both an empty optional and
// a void promise read "fulfilled null", as does a void promise settled by fulfill() with no
// argument.
TEST_F(SimulatedPromiseTest, ResolvedPromisesAreSettledAtCreation) {
  EXPECT_EQ(outcome(DZPPromise<int>::resolvedWith(1)), "fulfilled 1");
  EXPECT_EQ(outcome(DZPPromise<int>::resolvedWith(testError(2))), "rejected test/2");
  EXPECT_EQ(outcome(DZPPromise<std::optional<int>>::resolvedWith(std::nullopt)), "fulfilled null");
  EXPECT_EQ(outcome(DZPPromise<void>::resolvedWith({})), "fulfilled null");
  auto nothing = DZPPromise<void>::pendingPromise();
  nothing.fulfill();
  EXPECT_EQ(outcome(nothing), "fulfilled null");
}

TEST_F(SimulatedPromiseTest, CallbacksRunOnTheirQueueInRegistrationOrder) {
  auto other = Queue::serial("com.duzeva.DZPPromises.other");
  auto promise = DZPPromise<int>::pendingPromise();
  std::vector<int> order;
  // Five observers on the same serial queue. Each one checks that it runs on queue and appends its
  // index, so a delivery that kept registration order gives 0..4.
  for (int i = 0; i < 5; ++i) {
    promise.observe(
        queue,
        [&, i](int) {
          EXPECT_TRUE(queue.isCurrent());
          order.push_back(i);
        },
        [](const Error&) {});
  }
  // A call without a queue takes the default queue as it is at the time of the call.
  DZPPromiseCore::setDefaultDispatchQueue(other);
  bool ranOnDefault = false;
  auto chained = promise.then([&](int value) {
    ranOnDefault = other.isCurrent();
    return value;
  });
  DZPPromiseCore::setDefaultDispatchQueue(Queue::main());
  // Settles only after all six callbacks are registered, so all of them are delivered by this one
  // settlement.
  promise.fulfill(1);
  runQueues();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(ranOnDefault);
}

// The then callback returns a promise, and chained follows it. After the first drain the callback
// has run but inner is still pending, so chained stays pending. inner's later rejection then
// carries through to chained as test/9.
TEST_F(SimulatedPromiseTest, ChainFollowsAReturnedPromiseThatRejectsLater) {
  auto inner = DZPPromise<std::string>::pendingPromise();
  auto chained = DZPPromise<int>::resolvedWith(1).then(queue, [&](int) { return inner; });
  runQueues();
  EXPECT_EQ(outcome(chained), "pending");
  inner.reject(testError(9));
  runQueues();
  EXPECT_EQ(outcome(chained), "rejected test/9");
}

// addPendingObject keeps the shared_ptr while the promise is pending. fulfill releases it at once,
// with no runQueues, so watch expires on that call. An object added after settlement is not kept
// at all.
TEST_F(SimulatedPromiseTest, PendingObjectsLiveUntilSettlement) {
  auto promise = DZPPromise<int>::pendingPromise();
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> watch = kept;
  promise.addPendingObject(std::move(kept));
  EXPECT_FALSE(watch.expired());
  promise.fulfill(1);
  EXPECT_TRUE(watch.expired());

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> lateWatch = late;
  promise.addPendingObject(std::move(late));
  EXPECT_TRUE(lateWatch.expired()) << "a settled promise keeps nothing";
}

// Expected format: the address in hex, then the state, then the value or the error's description.
// The rest of the error text is matched loosely with ".*".
TEST_F(SimulatedPromiseTest, DescriptionNamesStateAndOutcome) {
  auto promise = DZPPromise<int>::pendingPromise();
  EXPECT_THAT(promise.description(), MatchesRegex("<DZPPromise 0x[0-9a-f]+> Pending"));
  promise.fulfill(42);
  EXPECT_THAT(promise.description(), MatchesRegex("<DZPPromise 0x[0-9a-f]+> Fulfilled: 42"));
  EXPECT_THAT(DZPPromise<int>::resolvedWith(testError(3)).description(),
              MatchesRegex("<DZPPromise 0x[0-9a-f]+> Rejected: Error Domain=test Code=3 .*"));
}

// none is a default-constructed Queue and noWork an empty std::function. Each call must throw
// PreconditionFailure whose what() names the missing argument, or for race with an empty list, "No
// promises to observe".
TEST_F(SimulatedPromiseTest, MissingArgumentsAreRefusedWithTheirNames) {
  auto promise = DZPPromise<int>::resolvedWith(1);
  const Queue none;
  std::function<int(int)> noWork;
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"Invalid parameter not satisfying: queue", [&] { promise.then(none, noWork); }},
      {"Invalid parameter not satisfying: queue", [&] { promise.then(none, [](int v) { return v; }); }},
      {"Invalid parameter not satisfying: queue", [&] { DZPPromiseCore::setDefaultDispatchQueue(none); }},
      {"Invalid parameter not satisfying: queue", [&] { promise.delay(none, 1); }},
      {"Invalid parameter not satisfying: queue", [&] { DZPPromise<int>::run(none, [] { return 1; }); }},
      {"Invalid parameter not satisfying: work", [&] { promise.then(queue, noWork); }},
      {"Invalid parameter not satisfying: work", [&] { promise.always(queue, std::function<void()>()); }},
      {"Invalid parameter not satisfying: work", [&] { DZPPromise<int>::run(queue, std::function<int()>()); }},
      {"Invalid parameter not satisfying: work", [&] { DZPPromise<int>::retry(queue, std::function<int()>()); }},
      {"Invalid parameter not satisfying: reject",
       [&] { promise.catchError(queue, std::function<void(const Error&)>()); }},
      {"Invalid parameter not satisfying: recovery",
       [&] { promise.recover(queue, std::function<int(const Error&)>()); }},
      {"Invalid parameter not satisfying: predicate", [&] { promise.validate(queue, std::function<bool(int)>()); }},
      {"Invalid parameter not satisfying: reducer",
       [&] { promise.reduce(queue, std::vector<int>{1}, std::function<int(int, int)>()); }},
      {"Invalid parameter not satisfying: onFulfill",
       [&] { promise.observe(queue, std::function<void(int)>(), [](const Error&) {}); }},
      {"Invalid parameter not satisfying: onReject",
       [&] {
         promise.observe(
             queue, [](int) {}, std::function<void(const Error&)>());
       }},
      {"Invalid parameter not satisfying: object", [&] { promise.addPendingObject(nullptr); }},
      {"No promises to observe", [&] { DZPPromise<int>::race(queue, {}); }},
  };
  // A call that returns normally counts as a failure. Any exception other than PreconditionFailure
  // escapes the loop and fails the test.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const platform::PreconditionFailure& failure) {
      EXPECT_EQ(failure.what(), c.message);
    }
  }
}

// ---- real threads ----------------------------------------------------------------------------------------

class ThreadedPromiseTest : public ::testing::Test {
 protected:
  // The main queue is bound to a manually run loop, and the default queue is reset to main, so
  // nothing carries over from an earlier test's setting.
  ThreadedPromiseTest() {
    platform::dispatch::bindMainQueueToManualLoop();
    DZPPromiseCore::setDefaultDispatchQueue(Queue::main());
  }
  Queue workers = Queue::concurrent("com.duzeva.DZPPromises.test.workers");
};

// Eight threads each observe and then settle each of 200 promises. Only the first settlement of a
// promise may win, and every observer must see that same outcome exactly once.
TEST_F(ThreadedPromiseTest, RacingSettlersAndObserversSeeOneOutcome) {
  constexpr int kPromises = 200;
  constexpr int kThreads = 8;
  std::vector<DZPPromise<int>> promises;
  for (int i = 0; i < kPromises; ++i) promises.push_back(DZPPromise<int>::pendingPromise());
  // seen[p][t]: what the observer thread t registered on promise p got (-1: nothing yet, -2: rejection).
  std::vector<std::vector<std::atomic<int>>> seen(kPromises);
  std::vector<std::atomic<int>> calls(kPromises);
  // std::atomic cannot be copied, so each row is replaced by a freshly sized vector, and the -1
  // start value is stored cell by cell afterwards.
  for (auto& row : seen) row = std::vector<std::atomic<int>>(kThreads);
  for (auto& row : seen)
    for (auto& cell : row) cell = -1;

  // All eight threads are released together, so registrations and settlements on the same promise
  // overlap as much as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int p = 0; p < kPromises; ++p) {
        // Each thread registers before its own settling call, so registration races both with
        // other threads' settlements and with the delivery they post.
        promises[p].observe(
            workers,
            [&, p, t](int value) {
              seen[p][t] = value;
              ++calls[p];
            },
            [&, p, t](const Error&) {
              seen[p][t] = -2;
              ++calls[p];
            });
        // Odd t fulfils with the value t and even t rejects with test/t. If thread 3 wins promise
        // p, for example, every seen[p][t] must be 3 and calls[p] must be 8.
        if (t % 2) {
          promises[p].fulfill(t);
        } else {
          promises[p].reject(testError(t));
        }
      }
    });
  }
  // After the joins every settlement and registration has happened. The wait then lets every
  // posted callback finish before seen and calls are read.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(DZPWaitForPendingPromises(60));

  for (int p = 0; p < kPromises; ++p) {
    // The winning outcome in the same encoding as seen: the fulfilled value, or -2 for a
    // rejection.
    const int settled = promises[p].isFulfilled() ? *promises[p].value() : -2;
    EXPECT_EQ(calls[p].load(), kThreads) << "promise " << p;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[p][t].load(), settled) << "promise " << p << ", observer " << t;
  }
}

// Callbacks registered one after the other on a serial queue run in that order, also while another
// thread settles the promise and posts the callbacks registered before.
TEST_F(ThreadedPromiseTest, CallbacksRegisteredWhileAnotherThreadSettlesKeepTheirOrder) {
  // Serial queue, so the callbacks run one at a time in the order they were posted, and order
  // needs no lock.
  auto queue = Queue::serial("com.duzeva.DZPPromises.test.order");
  constexpr int kRounds = 300;
  constexpr int kCallbacks = 32;
  for (int round = 0; round < kRounds; ++round) {
    auto promise = DZPPromise<int>::pendingPromise();
    std::vector<int> order;  // touched only by the queue's tasks
    // Lines up the settler and this thread, so that fulfill lands somewhere in the middle of the
    // 32 registrations.
    std::latch start(2);
    std::thread settler([&] {
      start.arrive_and_wait();
      promise.fulfill(round);
    });
    start.arrive_and_wait();
    for (int i = 0; i < kCallbacks; ++i) {
      promise.observe(
          queue, [&order, i](int) { order.push_back(i); }, [](const Error&) {});
    }
    settler.join();
    // Callbacks registered after settlement are posted at registration, and the ones registered
    // before are posted by the settler, which has joined. This empty sync on the serial queue
    // therefore returns only after all 32 have run.
    queue.sync([] {});
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCallbacks)) << "round " << round;
    for (int i = 0; i < kCallbacks; ++i) ASSERT_EQ(order[i], i) << "round " << round;
  }
}

// A chain of 1000 thens is built while root is pending, so no step runs during building. Once
// fulfilled, the steps must run in index order on the serial queue.
TEST_F(ThreadedPromiseTest, LongChainsBuiltOnOneThreadRunStepByStepOnTheQueue) {
  // The states of each round are freed on the queue's thread and come back to this one for the next.
  auto queue = Queue::serial("com.duzeva.DZPPromises.test.chain");
  constexpr int kSteps = 1000;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> order;
    auto root = DZPPromise<int>::pendingPromise();
    DZPPromise<int> tail = root;
    for (int i = 0; i < kSteps; ++i) {
      // tail moves on to each new promise, and the step increments the value. Round 2, for
      // example, ends at 2 + 1000 = 1002.
      tail = tail.then(queue, [&order, i](int value) {
        order.push_back(i);
        return value + 1;
      });
    }
    root.fulfill(round);
    // Blocks this thread until tail settles and returns its value or error as a Result.
    auto result = DZPPromiseAwait(tail);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), round + kSteps);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i) ASSERT_EQ(order[i], i) << "round " << round;
  }
}

TEST_F(ThreadedPromiseTest, WaitForPendingPromisesCountsQueuedCallbacks) {
  // A callback queued behind a suspended queue keeps the wait from answering true.
  auto held = Queue::serial("com.duzeva.DZPPromises.test.held");
  // A suspended queue holds the posted callback, so it stays queued but unrun.
  held.suspend();
  std::atomic<bool> ran{false};
  DZPPromise<int>::resolvedWith(1).observe(
      held, [&](int) { ran = true; }, [](const Error&) {});
  // With the callback still queued the short wait must time out and answer false; after resume,
  // the wait answers true and the callback has run.
  EXPECT_FALSE(DZPWaitForPendingPromises(0.05));
  held.resume();
  EXPECT_TRUE(DZPWaitForPendingPromises(60));
  EXPECT_TRUE(ran);

  // Settled on another thread: whenever the wait answers true the callback has already finished.
  for (int i = 0; i < 1000; ++i) {
    auto promise = DZPPromise<int>::pendingPromise();
    std::atomic<bool> done{false};
    promise.observe(
        workers, [&](int) { done = true; }, [](const Error&) {});
    // The promise is captured by copy, so the settler holds its own handle.
    std::thread settler([promise] { promise.fulfill(1); });
    const bool idle = DZPWaitForPendingPromises(60);
    settler.join();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(done) << "round " << i;
  }
}

TEST_F(ThreadedPromiseTest, WaitForPendingPromisesOnTheMainThreadRunsTheMainQueue) {
  EXPECT_TRUE(DZPWaitForPendingPromises(1)) << "nothing pending";

  bool delivered = false;
  // then with no queue runs on the default, which is main. delivered can therefore only become
  // true if the wait on this main thread runs main-queue work.
  DZPPromise<int>::run(workers, [] { return 5; }).then([&](int value) { delivered = value == 5; });
  EXPECT_TRUE(DZPWaitForPendingPromises(60));
  EXPECT_TRUE(delivered);

  // A promise that never settles: false after the time-out, and the main queue kept running meanwhile.
  std::optional<DZPPromise<int>> never = DZPPromise<int>::pendingPromise();
  bool mainQueueRan = false;
  Queue::main().async([&] { mainQueueRan = true; });
  // never stays pending, so the wait gives up after 0.05 s and answers false. mainQueueRan shows
  // that the task posted just before ran during that wait.
  EXPECT_FALSE(DZPWaitForPendingPromises(0.05));
  EXPECT_TRUE(mainQueueRan);

  // Abandoned while pending, with a chain hanging off it: nothing is left to wait for.
  auto chained = never->then([](int v) { return v; });
  // Dropping never still leaves chained held and pending, so the wait keeps answering false.
  never.reset();
  EXPECT_FALSE(DZPWaitForPendingPromises(0.05)) << "the chained promise is still held";
  // Replacing chained with a settled promise releases the last pending handle, so the wait answers
  // true.
  chained = DZPPromise<int>::resolvedWith(0);
  EXPECT_TRUE(DZPWaitForPendingPromises(60));
}

TEST(PromiseOnGLibMainLoop, DefaultQueueCallbacksRunInTheMainContext) {
  // Main-queue work runs in GLib's default main context rather than the manual loop.
  platform::dispatch::bindMainQueueToGLib();
  DZPPromiseCore::setDefaultDispatchQueue(Queue::main());
  auto workers = Queue::concurrent("com.duzeva.DZPPromises.test.workers");
  bool onMainThread = false;
  auto done = DZPPromise<int>::run(workers, [] { return 20; }).then([&](int value) {
    onMainThread = Queue::isMainThread();
    return value + 1;
  });
  // Run on this, the main thread: the callback sets onMainThread and turns 20 into 21.
  auto result = DZPPromiseAwait(done);  // iterates the default GLib context while it waits
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 21);
  EXPECT_TRUE(onMainThread);

  bool ran = false;
  // A void then on the default queue. The wait drives the GLib context, so ran is true once it
  // answers.
  DZPPromise<void>::resolvedWith({}).then([&] { ran = true; });
  EXPECT_TRUE(DZPWaitForPendingPromises(60));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace promises_test

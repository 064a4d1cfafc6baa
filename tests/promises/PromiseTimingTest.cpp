// delay, timeout and retry against the simulation clock; await on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "promises/PromiseTestSupport.h"

namespace promises_test {
namespace {

using IntPromise = DZPPromise<int>;

// delay holds back a fulfilment by the interval on the simulated clock but passes a rejection
// through at once. At 0.499 s the value is still pending, and at exactly 0.5 s it has arrived.
TEST_F(SimulatedPromiseTest, DelayHoldsBackAFulfilmentButNotARejection) {
  auto delayed = IntPromise::resolvedWith(4).delay(queue, 0.5);
  auto rejected = IntPromise::resolvedWith(testError(1)).delay(queue, 0.5);
  runQueues();  // the observers run now; the clock starts from here
  EXPECT_EQ(outcome(rejected), "rejected test/1");
  simulation.advance(0.499);
  EXPECT_EQ(outcome(delayed), "pending");
  simulation.advance(0.001);
  EXPECT_EQ(outcome(delayed), "fulfilled 4");
}

// The source fulfils at 1 s, before the 2 s limit, so limited takes 3. Advancing 5 s past the
// deadline cannot change it, since a promise settles only once.
TEST_F(SimulatedPromiseTest, TimeoutLetsAnEarlyOutcomeThrough) {
  auto source = IntPromise::pendingPromise();
  auto limited = source.timeout(queue, 2);
  simulation.advance(1);
  source.fulfill(3);
  runQueues();
  simulation.advance(5);
  EXPECT_EQ(outcome(limited), "fulfilled 3");
}

// At 2 s limited rejects with the library's own error, domain com.duzeva.DZPPromises.Error and
// code 1. The source is not touched: its later fulfilment still reaches its own observer while
// limited keeps the rejection.
TEST_F(SimulatedPromiseTest, TimeoutRejectsAtTheIntervalAndLeavesTheSourceAlone) {
  auto source = IntPromise::pendingPromise();
  auto limited = source.timeout(queue, 2);
  std::string sourceSeen;
  source.observe(
      queue, [&](int v) { sourceSeen = show(v); }, [&](const Error& e) { sourceSeen = show(e); });
  simulation.advance(1.999);
  EXPECT_EQ(outcome(limited), "pending");
  simulation.advance(0.001);
  EXPECT_EQ(outcome(limited), "rejected com.duzeva.DZPPromises.Error/1");
  source.fulfill(5);
  runQueues();
  EXPECT_EQ(outcome(limited), "rejected com.duzeva.DZPPromises.Error/1");
  EXPECT_EQ(sourceSeen, "5");
}

// limited is settled and dropped inside the block. The timeout timer is still pending, yet it does
// not keep limited's core alive, so watch has expired; advancing 10 s then fires the timer.
TEST_F(SimulatedPromiseTest, TimeoutDoesNotKeepAnAbandonedResultAlive) {
  auto source = IntPromise::pendingPromise();
  std::weak_ptr<DZPPromiseCore> watch;
  {
    auto limited = source.timeout(queue, 10);
    watch = limited.core();
    source.fulfill(1);
    runQueues();
  }
  EXPECT_GT(simulation.pendingTimers(), 0u);
  EXPECT_TRUE(watch.expired());
  simulation.advance(10);  // the timer finds nothing to reject
}

// One retry scenario. start adapts one of the three retry entry points to a single signature.
struct RetryCase {
  const char* name;
  // Starts the retry; each attempt answers outcomes[attempt] (an error code, 0 for the value 42), as a
  // plain value or, with viaPromise, through a promise that settles on the queue.
  std::function<IntPromise(const Queue&, std::function<DZPResolution<int>()> work,
                           DZPPromiseCore::RetryCondition condition)>
      start;
  std::vector<int> outcomes;
  bool viaPromise;
  std::function<bool(long, const Error&)> condition;  // empty: none
  // attemptTimes holds the simulated seconds since start at which each attempt ran. conditionSaw
  // holds the remaining count the condition received at each failure.
  std::vector<double> attemptTimes;
  std::vector<long> conditionSaw;
  std::string expected;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retry : public SimulatedPromiseTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, RunsTheWorkAgainAfterFailures) {
  const RetryCase& c = GetParam();
  const double start = simulation.now();
  std::vector<double> times;
  std::vector<long> saw;
  // Picks its outcome by how many attempts have run so far, and records when it ran. With
  // viaPromise the result is wrapped in a run promise that settles later on queue.
  auto work = [&]() -> DZPResolution<int> {
    const int code = c.outcomes.at(times.size());
    times.push_back(simulation.now() - start);
    DZPResolution<int> result = code ? DZPResolution<int>(testError(code)) : DZPResolution<int>(42);
    if (!c.viaPromise) return result;
    return IntPromise::run(queue, [code] { return code ? DZPResolution<int>(testError(code)) : 42; });
  };
  // Stays empty when the case has no condition. Otherwise the case's condition is wrapped so that
  // each remaining count it is given is recorded.
  DZPPromiseCore::RetryCondition condition;
  if (c.condition) {
    condition = [&](long remaining, const Error& error) {
      saw.push_back(remaining);
      return c.condition(remaining, error);
    };
  }
  auto result = c.start(queue, work, condition);
  EXPECT_EQ(times.size(), 1u) << "the first attempt runs before the call returns";
  // || short-circuits, so the queues are drained only when no timer fired. The loop ends once no
  // timer is left and a drain ran zero tasks. The body is empty because the conditions do the
  // work.
  while (simulation.runNextTimer() || runQueues()) {
  }
  EXPECT_EQ(times, c.attemptTimes);
  EXPECT_EQ(saw, c.conditionSaw);
  EXPECT_EQ(outcome(result), c.expected);
}

// The three adapters: retry with defaults, attempts with a count, and attempts with count, delay
// and condition. Each ignores whichever of work or condition its call does not take.
auto retryDefaults = [](const Queue& q, auto work, auto) { return IntPromise::retry(q, work); };
auto retryCount = [](long count) {
  return [count](const Queue& q, auto work, auto) { return IntPromise::attempts(q, count, work); };
};
auto retryFull = [](long count, double delay) {
  return [count, delay](const Queue& q, auto work, auto condition) {
    return IntPromise::attempts(q, count, delay, condition, work);
  };
};
auto agree = [](long, const Error&) { return true; };

const RetryCase kRetries[] = {
    {"DefaultsRunTwiceOneSecondApart", retryDefaults, {1, 2}, false, nullptr, {0, 1}, {}, "rejected test/2"},
    {"DefaultsThroughPromises", retryDefaults, {1, 2}, true, nullptr, {0, 1}, {}, "rejected test/2"},
    {"SucceedsOnTheThirdAttempt", retryCount(3), {1, 2, 0}, false, nullptr, {0, 1, 2}, {}, "fulfilled 42"},
    {"ConditionSeesTheRemainingCounts",
     retryFull(3, 0.25),
     {1, 2, 3, 4},
     true,
     agree,
     {0, 0.25, 0.5, 0.75},
     {3, 2, 1},
     "rejected test/4"},
    {"ConditionRefusesTheFirstRetry",
     retryFull(3, 0.25),
     {1},
     false,
     [](long, const Error&) { return false; },
     {0},
     {3},
     "rejected test/1"},
    {"ConditionSeesTheError",
     retryFull(3, 0.25),
     {5, 6},
     false,
     [](long, const Error& e) { return e.code == 5; },
     {0, 0.25},
     {3, 2},
     "rejected test/6"},
    {"CountZeroRunsOnce", retryCount(0), {1}, false, nullptr, {0}, {}, "rejected test/1"},
    {"NegativeCountRunsOnce", retryFull(-2, 1), {1}, false, agree, {0}, {}, "rejected test/1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Retry, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

// With a plain value the first attempt runs before retry returns, so the result is already
// fulfilled without any runQueues.
TEST_F(SimulatedPromiseTest, RetryWithAPlainValueFulfilsBeforeReturning) {
  auto result = IntPromise::retry(queue, [] { return 7; });
  EXPECT_EQ(outcome(result), "fulfilled 7");
}

// ---- await ---------------------------------------------------------------------------------------------

class AwaitTest : public ::testing::Test {
 protected:
  AwaitTest() {
    platform::dispatch::bindMainQueueToManualLoop();
    DZPPromiseCore::setDefaultDispatchQueue(Queue::main());
  }
  Queue workers = Queue::concurrent("com.duzeva.DZPPromises.test.workers");
};

// A worker thread awaits two promises whose work runs on the main queue, while this main thread
// runs that queue. One await yields a value and the other an error.
TEST_F(AwaitTest, WorkerThreadWaitsForWorkOfTheMainQueue) {
  auto fromMain = IntPromise::run(Queue::main(), [] { return 42; });
  auto failing = IntPromise::run(Queue::main(), [] { return testError(3); });
  std::atomic<bool> done{false};
  std::optional<platform::Result<int>> value, error;
  std::thread worker([&] {
    value.emplace(DZPPromiseAwait(fromMain));
    error.emplace(DZPPromiseAwait(failing));
    done = true;
  });
  // Runs main-queue work until done is set or 60 s pass, and answers whether done was reached.
  EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return done.load(); }, 60));
  worker.join();
  ASSERT_TRUE(value && value->ok());
  EXPECT_EQ(value->value(), 42);
  ASSERT_TRUE(error && !error->ok());
  EXPECT_EQ(show(error->error()), "test/3");
}

TEST_F(AwaitTest, MainThreadKeepsTheMainQueueRunningWhileItWaits) {
  // Blocking the main thread here would wait for ever: the work needs the main queue.
  auto onMain = IntPromise::run(Queue::main(), [] { return 1; }).then([](int v) { return v + 1; });
  auto result = DZPPromiseAwait(onMain);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 2);

  // Work on the worker queue: the await just waits, and a void result is ok.
  auto elsewhere = DZPPromise<void>::run(workers, [] {});
  EXPECT_TRUE(DZPPromiseAwait(elsewhere).ok());
}

// A sync onto an idle queue runs its task on the main thread itself, holding the queue there. A wait
// inside that task must not run main-queue work, which could sync onto the held queue: it blocks, as it
// would on any other thread, and the main queue's work runs after the sync.
TEST_F(AwaitTest, WaitsInsideASyncHeldOnTheMainThreadLeaveTheMainQueueAlone) {
  auto held = Queue::serial("com.duzeva.DZPPromises.test.held");
  struct Case {
    const char* name;
    std::function<void(const IntPromise&)> wait;
  };
  const Case cases[] = {
      {"await", [](const IntPromise& promise) { EXPECT_TRUE(DZPPromiseAwait(promise).ok()); }},
      {"wait for pending promises", [](const IntPromise&) { EXPECT_TRUE(DZPWaitForPendingPromises(60)); }},
  };
  for (const auto& c : cases) {
    auto promise = IntPromise::pendingPromise();
    std::atomic<bool> mainTaskRan{false};
    std::atomic<bool> syncRefused{false};
    platform::dispatch::Semaphore ranSignal;
    // If this task ran inside the wait, its sync onto held would happen while held's task is still
    // on this thread. syncRefused records a refusal by PreconditionFailure.
    Queue::main().async([&] {
      mainTaskRan = true;
      ranSignal.signal();
      try {
        held.sync([] {});
      } catch (const platform::PreconditionFailure&) {
        syncRefused = true;
      }
    });
    // Settles the promise as soon as the main task ran inside the wait (the fault), else a little later.
    std::thread settler([&] {
      ranSignal.wait(0.2);
      promise.fulfill(1);
    });
    bool ranInside = true;
    held.sync([&] {
      c.wait(promise);
      // Read right after the wait returns, still inside held's task, so it tells whether
      // main-queue work ran during the wait.
      ranInside = mainTaskRan;
    });
    settler.join();
    EXPECT_FALSE(ranInside) << c.name;
    // Main-queue work must run afterwards, and its sync onto held, which is free by then, must not
    // be refused.
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return mainTaskRan.load(); }, 60)) << c.name;
    EXPECT_FALSE(syncRefused) << c.name;
  }
}

}  // namespace
}  // namespace promises_test

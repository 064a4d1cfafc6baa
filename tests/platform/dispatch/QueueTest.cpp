#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/Exceptions.h"

namespace {

using namespace platform::dispatch;

class DispatchQueues : public ::testing::Test {
 protected:
  void TearDown() override { shutdownForTests(); }
};

TEST_F(DispatchQueues, KeepsEachProducersOrderAndRunsOneTaskAtATimeUnderContention) {
  constexpr int kProducers = 8;
  constexpr int kTasksEach = 2000;  // many drain batches, so re-posting for fairness is exercised
  auto queue = Queue::serial("test.fifo");
  std::vector<int> lastSeen(kProducers, -1);  // touched only by the queue's tasks
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> outOfOrder{0};
  Group group;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        queue.async(group, [&, p, i] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          if (lastSeen[p] != i - 1) ++outOfOrder;
          lastSeen[p] = i;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(group.wait(60.0));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(lastSeen[p], kTasksEach - 1);
}

TEST_F(DispatchQueues, QueuesTargetingOneQueueRunAsPartOfItsOrder) {
  auto target = Queue::serial("test.target");
  const Queue queues[] = {Queue::serialTargeting("test.a", target), Queue::serialTargeting("test.b", target), target};
  std::vector<std::pair<int, int>> order;  // (queue, task), touched only on the target
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> notCurrent{0};
  Group group;
  target.suspend();  // everything below is queued first, then released at once
  for (int i = 0; i < 100; ++i) {
    for (int q = 0; q < 3; ++q) {
      queues[q].async(group, [&, q, i] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (!target.isCurrent() || !queues[q].isCurrent()) ++notCurrent;
        order.emplace_back(q, i);
        inside.fetch_sub(1);
      });
    }
  }
  target.resume();
  ASSERT_TRUE(group.wait(60.0));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(notCurrent.load(), 0);
  ASSERT_EQ(order.size(), 300u);
  int next[3] = {0, 0, 0};
  for (auto [q, i] : order) EXPECT_EQ(i, next[q]++) << "queue " << q;
}

// Tasks that block until a task queued behind them has run: a pool of fixed size smaller than the number
// of blocked tasks would never get there.
TEST_F(DispatchQueues, PoolGrowsWhenTasksBlockOnWorkQueuedBehindThem) {
  constexpr int kBlocked = 40;
  auto queue = Queue::concurrent("test.elastic");
  Semaphore release;
  Group group;
  for (int i = 0; i < kBlocked; ++i) queue.async(group, [&] { release.wait(); });
  queue.async(group, [&] {
    for (int i = 0; i < kBlocked; ++i) release.signal();
  });
  EXPECT_TRUE(group.wait(60.0));
}

// Each case makes a sync that could never finish; it must be refused instead of hanging the test.
TEST_F(DispatchQueues, SyncThatWouldDeadlockIsRefused) {
  bindMainQueueToManualLoop();
  auto target = Queue::serial("test.deadlock.target");
  auto targeting = Queue::serialTargeting("test.deadlock.targeting", target);
  auto other = Queue::serial("test.deadlock.other");

  // Runs `attempt` as a task of `on` (directly on this thread for the main queue) and answers whether
  // it was refused.
  auto refusedOn = [](const Queue& on, const Queue& onto) {
    std::atomic<bool> refused{false};
    auto attempt = [&] {
      try {
        onto.sync([] {});
      } catch (const platform::PreconditionFailure&) {
        refused = true;
      }
    };
    if (on.isMain()) {
      attempt();
    } else {
      on.sync(attempt);
    }
    return refused.load();
  };

  struct Case {
    const char* name;
    const Queue& on;
    const Queue& onto;
    bool refused;
  };
  const Queue main = Queue::main();
  const Case cases[] = {
      {"onto itself", other, other, true},
      {"onto the queue it targets", targeting, target, true},
      {"onto a queue that targets it", target, targeting, true},
      {"main thread onto the main queue", main, main, true},
      {"onto an unrelated queue", other, target, false},
      {"targeting queue onto an unrelated queue", targeting, other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedOn(c.on, c.onto), c.refused) << c.name;
}

TEST_F(DispatchQueues, SyncAnswersTheResultAndPassesExceptionsBack) {
  auto queue = Queue::serial("test.sync");
  EXPECT_EQ(queue.syncResult([&] { return queue.isCurrent() ? 42 : -1; }), 42);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("from the task"); }), std::runtime_error);
  auto concurrent = Queue::concurrent("test.sync.concurrent");
  EXPECT_EQ(concurrent.syncResult([&] { return *Queue::currentLabel(); }), "test.sync.concurrent");
}

// An idle serial queue runs a synchronous task on the caller's thread, still as a task of that queue and
// still in its order: work already queued runs first, work posted meanwhile runs after it, and a
// suspended queue keeps the task waiting.
TEST_F(DispatchQueues, SyncRunsInPlaceOnAnIdleQueueAndKeepsTheQueuesOrder) {
  auto queue = Queue::serial("test.sync.inplace");
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(queue.syncResult([&] { return queue.isCurrent() && std::this_thread::get_id() == caller; }), true);

  std::vector<std::string> order;  // touched only by the queue's tasks
  Semaphore release;
  queue.async([&] {
    release.wait();
    order.push_back("queued before");
  });
  std::thread([&] { release.signal(); }).detach();
  queue.sync([&] {
    order.push_back("sync");
    queue.async([&] { order.push_back("posted during sync"); });
  });
  queue.sync([&] { order.push_back("next sync"); });
  EXPECT_EQ(order, (std::vector<std::string>{"queued before", "sync", "posted during sync", "next sync"}));

  queue.suspend();
  std::atomic<bool> resumed{false};
  std::atomic<int> ranResumed{-1};
  std::thread waiter([&] { queue.sync([&] { ranResumed = resumed.load() ? 1 : 0; }); });
  resumed = true;
  queue.resume();
  waiter.join();
  EXPECT_EQ(ranResumed.load(), 1);
}

// A task may drop the last handle of the queue it runs on (an object that owns a queue and destroys
// itself from one of its own tasks); what it posted before still runs.
TEST_F(DispatchQueues, SyncTaskMayDropTheLastHandleOfItsQueue) {
  struct Owner {
    Queue queue = Queue::serial("test.sync.owner");
  };
  auto owner = std::make_unique<Owner>();
  Owner* const raw = owner.get();
  Semaphore ran;
  raw->queue.sync([&] {
    raw->queue.async([&] { ran.signal(); });
    owner.reset();
  });
  EXPECT_EQ(owner, nullptr);
  EXPECT_TRUE(ran.wait(60.0));
}

// What a thread's nice value is, read by the thread itself.
int niceOfThisThread() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

struct RunInfo {
  int nice = 0;
  std::thread::id thread;
};
RunInfo here() { return {niceOfThisThread(), std::this_thread::get_id()}; }

// Background workers run at nice 10, the others at the process's priority, also when the first post to
// their pool comes from a background worker (a thread inherits its creator's nice value).
TEST_F(DispatchQueues, WorkersRunAtTheirPoolsPriorityWhoeverStartsThem) {
  const int base = niceOfThisThread();
  auto background = Queue::serial("test.priority.background", QoS::Background);
  struct Case {
    QoS qos;
    int nice;
  };
  const Case cases[] = {{QoS::Utility, base}, {QoS::Default, base}, {QoS::UserInitiated, base}};
  std::vector<int> seen(std::size(cases), -100);
  int backgroundSeen = -100;
  Group group;
  background.async(group, [&] {
    backgroundSeen = niceOfThisThread();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      Queue::serial("test.priority.started", cases[i].qos).async(group, [&seen, i] { seen[i] = niceOfThisThread(); });
    }
  });
  ASSERT_TRUE(group.wait(60.0));
  EXPECT_EQ(backgroundSeen, std::max(base, 10));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i], cases[i].nice) << "QoS " << static_cast<int>(cases[i].qos);
  }
}

// An idle serial queue runs a sync in place whoever calls, at the caller's own priority: a background
// worker that syncs onto a Default queue is neither raised nor sent to a Default worker, the same with
// and without the right to raise a thread's priority (the suite also runs without it). Because the task
// stays on the caller's thread, a cycle through two queues (B syncs onto D, D's task back onto B) is
// seen and refused instead of hanging.
TEST_F(DispatchQueues, SyncRunsInPlaceOnAnIdleQueueWhateverTheCallersPriority) {
  const int base = niceOfThisThread();
  const int backgroundNice = std::max(base, 10);
  auto background = Queue::serial("test.inplace.background", QoS::Background);
  auto standard = Queue::serial("test.inplace.default", QoS::Default);
  auto otherBackground = Queue::serial("test.inplace.background2", QoS::Background);

  struct Case {
    const char* name;
    bool fromBackgroundWorker;
    const Queue& onto;
    int nice;
  };
  const Case cases[] = {
      {"this thread onto a background queue", false, background, base},
      {"this thread onto a default queue", false, standard, base},
      {"background worker onto a background queue", true, otherBackground, backgroundNice},
      {"background worker onto a default queue", true, standard, backgroundNice},
  };
  auto caller = Queue::serial("test.inplace.caller", QoS::Background);
  for (const auto& c : cases) {
    RunInfo from, ran, after;
    auto call = [&] {
      from = here();
      c.onto.sync([&] { ran = here(); });
      after = here();
    };
    if (c.fromBackgroundWorker) {
      Semaphore done;
      caller.async([&] {
        call();
        done.signal();
      });
      ASSERT_TRUE(done.wait(60.0)) << c.name;
    } else {
      call();
    }
    EXPECT_EQ(ran.thread, from.thread) << c.name;
    EXPECT_EQ(ran.nice, c.nice) << c.name;
    EXPECT_EQ(after.nice, from.nice) << c.name;
  }

  std::atomic<bool> refused{false};
  Semaphore done;
  caller.async([&] {
    standard.sync([&] {
      try {
        caller.sync([] {});
      } catch (const platform::PreconditionFailure&) {
        refused = true;
      }
    });
    done.signal();
  });
  ASSERT_TRUE(done.wait(60.0)) << "the cycle through a background and a default queue hung";
  EXPECT_TRUE(refused.load());
}

enum class Outcome { NotRun, Synced, Refused };
void PrintTo(Outcome outcome, std::ostream* out) {
  *out << (outcome == Outcome::NotRun ? "not run" : outcome == Outcome::Synced ? "synced" : "refused");
}

// On the main thread, a sync that runs in place holds its queue on the main thread: main-queue work that
// runs there could sync onto that queue and never finish. So nothing runs the main queue inside it: the
// manual loop's calls are refused and a nested GLib loop leaves the main queue's work for later.
TEST_F(DispatchQueues, MainQueueWorkDoesNotRunInsideASyncHeldOnTheMainThread) {
  auto queue = Queue::serial("test.inplace.main");
  std::atomic<Outcome> outcome{Outcome::NotRun};
  auto postMainTask = [&] {
    outcome = Outcome::NotRun;
    Queue::main().async([&] {
      try {
        queue.sync([] {});
        outcome = Outcome::Synced;
      } catch (const platform::PreconditionFailure&) {
        outcome = Outcome::Refused;
      }
    });
  };

  bindMainQueueToManualLoop();
  postMainTask();
  Outcome inside = Outcome::Synced;
  bool refused = false;
  bool canRun = true;
  queue.sync([&] {
    canRun = Queue::canRunMainQueue();
    try {
      runMainQueueFor(0.01);
    } catch (const platform::PreconditionFailure&) {
      refused = true;
    }
    inside = outcome.load();
  });
  EXPECT_TRUE(Queue::canRunMainQueue());
  EXPECT_FALSE(canRun);
  EXPECT_TRUE(refused);
  EXPECT_EQ(inside, Outcome::NotRun);
  EXPECT_TRUE(runMainQueueUntil([&] { return outcome.load() != Outcome::NotRun; }, 60));
  EXPECT_EQ(outcome.load(), Outcome::Synced);

  GMainContext* context = g_main_context_new();
  bindMainQueueToGLib(context);
  postMainTask();
  queue.sync([&] {
    while (g_main_context_iteration(context, FALSE)) {
    }
    inside = outcome.load();
  });
  EXPECT_EQ(inside, Outcome::NotRun);
  while (outcome.load() == Outcome::NotRun) g_main_context_iteration(context, TRUE);
  EXPECT_EQ(outcome.load(), Outcome::Synced);
  bindMainQueueToManualLoop();
  g_main_context_unref(context);
}

// Suspension is counted: work waits until every suspend is balanced. The simulation shows "not yet run"
// without waiting for time to pass.
TEST(DispatchQueueSuspension, WorkWaitsUntilEverySuspendIsBalanced) {
  Simulation simulation;
  for (auto queue : {Queue::serial("test.suspend.serial"), Queue::concurrent("test.suspend.concurrent"),
                     Queue::main()}) {
    int ran = 0;
    queue.suspend();
    queue.suspend();
    queue.async([&] { ++ran; });
    queue.async([&] { ++ran; });
    simulation.runUntilIdle();
    queue.resume();
    simulation.runUntilIdle();
    EXPECT_EQ(ran, 0) << queue.label();
    queue.resume();
    simulation.runUntilIdle();
    EXPECT_EQ(ran, 2) << queue.label();
    EXPECT_THROW(queue.resume(), platform::PreconditionFailure) << queue.label();
  }
}

}  // namespace

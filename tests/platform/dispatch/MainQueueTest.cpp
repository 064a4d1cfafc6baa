#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Exceptions.h"

namespace {

using namespace platform::dispatch;

// Posts three tasks to the main queue before any binding, one of them from another thread.
struct EarlyPosts {
  std::vector<int> order;  // touched on the main queue only
  std::atomic<bool> ranBeforeBinding{false};
  std::atomic<bool> bound{false};

  void post() {
    Queue::main().async([this] { record(1); });
    std::thread([this] { Queue::main().async([this] { record(2); }); }).join();
    Queue::main().async([this] { record(3); });
  }
  void record(int n) {
    if (!bound) ranBeforeBinding = true;
    if (!Queue::isMainThread() || !Queue::main().isCurrent()) order.push_back(-n);
    order.push_back(n);
  }
};

TEST(DispatchMainQueue, WorkPostedBeforeTheGLibBindingRunsInTheLoopAfterIt) {
  EarlyPosts early;
  early.post();
  std::this_thread::yield();

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  early.bound = true;
  bindMainQueueToGLib(context);
  Queue::main().async([loop] { g_main_loop_quit(loop); });
  g_main_loop_run(loop);

  EXPECT_FALSE(early.ranBeforeBinding.load());
  EXPECT_EQ(early.order, (std::vector<int>{1, 2, 3}));

  // Posts from another thread wake the loop; a task that iterates the context itself (a nested loop,
  // as a modal dialog does) still sees later main-queue work run, in order.
  std::vector<int> order;
  Queue::main().async([&] {
    order.push_back(1);
    std::thread([&] {
      Queue::main().async([&] { order.push_back(2); });
      Queue::main().async([&] { order.push_back(3); });
    }).join();
    while (order.size() < 3) g_main_context_iteration(context, TRUE);
    order.push_back(4);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  // A blocking wait on the main thread iterates the context: other GLib sources are served too.
  std::atomic<bool> idleRan{false};
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, [](gpointer flag) -> gboolean {
    static_cast<std::atomic<bool>*>(flag)->store(true);
    return G_SOURCE_REMOVE;
  }, &idleRan, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
  std::atomic<bool> posted{false};
  std::thread([&] { Queue::main().async([&] { posted = true; }); }).join();
  EXPECT_TRUE(runMainQueueUntil([&] { return idleRan.load() && posted.load(); }, 60.0));

  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  shutdownForTests();
}

TEST(DispatchMainQueue, WorkPostedBeforeTheManualBindingRunsWhenTheLoopIsDrained) {
  EarlyPosts early;
  early.post();
  early.bound = true;
  bindMainQueueToManualLoop();
  EXPECT_TRUE(Queue::isMainThread());
  EXPECT_EQ(drainMainQueue(), 3u);
  EXPECT_EQ(early.order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(early.ranBeforeBinding.load());

  // Work that a worker sends to the main queue runs while the main thread waits in the loop.
  std::atomic<bool> done{false};
  Queue::serial("test.manual.worker").async([&] { Queue::main().async([&] { done = Queue::isMainThread(); }); });
  EXPECT_TRUE(runMainQueueUntil([&] { return done.load(); }, 60.0));
  EXPECT_EQ(Queue::currentLabel(), "main");
  shutdownForTests();
}

TEST(DispatchMainQueue, LoopFunctionsRefuseOtherThreads) {
  bindMainQueueToManualLoop();
  std::atomic<int> refused{0};
  std::thread([&] {
    EXPECT_FALSE(Queue::isMainThread());
    try {
      drainMainQueue();
    } catch (const platform::PreconditionFailure&) {
      ++refused;
    }
    try {
      runMainQueueFor(0.0);
    } catch (const platform::PreconditionFailure&) {
      ++refused;
    }
  }).join();
  EXPECT_EQ(refused.load(), 2);
}

}  // namespace

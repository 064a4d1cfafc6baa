/*
 * Tests NotificationCenter's observer matching, delivery and removal. Each observer registers with
 * an optional name and an optional poster pointer, where nullopt or nullptr matches anything. Each
 * post calls the matching observers in the order they were added, on the posting thread unless the
 * observer gave a dispatch queue. Removal through the returned ObserverToken holds even in the
 * middle of a delivery, releases what the callback captured, and does not return while a call is
 * running on another thread. The queued tests use dispatch::Simulation so that runUntilIdle
 * decides when queued deliveries run, except one that runs on real threads.
 */
#include "platform/notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/Simulation.h"

namespace {

using platform::Value;
using namespace platform::notifications;
namespace dispatch = platform::dispatch;

TEST(NotificationCenter, DeliversToObserversOfTheNameAndPosterOnThePostingThread) {
  NotificationCenter center;
  auto app = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  std::vector<std::string> calls;
  // record builds a callback that logs the label, the notification name and, when present, the
  // userInfo "name" string; who is captured by value so each callback keeps its own label, while
  // calls is shared by all of them.
  auto record = [&](std::string who) {
    return [&calls, who](const Notification& n) {
      calls.push_back(who + ":" + n.name + (n.userInfo.count("name") ? "/" + n.userInfo.at("name").stringValue() : ""));
    };
  };
  // Four observers cover every mix of filters: name only, name and poster, poster only, and
  // neither.
  center.addObserver("changed", nullptr, record("name"));
  center.addObserver("changed", app.get(), record("name+app"));
  center.addObserver(std::nullopt, app.get(), record("app"));
  center.addObserver(std::nullopt, nullptr, record("all"));

  // A null poster matches only the observers without a poster filter, so name+app and app stay
  // silent.
  center.post("changed", nullptr, {{"name", Value("openWindow")}});
  EXPECT_EQ(calls, (std::vector<std::string>{"name:changed/openWindow", "all:changed/openWindow"}));
  calls.clear();
  // Posting with app matches all four, and they are called in the order they were added.
  center.post("changed", app);
  EXPECT_EQ(calls, (std::vector<std::string>{"name:changed", "name+app:changed", "app:changed", "all:changed"}));
  calls.clear();
  // Neither the name nor the poster passes a filter here, so only the catch-all runs.
  center.post("other", other);
  EXPECT_EQ(calls, std::vector<std::string>{"all:other"});

  // The poster reaches the observers.
  std::shared_ptr<void> seen;
  // n.object is the shared_ptr given to post, so the check below compares the same pointer, not an
  // equal value.
  center.addObserver("poster", nullptr, [&](const Notification& n) { seen = n.object; });
  center.post("poster", app);
  EXPECT_EQ(seen, app);
  // defaultCenter hands back the same instance on every call.
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

TEST(NotificationCenter, RemovalDuringDeliveryIsSafeAndFinal) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // The tokens are declared before the callbacks so each lambda can capture them by reference and
  // see the value assigned after addObserver returns.
  ObserverToken first, second, self;
  first = center.addObserver("n", nullptr, [&](const Notification&) {
    calls.push_back("first");
    center.removeObserver(second);  // a later observer of the same post
  });
  second = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("second"); });
  self = center.addObserver("n", nullptr, [&](const Notification&) {
    calls.push_back("self");
    // An observer may remove itself during its own call; it runs this once and never again.
    center.removeObserver(self);
    // An observer added during a post is not called by that post; the second post shows it.
    center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("added"); });
  });
  center.post("n");
  // second is skipped because first removed it before its turn, and the observer added by self
  // waits for the next post.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "self"}));
  calls.clear();
  center.post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));

  // Removing a token twice, or removing a default-constructed token, does nothing.
  center.removeObserver(first);
  center.removeObserver(first);          // twice
  center.removeObserver(ObserverToken{});  // none
  calls.clear();
  center.post("n");
  EXPECT_EQ(calls, std::vector<std::string>{"added"});
}

TEST(NotificationCenter, RemovalReleasesWhatTheCallbackHolds) {
  NotificationCenter center;
  auto state = std::make_shared<int>(0);
  std::weak_ptr<int> watch = state;
  // Once the local is reset, the callback's copy of state is the last owner, so watch expires only
  // when the center drops the callback.
  auto token = center.addObserver("n", nullptr, [state](const Notification&) { ++*state; });
  state.reset();
  center.post("n");
  // Posting alone keeps the callback alive.
  EXPECT_FALSE(watch.expired());
  center.removeObserver(token);
  EXPECT_TRUE(watch.expired());
}

// Whoever removes an observer (its owner's destructor, say) may free what the callback uses as soon as
// removeObserver returns, so a call running on another thread must be over by then.
TEST(NotificationCenter, RemovalWaitsForACallRunningOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  // The callback spins until release, so the call stays open on the poster thread.
  auto token = center.addObserver("n", nullptr, [&](const Notification&) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post("n"); });
  while (!entered) std::this_thread::yield();

  std::atomic<bool> removed{false};
  bool finishedBeforeRemovalReturned = false;
  // removeObserver runs on its own thread because it is expected to block; finished is read right
  // after it returns.
  std::thread remover([&] {
    center.removeObserver(token);
    finishedBeforeRemovalReturned = finished;
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong early return
  // While the callback still spins, the removal must not have returned.
  EXPECT_FALSE(removed);
  release = true;
  remover.join();
  poster.join();
  // finished was already set when removeObserver returned, which shows the removal waited for the
  // running call.
  EXPECT_TRUE(finishedBeforeRemovalReturned);
}

TEST(NotificationCenter, QueuedObserversAreCalledOnTheirQueue) {
  dispatch::Simulation simulation;
  NotificationCenter center;
  auto queue = dispatch::Queue::serial("com.orvendal.test.observer");
  std::vector<std::string> calls;
  center.addObserver("n", nullptr, [&](const Notification& n) {
    EXPECT_TRUE(queue.isCurrent());
    calls.push_back("queued:" + n.userInfo.at("k").stringValue());
  }, queue);
  center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("direct"); });

  center.post("n", nullptr, {{"k", Value("v")}});
  // post has returned after the direct observer ran, but the queued one has not run yet.
  EXPECT_EQ(calls, std::vector<std::string>{"direct"});
  simulation.runUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"direct", "queued:v"}));
}

TEST(NotificationCenter, QueuedDeliveryOfARemovedObserverNeverRuns) {
  dispatch::Simulation simulation;
  NotificationCenter center;
  auto queue = dispatch::Queue::serial("com.orvendal.test.observer");
  int calls = 0;
  auto token = center.addObserver(std::nullopt, nullptr, [&](const Notification&) { ++calls; }, queue);
  // The delivery is already queued when the observer is removed, yet it must not run.
  center.post("n");
  center.removeObserver(token);
  simulation.runUntilIdle();
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenter, QueuedDeliveryOnRealThreads) {
  NotificationCenter center;
  auto queue = dispatch::Queue::serial("com.orvendal.test.observer.threads");
  dispatch::Semaphore delivered;
  std::atomic<bool> onQueue{false};
  auto postingThread = std::this_thread::get_id();
  std::atomic<bool> otherThread{false};
  center.addObserver("n", nullptr, [&](const Notification&) {
    onQueue = queue.isCurrent();
    // The queued call must run on a thread other than the posting one.
    otherThread = std::this_thread::get_id() != postingThread;
    delivered.signal();
  }, queue);
  center.post("n");
  // ASSERT stops the test here rather than reading flags that were never set.
  ASSERT_TRUE(delivered.wait(60.0));
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(otherThread);
}

TEST(NotificationCenter, ObserversComeAndGoWhileOthersPost) {
  NotificationCenter center;
  // Each of four threads observes only its own poster and posts 2000 times, and every hundredth
  // post it adds and removes a catch-all observer, so the observer list changes under concurrent
  // posts.
  constexpr int kThreads = 4, kPosts = 2000;
  std::atomic<int> foreign{0};
  std::vector<std::thread> threads;
  std::vector<int> own(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto me = std::make_shared<int>(t);
      auto token = center.addObserver("tick", me.get(), [&, t](const Notification& n) {
        // A tick from another thread reaching this observer would mean the poster filter failed.
        if (*std::static_pointer_cast<int>(n.object) != t) ++foreign;
        // Delivery runs on the posting thread, so while filtering holds, own[t] is touched only by
        // thread t.
        ++own[t];
      });
      for (int i = 0; i < kPosts; ++i) {
        center.post("tick", me);
        if (i % 100 == 0) {
          auto passer = center.addObserver(std::nullopt, nullptr, [](const Notification&) {});
          center.removeObserver(passer);
        }
      }
      center.removeObserver(token);
      // This post comes after the removal and must not reach the observer, so the count stays at
      // exactly kPosts.
      center.post("tick", me);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(foreign, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(own[t], kPosts);
}

}  // namespace

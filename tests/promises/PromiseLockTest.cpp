// The lock of a promise: nothing that can block runs under it.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "promises/PromiseTestSupport.h"

namespace {
// Called on the creating thread before every thread this process starts, while set.
std::atomic<void (*)()> gBeforeThreadStart{nullptr};
}  // namespace

// Every thread of this test program is started through here, so a test can look at what holds which
// lock at the moment a worker thread is made.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (auto* hook = gBeforeThreadStart.load()) hook();
  return next(thread, attributes, start, argument);
}

namespace promises_test {
namespace {

using platform::dispatch::QoS;

// A thread that reads the promise when asked, so that the reading never waits on the asking thread.
struct Reader {
  std::binary_semaphore asked{0};
  std::binary_semaphore answered{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};
Reader* gReader = nullptr;
std::atomic<bool> gReadWhileStarting{true};

// Settling a promise posts its callbacks; the first post to a pool with no worker starts one. The promise
// is free meanwhile: another thread reads its state while the settling thread is inside that start.
TEST(PromiseLock, WorkersStartedByASettlementFindThePromiseFree) {
  platform::dispatch::bindMainQueueToManualLoop();
  // A pool nothing in this process has used yet, so the callback's post starts its first worker.
  auto queue = Queue::serial("com.duzeva.DZPPromises.test.lock", QoS::Utility);
  auto promise = DZPPromise<int>::pendingPromise();
  platform::dispatch::Semaphore delivered;
  promise.observe(
      queue, [&](int) { delivered.signal(); }, [](const Error&) {});

  Reader reader;
  reader.thread = std::thread([&] {
    for (;;) {
      reader.asked.acquire();
      if (reader.stop) return;
      (void)promise.isPending();
      reader.answered.release();
    }
  });
  gReader = &reader;
  gBeforeThreadStart = [] {
    gReader->asked.release();
    if (!gReader->answered.try_acquire_for(std::chrono::seconds(10))) gReadWhileStarting = false;
  };
  promise.fulfill(1);
  gBeforeThreadStart = nullptr;

  EXPECT_TRUE(gReadWhileStarting.load());
  EXPECT_TRUE(delivered.wait(60.0));
  reader.stop = true;
  reader.asked.release();
  reader.thread.join();
}

}  // namespace
}  // namespace promises_test

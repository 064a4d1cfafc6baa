// The lock of a promise: nothing that can block runs under it, and a waiter that finds it held for
// long sleeps instead of spinning.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

#include "promises/DZPSpinLock.h"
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

char schedulingStateOf(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "tid (name) S ...": the state follows the name's closing parenthesis.
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// A waiter that still finds the lock held after its short spin sleeps in the kernel until it is let go.
TEST(PromiseLock, AWaiterOnALockHeldLongSleeps) {
  dzp::detail::SpinLock lock;
  lock.lock();
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    lock.lock();
    acquired = true;
    lock.unlock();
  });
  bool slept = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!slept && std::chrono::steady_clock::now() < giveUp) {
    const pid_t tid = waiterTid.load();
    slept = tid != 0 && schedulingStateOf(tid) == 'S';
    if (!slept) std::this_thread::yield();
  }
  EXPECT_FALSE(acquired.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(slept);
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace promises_test

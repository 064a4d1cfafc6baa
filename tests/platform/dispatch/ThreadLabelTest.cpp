#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "support/Wait.h"

namespace {

using namespace platform::dispatch;

char gLabelSeenBySignalHandler[64];
volatile sig_atomic_t gSignalHandlerFound = 0;

void readLabelInSignalHandler(int) {
  gSignalHandlerFound =
      threadLabelFor(static_cast<std::int64_t>(syscall(SYS_gettid)), gLabelSeenBySignalHandler, sizeof gLabelSeenBySignalHandler);
}

// Runs the block as a task of the queue on one of its workers (a sync onto an idle queue would run it
// on this thread) and waits for it.
void runOnWorker(const Queue& queue, std::function<void()> block) {
  Semaphore done;
  queue.async([&] {
    block();
    done.signal();
  });
  done.wait();
}

std::string threadName(std::int64_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(DispatchThreadLabels, AWorkerPublishesTheLabelOfTheQueueItRuns) {
  const std::string label = "com.example.labels.a-rather-long-queue-label";
  auto queue = Queue::serial(label, QoS::Utility);
  struct sigaction action {};
  action.sa_handler = readLabelInSignalHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::int64_t tid = 0;
  char seen[64] = {};
  bool found = false;
  std::string name;
  runOnWorker(queue, [&] {
    tid = static_cast<std::int64_t>(syscall(SYS_gettid));
    found = threadLabelFor(tid, seen, sizeof seen);
    name = threadName(tid);
    raise(SIGUSR1);  // handled on this thread before raise returns
  });
  EXPECT_TRUE(found);
  EXPECT_EQ(std::string(seen), label);
  EXPECT_EQ(name, label.substr(0, 15));
  EXPECT_TRUE(gSignalHandlerFound);
  EXPECT_EQ(std::string(gLabelSeenBySignalHandler), label);

  bool inTable = false;
  for (std::size_t i = 0; i < kThreadLabelTableSize; ++i) inTable |= threadLabelTable()[i].tid == tid;
  EXPECT_TRUE(inTable);

  // Once the worker is done with the queue its entry is cleared; a small buffer gets a cut label.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !threadLabelFor(tid, seen, sizeof seen); }));
  char small[5];
  runOnWorker(queue, [&] {
    found = threadLabelFor(static_cast<std::int64_t>(syscall(SYS_gettid)), small, sizeof small);
  });
  EXPECT_TRUE(found);
  EXPECT_STREQ(small, "com.");
  EXPECT_FALSE(threadLabelFor(static_cast<std::int64_t>(syscall(SYS_gettid)), seen, sizeof seen));
  shutdownForTests();
}

}  // namespace

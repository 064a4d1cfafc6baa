#include "platform/dispatch/ExecutionFrames.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/dispatch/QueueImpl.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/dispatch/ThreadLabelsWriter.h"

namespace platform::dispatch::detail {
namespace {

thread_local Frame* tTop = nullptr;
thread_local bool tPoolWorker = false;
thread_local char tThreadName[16] = {};
thread_local std::size_t tTasksRun = 0;
std::atomic<std::int64_t> gMainTid{0};  // 0: the process's initial thread

// Thread names hold 15 characters; renaming costs a system call, so only a change renames.
void nameThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, 15);
  if (std::strncmp(cut, tThreadName, 16) == 0) return;
  std::memcpy(tThreadName, cut, sizeof cut);
  pthread_setname_np(pthread_self(), cut);
}

const QueueImpl* innermostQueueFrame(const Frame* from) {
  for (const Frame* f = from; f; f = f->outer) {
    if (f->queue) return f->queue;
  }
  return nullptr;
}

}  // namespace

QueueFrame::QueueFrame(QueueImpl* queue, Use use) {
  frame_.queue = queue;
  frame_.outer = tTop;
  frame_.heldInPlace = use == Use::HeldInPlace;
  tTop = &frame_;
  publishThreadLabel(queue->label().c_str());
  if (tPoolWorker && use == Use::Task) nameThread(queue->label().c_str());
}

QueueFrame::~QueueFrame() {
  tTop = frame_.outer;
  const QueueImpl* outer = innermostQueueFrame(tTop);
  publishThreadLabel(outer ? outer->label().c_str() : nullptr);
}

LoopFrame::LoopFrame() {
  frame_.outer = tTop;
  tTop = &frame_;
}

LoopFrame::~LoopFrame() { tTop = frame_.outer; }

const QueueImpl* currentQueue() {
  if (tTop && tTop->queue) return tTop->queue;
  return isMainThread() ? mainQueueImpl().get() : nullptr;
}

bool runsOn(const QueueImpl* queue) {
  for (const QueueImpl* q = currentQueue(); q; q = q->target()) {
    if (q == queue) return true;
  }
  return false;
}

bool waitWouldDeadlock(const QueueImpl* queue) {
  // A serial queue is held while a frame of it (or of a queue targeting it) is on this thread's stack,
  // down to the first loop frame; with no loop frame below, the main thread also holds the main queue.
  auto held = [](const QueueImpl* serial) {
    for (const Frame* f = tTop; f; f = f->outer) {
      if (!f->queue) return false;
      for (const QueueImpl* q = f->queue; q; q = q->target()) {
        if (q == serial) return true;
      }
    }
    return serial == mainQueueImpl().get() && isMainThread();
  };
  for (const QueueImpl* q = queue; q; q = q->target()) {
    if (q->isSerial() && held(q)) return true;
  }
  return false;
}

const QueueImpl* queueHeldInPlace() {
  for (const Frame* f = tTop; f; f = f->outer) {
    if (f->heldInPlace) return f->queue;
  }
  return nullptr;
}

bool isMainThread() {
  if (simulationActive()) return onSimulationThread();
  const std::int64_t main = gMainTid.load(std::memory_order_acquire);
  return currentTid() == (main != 0 ? main : static_cast<std::int64_t>(::getpid()));
}

void setMainThread(std::int64_t tid) { gMainTid.store(tid, std::memory_order_release); }

void markPoolWorker(const char* idleName) {
  tPoolWorker = true;
  nameThread(idleName);
}

bool isPoolWorker() { return tPoolWorker; }

std::size_t tasksRunOnThisThread() { return tTasksRun; }
void countTaskRun() { ++tTasksRun; }

}  // namespace platform::dispatch::detail

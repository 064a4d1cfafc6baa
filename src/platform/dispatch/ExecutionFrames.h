#pragma once
// What the calling thread is running: a stack of frames, one per queue whose task is on the thread's
// stack (a serial queue that targets another runs inside a frame of its target). The simulation adds
// loop frames: below one, the thread acts as a run loop, not as a blocked caller.
#include <cstddef>
#include <cstdint>

#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch {
class QueueImpl;
}

namespace platform::dispatch::detail {

struct Frame {
  QueueImpl* queue = nullptr;  // nullptr: a loop frame
  Frame* outer = nullptr;
  bool heldInPlace = false;    // a serial queue held by a sync that runs its task on the caller's thread
};

// Runs a task of `queue` on this thread: the queue becomes current, its label is published in the
// crash reporter's table and, on pool workers, becomes the thread's name. HeldInPlace: the task of a
// sync that holds an idle serial queue on the caller's thread; being short, it leaves the thread's name
// alone (two renames would cost more than the task), and the main queue does not run inside it.
class QueueFrame {
 public:
  enum class Use { Task, HeldInPlace };
  explicit QueueFrame(QueueImpl* queue, Use use = Use::Task);
  ~QueueFrame();
  QueueFrame(const QueueFrame&) = delete;
  QueueFrame& operator=(const QueueFrame&) = delete;

 private:
  Frame frame_;
};

class LoopFrame {
 public:
  LoopFrame();
  ~LoopFrame();
  LoopFrame(const LoopFrame&) = delete;
  LoopFrame& operator=(const LoopFrame&) = delete;

 private:
  Frame frame_;
};

// The queue whose task the calling thread runs: the innermost queue frame, or the main queue on the main
// thread when no queue frame is open.
const QueueImpl* currentQueue();
// True when the calling thread runs `queue` or a queue that targets it.
bool runsOn(const QueueImpl* queue);
// True when waiting here for work of `queue` can never end: a serial queue that `queue`'s work needs
// (itself or one of its targets) is held by a frame on this thread's stack.
bool waitWouldDeadlock(const QueueImpl* queue);
// The serial queue that a sync on this thread holds in place, innermost first; nullptr when none does.
// Main-queue work must not run under such a frame: it would find that queue held, and a sync onto it
// could never finish.
const QueueImpl* queueHeldInPlace();

bool isMainThread();
void setMainThread(std::int64_t tid);

// Pool workers call this once: queue labels then become the thread's name.
void markPoolWorker(const char* idleName);
bool isPoolWorker();

// Counts the tasks run on this thread; the simulation reads it to answer how many tasks ran.
std::size_t tasksRunOnThisThread();
void countTaskRun();

}  // namespace platform::dispatch::detail

#pragma once
// The state behind a Queue handle. A serial queue is a FIFO plus a "scheduled" flag: the first post
// schedules a drain (on the pool of its QoS, on its target queue, or in the simulation) and one drain
// runs at a time. A concurrent queue hands each task to the pool. The main queue is drained by its
// binding (GLib source or manual loop), or by the simulation while one exists.
#include <cstddef>
#include <deque>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/dispatch/Dispatch.h"

namespace platform::dispatch {

// A serial drain runs at most this many tasks before it lets other work of the pool go first.
inline constexpr std::size_t kDrainBatch = 64;

class QueueImpl : public std::enable_shared_from_this<QueueImpl> {
 public:
  enum class Kind { Serial, Concurrent, Main };

  QueueImpl(Kind kind, std::string label, QoS qos, std::shared_ptr<QueueImpl> target, bool isGlobal = false);

  void post(Task task);
  void suspend();
  void resume();
  bool isSuspended() const;

  // Serial queues (and the main queue under simulation): runs one scheduled drain (at most kDrainBatch
  // tasks) on the calling thread. True when work remains: the queue stays scheduled and the caller
  // queues the drain again, behind the work that waits already.
  bool drainBatch() noexcept;
  // drainBatch, then scheduleDrain when work remains.
  void runScheduledDrain() noexcept;
  // A serial queue of its own (no target) that is idle, not suspended and has nothing pending is held by
  // the caller, which then runs a synchronous task on its own thread instead of handing it to a worker
  // and waiting. True when held; releaseHold ends it and drains what was posted meanwhile.
  bool holdIfIdle();
  void releaseHold() noexcept;
  // Main queue under its binding: runs the tasks queued now; answers how many ran.
  std::size_t drainMainQueue() noexcept;
  bool hasRunnableWork() const;
  // Main queue, manual loop: waits until work is runnable or `seconds` passed.
  void waitForRunnableWork(double seconds);
  // Work of a drain that will never run (its simulation ended) is dropped and the queue made idle.
  void abandon();
  // A simulation starts: the main queue hands what it holds to it.
  void adoptIntoSimulation();

  Kind kind() const { return kind_; }
  bool isSerial() const { return kind_ != Kind::Concurrent; }
  const std::string& label() const { return label_; }
  QoS qos() const { return qos_; }
  const QueueImpl* target() const { return target_.get(); }

 private:
  struct Next {
    Task task;              // empty: the drain ends
    bool handOver = false;  // the drain ends and the queue is scheduled again (into a simulation)
  };
  void scheduleDrain();
  Next takeNextForDrain();

  const Kind kind_;
  const std::string label_;
  const QoS qos_;
  const std::shared_ptr<QueueImpl> target_;
  const bool isGlobal_;

  mutable std::mutex mutex_;
  std::condition_variable workArrived_;  // main queue, manual loop
  std::deque<Task> pending_;
  int suspendCount_ = 0;
  bool scheduled_ = false;
};

namespace detail {

// A unit of work for a pool worker or the simulation: a task of a concurrent queue, or (task empty)
// a drain of a serial queue.
struct Job {
  std::shared_ptr<QueueImpl> queue;
  Task task;
  // True when the job must be queued again (a drain that stopped after a full batch).
  bool run() noexcept;
  void abandon();
};

// Hands a job to the simulation when one runs, else to the worker pool of `qos`.
void submit(QoS qos, Job job);

const std::shared_ptr<QueueImpl>& mainQueueImpl();

// Runs a task. An exception escaping a task is a fault of the program: it ends the process through
// std::terminate (SIGABRT, which the crash reporter records), as an exception escaping a thread would.
void runTask(Task& task) noexcept;

}  // namespace detail
}  // namespace platform::dispatch

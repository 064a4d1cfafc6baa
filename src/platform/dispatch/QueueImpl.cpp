/*
 * Implements how each kind of queue places, drains, suspends and resumes its tasks. post places a
 * task: a concurrent queue submits it at once as a Job, a serial queue appends it and schedules a
 * drain when none is scheduled, and the main queue schedules a simulation drain or wakes its
 * binding. scheduled_ is shared by post, drainBatch, holdIfIdle, releaseHold, resume and abandon:
 * whoever sets it owns the one drain in flight, and it is cleared when a drain or hold finds
 * nothing runnable. pending_ and the flag change only under mutex_; submitting, scheduling and
 * waking happen after the lock is released.
 */
#include "platform/dispatch/QueueImpl.h"

#include <chrono>

#include "platform/dispatch/ExecutionFrames.h"
#include "platform/dispatch/MainBinding.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {
using namespace detail;
namespace {

// The drain of a serial queue posted as a task of its target. A drain that is dropped unrun (its
// simulation ended) leaves the queue idle instead of scheduled forever.
class DrainOnTarget {
 public:
  explicit DrainOnTarget(std::shared_ptr<QueueImpl> queue) : queue_(std::move(queue)) {}
  DrainOnTarget(DrainOnTarget&&) = default;
  DrainOnTarget& operator=(DrainOnTarget&&) = delete;
  // A drain dropped unrun still holds its queue; abandon drops its pending tasks and clears
  // scheduled_ so later posts can schedule again.
  ~DrainOnTarget() {
    if (queue_) queue_->abandon();
  }
  void operator()() {
    // Moving the queue out leaves queue_ null, so the destructor after a run does not abandon.
    auto queue = std::move(queue_);
    queue->runScheduledDrain();
  }

 private:
  std::shared_ptr<QueueImpl> queue_;
};

}  // namespace

QueueImpl::QueueImpl(Kind kind, std::string label, QoS qos, std::shared_ptr<QueueImpl> target, bool isGlobal)
    : kind_(kind), label_(std::move(label)), qos_(qos), target_(std::move(target)), isGlobal_(isGlobal) {}

void QueueImpl::post(Task task) {
  switch (kind_) {
    case Kind::Concurrent: {
      {
        std::lock_guard lock(mutex_);
        // While suspended, a concurrent queue keeps tasks in pending_ until resume submits them
        // all.
        if (suspendCount_ > 0) {
          pending_.push_back(std::move(task));
          return;
        }
      }
      submit(qos_, Job{shared_from_this(), std::move(task)});
      return;
    }
    case Kind::Serial: {
      bool schedule = false;
      {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(task));
        // Only the post that sets scheduled_ schedules a drain; later posts just append behind it.
        if (!scheduled_ && suspendCount_ == 0) schedule = scheduled_ = true;
      }
      if (schedule) scheduleDrain();
      return;
    }
    case Kind::Main: {
      bool schedule = false;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        const bool wasEmpty = pending_.empty();
        pending_.push_back(std::move(task));
        if (suspendCount_ == 0) {
          if (simulationActive()) {
            if (!scheduled_) schedule = scheduled_ = true;
          } else if (wasEmpty) {
            wake = true;
            workArrived_.notify_all();
          }
        }
      }
      if (schedule) scheduleDrain();
      if (wake) wakeMainBinding();
      return;
    }
  }
}

void QueueImpl::scheduleDrain() {
  if (kind_ == Kind::Main) {
    // Only a simulation schedules main-queue drains; without one the binding drains it.
    if (auto sim = activeSimulation()) {
      sim->enqueue(Job{shared_from_this(), {}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // The simulation ended before this drain could be enqueued: the flag is cleared and the
      // binding woken so it drains the queue itself.
      scheduled_ = false;
      workArrived_.notify_all();
    }
    wakeMainBinding();
    return;
  }
  if (target_) {
    // A queue with a target drains as one task of that target, so its drains also wait while the
    // target is suspended.
    target_->post(Task(DrainOnTarget(shared_from_this())));
    return;
  }
  submit(qos_, Job{shared_from_this(), {}});
}

QueueImpl::Next QueueImpl::takeNextForDrain() {
  std::lock_guard lock(mutex_);
  if (suspendCount_ > 0 || pending_.empty()) {
    // Clearing the flag ends the drain; the next post schedules a new one.
    scheduled_ = false;
    return {};
  }
  // A simulation began while a real thread drains this queue: the rest of the work belongs to it.
  if (simulationActive() && !onSimulationThread()) return Next{{}, true};
  Task task = std::move(pending_.front());
  pending_.pop_front();
  return Next{std::move(task), false};
}

bool QueueImpl::drainBatch() noexcept {
  {
    QueueFrame frame(this);
    for (std::size_t n = 0; n < kDrainBatch; ++n) {
      Next next = takeNextForDrain();
      if (next.handOver) break;
      // An empty task means takeNextForDrain already cleared scheduled_.
      if (!next.task) return false;
      runTask(next.task);
    }
  }
  std::lock_guard lock(mutex_);
  // Example: with 70 pending, this drain runs 64 and leaves 6, so it stays scheduled and is queued
  // again behind other waiting work.
  const bool more = suspendCount_ == 0 && !pending_.empty();
  if (!more) scheduled_ = false;
  return more;
}

void QueueImpl::runScheduledDrain() noexcept {
  if (drainBatch()) scheduleDrain();
}

bool QueueImpl::holdIfIdle() {
  // A queue with a target, a concurrent queue and the main queue are never held; the caller then
  // uses a hand-off.
  if (kind_ != Kind::Serial || target_) return false;
  std::lock_guard lock(mutex_);
  if (scheduled_ || suspendCount_ > 0 || !pending_.empty()) return false;
  // Held like a running drain: what is posted meanwhile waits behind the caller's task.
  scheduled_ = true;
  return true;
}

void QueueImpl::releaseHold() noexcept {
  {
    std::lock_guard lock(mutex_);
    // Tasks posted during the hold keep scheduled_ set, and the drain scheduled next runs them.
    if (suspendCount_ > 0 || pending_.empty()) {
      scheduled_ = false;
      return;
    }
  }
  scheduleDrain();
}

std::size_t QueueImpl::drainMainQueue() noexcept {
  std::size_t snapshot;
  {
    std::lock_guard lock(mutex_);
    if (simulationActive()) return 0;
    // Only tasks queued at entry count: with 3 queued, if the first posts 2 more, this call runs 3
    // and leaves 2 for the next call.
    snapshot = pending_.size();
  }
  // One task at a time from the shared FIFO (not a private copy), so that a nested loop run by one of
  // these tasks keeps the order.
  std::size_t ran = 0;
  QueueFrame frame(this);
  while (ran < snapshot) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      // Stops early when a nested loop emptied the queue, it was suspended, or a simulation began.
      if (suspendCount_ > 0 || pending_.empty() || simulationActive()) break;
      task = std::move(pending_.front());
      pending_.pop_front();
    }
    runTask(task);
    ++ran;
  }
  return ran;
}

bool QueueImpl::hasRunnableWork() const {
  std::lock_guard lock(mutex_);
  return suspendCount_ == 0 && !pending_.empty() && !simulationActive();
}

void QueueImpl::waitForRunnableWork(double seconds) {
  // Zero, negative or NaN durations return at once; the wait is capped at one hour.
  if (!(seconds > 0)) return;
  std::unique_lock lock(mutex_);
  workArrived_.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 3600.0)),
                        [&] { return suspendCount_ == 0 && !pending_.empty(); });
}

void QueueImpl::abandon() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    // A concurrent queue keeps its pending tasks for resume.
    if (kind_ == Kind::Concurrent) return;
    // The dropped tasks are destroyed after the lock is released, when dropped leaves scope, so
    // their destructors may post.
    dropped.swap(pending_);
    scheduled_ = false;
  }
}

void QueueImpl::adoptIntoSimulation() {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    // Main-queue work posted before the simulation began becomes one simulation drain.
    if (!pending_.empty() && suspendCount_ == 0 && !scheduled_) schedule = scheduled_ = true;
  }
  if (schedule) scheduleDrain();
}

void QueueImpl::suspend() {
  // Global queues ignore suspend and resume alike, so their count stays zero.
  if (isGlobal_) return;
  std::lock_guard lock(mutex_);
  ++suspendCount_;
}

void QueueImpl::resume() {
  if (isGlobal_) return;
  bool schedule = false;
  bool wake = false;
  std::deque<Task> release;
  {
    std::lock_guard lock(mutex_);
    PLATFORM_PRECONDITION(suspendCount_ > 0, "resume of queue '" + label_ + "' without a matching suspend");
    // Only the resume that brings the count to zero releases work; after two suspends the first
    // resume releases nothing.
    if (--suspendCount_ == 0 && !pending_.empty()) {
      switch (kind_) {
        case Kind::Serial:
          if (!scheduled_) schedule = scheduled_ = true;
          break;
        case Kind::Concurrent:
          release.swap(pending_);
          break;
        case Kind::Main:
          if (simulationActive()) {
            if (!scheduled_) schedule = scheduled_ = true;
          } else {
            wake = true;
            workArrived_.notify_all();
          }
          break;
      }
    }
  }
  for (auto& task : release) submit(qos_, Job{shared_from_this(), std::move(task)});
  if (schedule) scheduleDrain();
  if (wake) wakeMainBinding();
}

bool QueueImpl::isSuspended() const {
  std::lock_guard lock(mutex_);
  return suspendCount_ > 0;
}

namespace detail {

void runTask(Task& task) noexcept {
  countTaskRun();
  task();
}

bool Job::run() noexcept {
  // A job without a task is a drain; its result tells the caller whether to queue it again.
  if (!task) return queue->drainBatch();
  {
    QueueFrame frame(queue.get());
    runTask(task);
    // The task is released inside the frame, so its captured state is destroyed as work of its
    // queue.
    task = nullptr;
  }
  return false;
}

void Job::abandon() {
  if (!task && queue) queue->abandon();
}

void submit(QoS qos, Job job) {
  if (simulationActive()) {
    // The simulation may end between the two checks; the job then goes to the pool.
    if (auto sim = activeSimulation()) {
      sim->enqueue(std::move(job));
      return;
    }
  }
  postToPool(qos, std::move(job));
}

const std::shared_ptr<QueueImpl>& mainQueueImpl() {
  // Allocated once and never deleted, so the handle stays valid during static destruction.
  static auto* main = new std::shared_ptr<QueueImpl>(
      std::make_shared<QueueImpl>(QueueImpl::Kind::Main, "main", QoS::UserInitiated, nullptr));
  return *main;
}

}  // namespace detail
}  // namespace platform::dispatch

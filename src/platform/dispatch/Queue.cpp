#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Alarms.h"
#include "platform/dispatch/BlockingWait.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/ExecutionFrames.h"
#include "platform/dispatch/QueueImpl.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {
namespace {

const QueueImpl& require(const std::shared_ptr<QueueImpl>& impl) {
  PLATFORM_PRECONDITION(impl != nullptr, "use of an empty Queue handle");
  return *impl;
}

// Leaves the group once the task has run, or when the task is dropped without running.
class GroupMembership {
 public:
  explicit GroupMembership(Group group) : group_(std::move(group)) {}
  GroupMembership(GroupMembership&& other) noexcept : group_(other.group_), member_(other.member_) {
    other.member_ = false;
  }
  GroupMembership& operator=(GroupMembership&&) = delete;
  ~GroupMembership() { end(); }
  void end() {
    if (member_) {
      member_ = false;
      group_.leave();
    }
  }

 private:
  Group group_;
  bool member_ = true;
};

}  // namespace

Queue Queue::serial(std::string label, QoS qos) {
  return Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Serial, std::move(label), qos, nullptr));
}

Queue Queue::concurrent(std::string label, QoS qos) {
  return Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Concurrent, std::move(label), qos, nullptr));
}

Queue Queue::serialTargeting(std::string label, const Queue& target) {
  const QoS qos = require(target.impl_).qos();
  return Queue(std::make_shared<QueueImpl>(QueueImpl::Kind::Serial, std::move(label), qos, target.impl_));
}

Queue Queue::main() { return Queue(detail::mainQueueImpl()); }

Queue Queue::global(QoS qos) {
  static auto* globals = new std::shared_ptr<QueueImpl>[4] {
    std::make_shared<QueueImpl>(QueueImpl::Kind::Concurrent, "global.background", QoS::Background, nullptr, true),
    std::make_shared<QueueImpl>(QueueImpl::Kind::Concurrent, "global.utility", QoS::Utility, nullptr, true),
    std::make_shared<QueueImpl>(QueueImpl::Kind::Concurrent, "global.default", QoS::Default, nullptr, true),
    std::make_shared<QueueImpl>(QueueImpl::Kind::Concurrent, "global.userinitiated", QoS::UserInitiated, nullptr,
                                true),
  };
  return Queue(globals[static_cast<int>(qos)]);
}

void Queue::async(Task task) const {
  require(impl_);
  PLATFORM_PRECONDITION(static_cast<bool>(task), "Queue::async needs a task");
  impl_->post(std::move(task));
}

void Queue::async(const Group& group, Task task) const {
  require(impl_);
  PLATFORM_PRECONDITION(static_cast<bool>(task), "Queue::async needs a task");
  group.enter();
  impl_->post([membership = GroupMembership(group), task = std::move(task)]() mutable {
    task();
    task = nullptr;  // what the task holds is released before the group hears of it
    membership.end();
  });
}

void Queue::sync(Task task) const {
  const QueueImpl& queue = require(impl_);
  PLATFORM_PRECONDITION(static_cast<bool>(task), "Queue::sync needs a task");
  PLATFORM_PRECONDITION(!detail::waitWouldDeadlock(&queue),
                        "Queue::sync onto '" + queue.label() +
                            "' from work that this queue waits for (the same queue, a queue targeting it or its "
                            "target): it would deadlock");
  if (!queue.isSerial() && !impl_->isSuspended()) {
    // Nothing orders the tasks of a concurrent queue: run it here, as a task of that queue.
    detail::QueueFrame frame(impl_.get());
    task();
    return;
  }
  // An idle serial queue runs the task right here, held for the task's length: the same order as a
  // hand-off to a worker, without two thread wake-ups per call. It runs at the caller's priority, which
  // may be below the queue's (a background worker syncing onto a Default queue): the tasks held this way
  // are short, and a hand-off would cost every such caller two wake-ups for that rare wait.
  if (!detail::simulationActive() && impl_->holdIfIdle()) {
    // The hold owns the queue: the task may drop the last handle of it (this Queue may be a member of
    // an object the task destroys).
    struct Hold {
      std::shared_ptr<QueueImpl> queue;
      ~Hold() { queue->releaseHold(); }
    } hold{impl_};
    detail::QueueFrame frame(hold.queue.get(), detail::QueueFrame::Use::HeldInPlace);
    detail::countTaskRun();
    task();
    return;
  }
  struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr error;
  } completion;
  impl_->post([&completion, &task] {
    try {
      task();
    } catch (...) {
      completion.error = std::current_exception();
    }
    {
      std::lock_guard lock(completion.mutex);
      completion.done = true;
      completion.changed.notify_all();
    }
    detail::notifySimulation();
  });
  detail::blockUntil(completion.mutex, completion.changed, Deadline::forever(), [&] { return completion.done; });
  if (completion.error) std::rethrow_exception(completion.error);
}

void Queue::after(Deadline deadline, Task task) const {
  require(impl_);
  PLATFORM_PRECONDITION(static_cast<bool>(task), "Queue::after needs a task");
  if (deadline.kind == Deadline::Kind::Monotonic && deadline.at <= clock::monotonicTime()) {
    impl_->post(std::move(task));
    return;
  }
  detail::scheduleAlarm(deadline, [queue = impl_, task = std::move(task)]() mutable { queue->post(std::move(task)); });
}

void Queue::suspend() const {
  require(impl_);
  impl_->suspend();
}

void Queue::resume() const {
  require(impl_);
  impl_->resume();
}

bool Queue::isCurrent() const { return detail::runsOn(&require(impl_)); }
const std::string& Queue::label() const { return require(impl_).label(); }
QoS Queue::qos() const { return require(impl_).qos(); }
bool Queue::isMain() const { return impl_ == detail::mainQueueImpl(); }

std::optional<std::string> Queue::currentLabel() {
  if (const QueueImpl* queue = detail::currentQueue()) return queue->label();
  return std::nullopt;
}

bool Queue::isMainThread() { return detail::isMainThread(); }
bool Queue::canRunMainQueue() { return detail::isMainThread() && detail::queueHeldInPlace() == nullptr; }

}  // namespace platform::dispatch

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/BlockingWait.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {

// The count is atomic: entering and leaving a busy group (every promise and promise callback of the
// process shares one) takes no lock. Only the step down to zero locks, to wake waiters and hand out the
// notifications; it checks the count again under the lock, so a group entered again meanwhile keeps them.
struct Group::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<long> count{0};
  std::vector<std::pair<Queue, Task>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() const { state_->count.fetch_add(1, std::memory_order_relaxed); }

void Group::leave() const {
  const long before = state_->count.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) {
    state_->count.fetch_add(1, std::memory_order_relaxed);
    PLATFORM_PRECONDITION(false, "Group::leave without a matching enter");
  }
  if (before == 1) {
    std::vector<std::pair<Queue, Task>> notifications;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->count.load(std::memory_order_acquire) == 0) notifications.swap(state_->notifications);
      state_->changed.notify_all();
    }
    for (auto& [queue, task] : notifications) queue.async(std::move(task));
  }
  detail::notifySimulation();
}

bool Group::wait(Deadline deadline) const {
  return detail::blockUntil(state_->mutex, state_->changed, deadline,
                            [this] { return state_->count.load(std::memory_order_acquire) == 0; });
}

void Group::notify(const Queue& queue, Task task) const {
  PLATFORM_PRECONDITION(queue.valid() && task, "Group::notify needs a queue and a task");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count.load(std::memory_order_acquire) > 0) {
      state_->notifications.emplace_back(queue, std::move(task));
      return;
    }
  }
  queue.async(std::move(task));
}

long Group::count() const { return state_->count.load(std::memory_order_acquire); }

}  // namespace platform::dispatch

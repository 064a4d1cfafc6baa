#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/BlockingWait.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {

struct Group::State {
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;
  std::vector<std::pair<Queue, Task>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void Group::leave() const {
  std::vector<std::pair<Queue, Task>> notifications;
  {
    std::lock_guard lock(state_->mutex);
    PLATFORM_PRECONDITION(state_->count > 0, "Group::leave without a matching enter");
    if (--state_->count == 0) {
      notifications.swap(state_->notifications);
      state_->changed.notify_all();
    }
  }
  for (auto& [queue, task] : notifications) queue.async(std::move(task));
  detail::notifySimulation();
}

bool Group::wait(Deadline deadline) const {
  return detail::blockUntil(state_->mutex, state_->changed, deadline, [this] { return state_->count == 0; });
}

void Group::notify(const Queue& queue, Task task) const {
  PLATFORM_PRECONDITION(queue.valid() && task, "Group::notify needs a queue and a task");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(task));
      return;
    }
  }
  queue.async(std::move(task));
}

long Group::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

}  // namespace platform::dispatch

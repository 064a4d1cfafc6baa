/*
 * Implements a counting semaphore whose count lives in shared State: signal adds one and wakes a
 * waiter, and wait blocks until it can take one or the deadline passes.
 */
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/BlockingWait.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable changed;
  long value = 0;
};

Semaphore::Semaphore(long initial) : state_(std::make_shared<State>()) {
  PLATFORM_PRECONDITION(initial >= 0, "Semaphore needs an initial value >= 0");
  state_->value = initial;
}

void Semaphore::signal() const {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    state_->changed.notify_one();
  }
  detail::notifySimulation();
}

bool Semaphore::wait(Deadline deadline) const {
  return detail::blockUntil(state_->mutex, state_->changed, deadline, [this] {
    // The count drops only inside the check that ends the wait, so one signal releases one waiter.
    if (state_->value <= 0) return false;
    --state_->value;
    return true;
  });
}

}  // namespace platform::dispatch

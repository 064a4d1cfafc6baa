/*
 * Runs submitted operations as tasks of one concurrent queue, in submission order, with a cap on
 * how many run at once. An added operation waits in pending until startReady finds a free slot and
 * the queue is not suspended; it is then posted with a Done completion, and calling or dropping
 * that Done calls finished, which frees the slot and starts the next. State is shared by the
 * handle and by every posted operation through its Done, so it stays alive until the last started
 * operation completes. Waiters sleep on changed until nothing is pending or running.
 */
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/dispatch/BlockingWait.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {

using Operation = UniqueFunction<void(UniqueFunction<void()> done)>;

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  // A non-positive maxConcurrent means no limit: 0 or -3 both become INT_MAX.
  State(std::string name, int maxConcurrent)
      : name(std::move(name)), queue(Queue::concurrent(this->name)), maxConcurrent(maxConcurrent > 0 ? maxConcurrent : INT_MAX) {}

  // Starts the operations that may start now, oldest first.
  void startReady() {
    // Operations are moved out under the lock and posted after it is released. Example: with
    // maxConcurrent 2 and five pending, this call starts two; each later finished starts one more.
    std::vector<Operation> starting;
    {
      std::lock_guard lock(mutex);
      while (!suspended && running < maxConcurrent && !pending.empty()) {
        starting.push_back(std::move(pending.front()));
        pending.pop_front();
        ++running;
      }
    }
    for (auto& op : starting) {
      // The task holds self, so State outlives the OperationQueue handle while an operation is
      // queued or running.
      queue.async([self = shared_from_this(), op = std::move(op)]() mutable { op(Done(self)); });
    }
  }

  void finished() {
    {
      std::lock_guard lock(mutex);
      --running;
      // The notify happens under the lock, so a waiter cannot miss running reaching zero.
      changed.notify_all();
    }
    startReady();
    detail::notifySimulation();
  }

  // Finishes its operation once: when called, or when dropped uncalled (the operation can then never
  // finish otherwise, and the operations behind it would wait forever).
  class Done {
   public:
    explicit Done(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The default move leaves the source's state_ null, so the moved-from Done's destructor does
    // nothing and only the last holder finishes.
    Done(Done&&) = default;
    Done& operator=(Done&&) = delete;
    ~Done() { (*this)(); }
    void operator()() {
      // Moving state_ out makes any second call, or the destructor after a call, do nothing.
      if (auto state = std::move(state_)) state->finished();
    }

   private:
    std::shared_ptr<State> state_;
  };

  const std::string name;
  const Queue queue;
  const int maxConcurrent;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Operation> pending;
  int running = 0;
  bool suspended = false;
};

OperationQueue::OperationQueue(std::string name, int maxConcurrent)
    : state_(std::make_shared<State>(std::move(name), maxConcurrent)) {}

OperationQueue::~OperationQueue() = default;

void OperationQueue::addAsyncOperation(UniqueFunction<void(UniqueFunction<void()> done)> start) {
  PLATFORM_PRECONDITION(static_cast<bool>(start), "OperationQueue needs an operation");
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(std::move(start));
  }
  state_->startReady();
}

void OperationQueue::addOperation(Task block) {
  PLATFORM_PRECONDITION(static_cast<bool>(block), "OperationQueue needs an operation");
  addAsyncOperation([block = std::move(block)](UniqueFunction<void()> done) mutable {
    block();
    // The block and what it captured are released before done reports the finish, so a waiter
    // woken by it sees that state already gone.
    block = nullptr;
    done();
  });
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(state_->mutex);
    // Suspension only stops new starts; operations already running go on.
    state_->suspended = suspended;
  }
  if (!suspended) state_->startReady();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

void OperationQueue::cancelAllOperations() {
  std::deque<Operation> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // Only pending operations are dropped; running ones continue and keep their slots until they
    // finish. The dropped ones are destroyed after the lock is released, when dropped leaves
    // scope.
    dropped.swap(state_->pending);
    state_->changed.notify_all();
  }
  detail::notifySimulation();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  // Waiting from an operation of this queue would wait on itself, since running counts it.
  PLATFORM_PRECONDITION(!state_->queue.isCurrent(),
                        "OperationQueue '" + state_->name + "': waiting for all operations from one of them");
  detail::blockUntil(state_->mutex, state_->changed, Deadline::forever(),
                     [this] { return state_->pending.empty() && state_->running == 0; });
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending.size() + static_cast<std::size_t>(state_->running);
}

const std::string& OperationQueue::name() const { return state_->name; }

}  // namespace platform::dispatch

#include <cmath>
#include <memory>
#include <utility>

#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "promises/DZPBlockRecycler.h"
#include "promises/DZPPromiseCore.h"

using platform::Error;
using platform::dispatch::Deadline;
using platform::dispatch::Group;

namespace {

std::mutex& defaultQueueMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

DZPPromiseCore::Queue& defaultQueueSlot() {
  static auto* queue = new DZPPromiseCore::Queue(DZPPromiseCore::Queue::main());
  return *queue;
}

}  // namespace

namespace dzp::detail {

void requireParameter(bool present, const char* name) {
  if (!present) throw platform::PreconditionFailure(std::string("Invalid parameter not satisfying: ") + name);
}

platform::dispatch::Seconds intervalOrZero(platform::dispatch::Seconds interval) {
  return std::isnan(interval) ? 0 : interval;
}

}  // namespace dzp::detail

Error DZPPromiseError(DZPPromiseErrorCode code) { return Error(DZPPromiseErrorDomain, code); }

// ---- class-wide state --------------------------------------------------------------------------------

DZPPromiseCore::Queue DZPPromiseCore::defaultDispatchQueue() {
  std::lock_guard lock(defaultQueueMutex());
  return defaultQueueSlot();
}

void DZPPromiseCore::setDefaultDispatchQueue(Queue queue) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  std::lock_guard lock(defaultQueueMutex());
  defaultQueueSlot() = std::move(queue);
}

const Group& DZPPromiseCore::dispatchGroup() {
  static const auto* group = new Group();
  return *group;
}

// ---- creation and settlement -------------------------------------------------------------------------

DZPPromiseCore::DZPPromiseCore(Passkey, State state) : state_(state) {
  if (state == State::Pending) dispatchGroup().enter();
}

DZPPromiseCore::~DZPPromiseCore() {
  for (ObserverNode* node = firstObserver_; node != nullptr;) delete std::exchange(node, node->next);
  // A promise abandoned while pending must not keep waiters waiting for it.
  if (state_ == State::Pending) dispatchGroup().leave();
}

DZPPromiseCore::Ptr DZPPromiseCore::makePending() {
  return std::allocate_shared<DZPPromiseCore>(dzp::detail::RecyclingAllocator<DZPPromiseCore>(), Passkey{}, State::Pending);
}

DZPPromiseCore::Ptr DZPPromiseCore::makeResolved(Resolution resolution) {
  if (auto* promise = std::get_if<Ptr>(&resolution.outcome)) {
    dzp::detail::requireParameter(*promise != nullptr, "promise");
    return std::move(*promise);
  }
  if (auto* error = std::get_if<Error>(&resolution.outcome)) {
    auto promise = std::allocate_shared<DZPPromiseCore>(dzp::detail::RecyclingAllocator<DZPPromiseCore>(), Passkey{}, State::Rejected);
    promise->error_ = std::move(*error);
    return promise;
  }
  auto promise = std::allocate_shared<DZPPromiseCore>(dzp::detail::RecyclingAllocator<DZPPromiseCore>(), Passkey{}, State::Fulfilled);
  promise->value_ = std::move(std::get<Box>(resolution.outcome));
  return promise;
}

void DZPPromiseCore::fulfill(Box value) { settle(State::Fulfilled, std::move(value), Error()); }

void DZPPromiseCore::reject(Error error) { settle(State::Rejected, nullptr, std::move(error)); }

void DZPPromiseCore::resolve(Resolution resolution, const Queue& followOn) {
  if (auto* error = std::get_if<Error>(&resolution.outcome)) return reject(std::move(*error));
  if (auto* value = std::get_if<Box>(&resolution.outcome)) return fulfill(std::move(*value));
  const Ptr& other = std::get<Ptr>(resolution.outcome);
  dzp::detail::requireParameter(other != nullptr, "promise");
  other->whenSettled(followOn, [self = shared_from_this()](const DZPPromiseCore& settled) {
    if (settled.state_ == State::Fulfilled) {
      self->fulfill(settled.value_);
    } else {
      self->reject(settled.error_);
    }
  });
}

void DZPPromiseCore::settle(State state, Box value, Error error) {
  // Declared before the lock so that the objects kept for the pending time die after it is released:
  // their destructors may touch other promises.
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(mutex_);
  if (state_ != State::Pending) return;
  if (state == State::Fulfilled) {
    value_ = std::move(value);
  } else {
    error_ = std::move(error);
  }
  state_ = state;
  released.swap(pendingObjects_);
  // The callbacks join the group before the promise leaves it, so the group is never empty in between.
  // They are posted under the lock, so that a callback registered later on the same serial queue cannot
  // overtake them.
  // The first callback takes over the promise's own membership instead of joining and leaving.
  bool membershipHeld = true;
  if (std::exchange(hasInlineObserver_, false)) post(nullptr, std::exchange(membershipHeld, false));
  for (ObserverNode* node = std::exchange(firstObserver_, nullptr); node != nullptr;) {
    std::unique_ptr<ObserverNode> owned(std::exchange(node, node->next));
    post(std::move(owned), std::exchange(membershipHeld, false));
  }
  lastObserver_ = nullptr;
  if (membershipHeld) dispatchGroup().leave();
}

void DZPPromiseCore::post(std::unique_ptr<ObserverNode> node, bool adoptMembership) {
  // The inline observer is touched by nothing else once the promise has settled: its task owns it.
  const Queue queue = std::move(node ? node->queue : inlineObserver_.queue);
  auto ticket = adoptMembership ? dzp::detail::GroupTicket(dzp::detail::GroupTicket::Adopt{}) : dzp::detail::GroupTicket();
  queue.async([self = shared_from_this(), node = std::move(node), ticket = std::move(ticket)]() mutable {
    if (node) {
      node->callback(*self);
      // What the callback holds is released before the group hears of it.
      node.reset();
    } else {
      self->inlineObserver_.callback(*self);
      self->inlineObserver_.callback = nullptr;
    }
    self.reset();
    ticket.leave();
  });
}

DZPPromiseCore::State DZPPromiseCore::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

DZPPromiseCore::Box DZPPromiseCore::value() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Fulfilled ? value_ : nullptr;
}

std::optional<Error> DZPPromiseCore::error() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::Rejected) return std::nullopt;
  return error_;
}

void DZPPromiseCore::addPendingObject(std::shared_ptr<const void> object) {
  dzp::detail::requireParameter(object != nullptr, "object");
  std::lock_guard lock(mutex_);
  if (state_ == State::Pending) pendingObjects_.push_back(std::move(object));
}

// ---- observing and chaining --------------------------------------------------------------------------

void DZPPromiseCore::whenSettled(const Queue& queue, platform::UniqueFunction<void(const DZPPromiseCore&)> callback) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  std::unique_lock lock(mutex_);
  if (state_ == State::Pending && !hasInlineObserver_ && firstObserver_ == nullptr) {
    inlineObserver_.queue = queue;
    inlineObserver_.callback = std::move(callback);
    hasInlineObserver_ = true;
    return;
  }
  lock.unlock();
  auto node = std::make_unique<ObserverNode>(ObserverNode{queue, std::move(callback), nullptr});
  lock.lock();
  if (state_ == State::Pending) {
    ObserverNode* added = node.release();
    if (lastObserver_ != nullptr) {
      lastObserver_->next = added;
    } else {
      firstObserver_ = added;
    }
    lastObserver_ = added;
  } else {
    post(std::move(node));
  }
}

void DZPPromiseCore::observe(const Queue& queue, platform::UniqueFunction<void(const Box&)> onFulfill,
                             platform::UniqueFunction<void(const Error&)> onReject) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(onFulfill), "onFulfill");
  dzp::detail::requireParameter(static_cast<bool>(onReject), "onReject");
  whenSettled(
      queue, [onFulfill = std::move(onFulfill), onReject = std::move(onReject)](const DZPPromiseCore& settled) mutable {
        if (settled.state_ == State::Fulfilled) {
          onFulfill(settled.value_);
        } else {
          onReject(settled.error_);
        }
      });
}

DZPPromiseCore::Ptr DZPPromiseCore::chain(const Queue& queue, FulfillTransform onFulfill, RejectTransform onReject) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  auto chained = makePending();
  chained->chainedOnFulfill_ = std::move(onFulfill);
  chained->chainedOnReject_ = std::move(onReject);
  whenSettled(queue, [chained, queue](const DZPPromiseCore& settled) {
    FulfillTransform onFulfill = std::move(chained->chainedOnFulfill_);
    RejectTransform onReject = std::move(chained->chainedOnReject_);
    if (settled.state_ == State::Fulfilled) {
      chained->resolve(onFulfill ? onFulfill(settled.value_) : Resolution(settled.value_), queue);
    } else {
      chained->resolve(onReject ? onReject(settled.error_) : Resolution(settled.error_), queue);
    }
  });
  return chained;
}

std::string DZPPromiseCore::description(const std::function<std::string(const Box&)>& describeValue) const {
  const void* address = this;
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Fulfilled:
      return platform::format("<%@ %p> Fulfilled: %@", "DZPPromise", address, describeValue(value_));
    case State::Rejected:
      return platform::format("<%@ %p> Rejected: %@", "DZPPromise", address, error_);
    case State::Pending:
      break;
  }
  return platform::format("<%@ %p> Pending", "DZPPromise", address);
}

// ---- waiting for promise work ------------------------------------------------------------------------

bool DZPWaitForPendingPromises(double timeout) {
  const Group& group = DZPPromiseCore::dispatchGroup();
  const Deadline deadline = Deadline::in(dzp::detail::intervalOrZero(timeout));
  if (group.wait(Deadline::in(0.01))) return true;
  while (true) {
    if (Deadline::now().at > deadline.at) return false;
    if (platform::dispatch::Queue::isMainThread()) {
      // Callbacks aimed at the main queue must be able to run while the main thread waits for them.
      platform::dispatch::runMainQueueFor(0.01);
      if (group.wait(Deadline::now())) return true;
    } else if (group.wait(Deadline::in(0.01))) {
      return true;
    }
  }
}

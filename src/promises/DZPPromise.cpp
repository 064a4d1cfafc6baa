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
    promise->error_ = std::make_unique<const Error>(std::move(*error));
    return promise;
  }
  auto promise = std::allocate_shared<DZPPromiseCore>(dzp::detail::RecyclingAllocator<DZPPromiseCore>(), Passkey{}, State::Fulfilled);
  promise->value_ = std::move(std::get<Box>(resolution.outcome));
  return promise;
}

void DZPPromiseCore::fulfill(Box value) { settle(State::Fulfilled, std::move(value), nullptr); }

void DZPPromiseCore::reject(Error error) {
  settle(State::Rejected, nullptr, std::make_unique<const Error>(std::move(error)));
}

const Error& DZPPromiseCore::settledError() const {
  static const auto* none = new Error();
  return error_ ? *error_ : *none;
}

void DZPPromiseCore::resolve(Resolution resolution, const Queue& followOn) {
  if (auto* error = std::get_if<Error>(&resolution.outcome)) return reject(std::move(*error));
  if (auto* value = std::get_if<Box>(&resolution.outcome)) return fulfill(std::move(*value));
  const Ptr& other = std::get<Ptr>(resolution.outcome);
  dzp::detail::requireParameter(other != nullptr, "promise");
  other->whenSettled(followOn, [self = shared_from_this()](const DZPPromiseCore& settled, const Queue&) {
    if (settled.state_ == State::Fulfilled) {
      self->fulfill(settled.value_);
    } else {
      self->reject(settled.settledError());
    }
  });
}

void DZPPromiseCore::settle(State state, Box value, std::unique_ptr<const Error> error) {
  // Declared before the lock so that the objects kept for the pending time (and a value or error that
  // came too late) die after it is released: their destructors may touch other promises.
  std::unique_ptr<std::vector<std::shared_ptr<const void>>> released;
  bool inlineObserver = false;
  ObserverNode* observers = nullptr;
  bool delivering = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) return;
    if (state == State::Fulfilled) {
      value_ = std::move(value);
    } else {
      error_ = std::move(error);
    }
    state_ = state;
    released = std::move(pendingObjects_);
    inlineObserver = std::exchange(hasInlineObserver_, false);
    observers = std::exchange(firstObserver_, nullptr);
    lastObserver_ = nullptr;
    // The callbacks are posted once the lock is let go (a post may start a worker thread). Until that is
    // done, callbacks registered meanwhile join the list behind them, so that none overtakes them on
    // the same serial queue.
    delivering = delivering_ = inlineObserver || observers != nullptr;
  }
  // The callbacks join the group before the promise leaves it, so the group is never empty in between.
  // The first callback takes over the promise's own membership instead of joining and leaving.
  bool membershipHeld = true;
  if (inlineObserver) post(nullptr, std::exchange(membershipHeld, false));
  while (delivering) {
    for (ObserverNode* node = observers; node != nullptr;) {
      std::unique_ptr<ObserverNode> owned(std::exchange(node, node->next));
      post(std::move(owned), std::exchange(membershipHeld, false));
    }
    std::lock_guard lock(mutex_);
    observers = std::exchange(firstObserver_, nullptr);
    lastObserver_ = nullptr;
    delivering = delivering_ = observers != nullptr;
  }
  if (membershipHeld) dispatchGroup().leave();
}

void DZPPromiseCore::post(std::unique_ptr<ObserverNode> node, bool adoptMembership) {
  auto ticket =
      adoptMembership ? dzp::detail::GroupTicket(dzp::detail::GroupTicket::Adopt{}) : dzp::detail::GroupTicket();
  if (!node) {
    // The inline observer is touched by nothing else once the promise has settled: its task owns the
    // callback. Its queue stays in place until the promise dies, so the post needs no handle of its own:
    // whoever settles this promise holds it until the post has returned.
    inlineObserver_.queue.async([self = shared_from_this(), ticket = std::move(ticket)]() mutable {
      self->inlineObserver_.callback(*self, self->inlineObserver_.queue);
      // What the callback holds is released before the group hears of it.
      self->inlineObserver_.callback = nullptr;
      self.reset();
      ticket.leave();
    });
    return;
  }
  // A node goes into its task, which may have run and freed it before the post returns.
  const Queue queue = node->queue;
  queue.async([self = shared_from_this(), node = std::move(node), ticket = std::move(ticket)]() mutable {
    node->callback(*self, node->queue);
    node.reset();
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
  // The error is written once, before the state leaves pending: it is copied without the lock.
  if (state() != State::Rejected) return std::nullopt;
  return *error_;
}

void DZPPromiseCore::addPendingObject(std::shared_ptr<const void> object) {
  dzp::detail::requireParameter(object != nullptr, "object");
  std::lock_guard lock(mutex_);
  if (state_ != State::Pending) return;
  if (!pendingObjects_) pendingObjects_ = std::make_unique<std::vector<std::shared_ptr<const void>>>();
  pendingObjects_->push_back(std::move(object));
}

// ---- observing and chaining --------------------------------------------------------------------------

void DZPPromiseCore::whenSettled(const Queue& queue, SettledCallback callback) {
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
  // While the settling thread still posts, a callback joins the list behind the ones it posts.
  if (state_ == State::Pending || delivering_) {
    ObserverNode* added = node.release();
    if (lastObserver_ != nullptr) {
      lastObserver_->next = added;
    } else {
      firstObserver_ = added;
    }
    lastObserver_ = added;
  } else {
    lock.unlock();
    post(std::move(node));
  }
}

void DZPPromiseCore::observe(const Queue& queue, platform::UniqueFunction<void(const Box&)> onFulfill,
                             platform::UniqueFunction<void(const Error&)> onReject) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(onFulfill), "onFulfill");
  dzp::detail::requireParameter(static_cast<bool>(onReject), "onReject");
  whenSettled(
      queue, [onFulfill = std::move(onFulfill), onReject = std::move(onReject)](const DZPPromiseCore& settled,
                                                                                  const Queue&) mutable {
        if (settled.state_ == State::Fulfilled) {
          onFulfill(settled.value_);
        } else {
          onReject(*settled.error_);
        }
      });
}

DZPPromiseCore::Ptr DZPPromiseCore::chain(const Queue& queue, FulfillTransform onFulfill, RejectTransform onReject) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  auto chained = makePending();
  if (onFulfill && onReject) {
    chained->ownWork_.emplace<std::unique_ptr<BothTransforms>>(
        new BothTransforms{std::move(onFulfill), std::move(onReject)});
  } else if (onFulfill) {
    chained->ownWork_.emplace<FulfillTransform>(std::move(onFulfill));
  } else if (onReject) {
    chained->ownWork_.emplace<RejectTransform>(std::move(onReject));
  }
  // The link holds no queue of its own: it is given the one it runs on.
  whenSettled(queue, [chained](const DZPPromiseCore& settled, const Queue& queue) {
    chained->runChainStep(settled, queue);
  });
  return chained;
}

void DZPPromiseCore::runChainStep(const DZPPromiseCore& settled, const Queue& queue) {
  // Taken out of the promise, so that what the transforms hold is released once this step is over.
  OwnWork work = std::move(ownWork_);
  FulfillTransform* onFulfill = std::get_if<FulfillTransform>(&work);
  RejectTransform* onReject = std::get_if<RejectTransform>(&work);
  if (auto* both = std::get_if<std::unique_ptr<BothTransforms>>(&work)) {
    onFulfill = &(*both)->onFulfill;
    onReject = &(*both)->onReject;
  }
  if (settled.state_ == State::Fulfilled) {
    resolve(onFulfill != nullptr ? (*onFulfill)(settled.value_) : Resolution(settled.value_), queue);
  } else {
    resolve(onReject != nullptr ? (*onReject)(*settled.error_) : Resolution(*settled.error_), queue);
  }
}

std::string DZPPromiseCore::description(const std::function<std::string(const Box&)>& describeValue) const {
  const void* address = this;
  // Value and error are written once, before the state leaves pending: they are described without the
  // lock.
  switch (state()) {
    case State::Fulfilled:
      return platform::format("<%@ %p> Fulfilled: %@", "DZPPromise", address, describeValue(value_));
    case State::Rejected:
      return platform::format("<%@ %p> Rejected: %@", "DZPPromise", address, *error_);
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
    if (platform::dispatch::Queue::canRunMainQueue()) {
      // Callbacks aimed at the main queue must be able to run while the main thread waits for them.
      platform::dispatch::runMainQueueFor(0.01);
      if (group.wait(Deadline::now())) return true;
    } else if (group.wait(Deadline::in(0.01))) {
      return true;
    }
  }
}

#pragma once
// The untyped heart of DZPPromise: one shared state per promise, settled once, with its observers, and
// every combinator written once over type-erased values. DZPPromise<T> (DZPPromise.h) is the typed face
// that callers use; it only converts values on the way in and out.
//
// Every callback runs asynchronously on the queue the caller names, as a member of one process-wide
// dispatch group that also counts every pending promise, so that DZPWaitForPendingPromises can tell when
// no promise work is left.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UniqueFunction.h"
#include "promises/DZPSpinLock.h"

inline constexpr const char* DZPPromiseErrorDomain = "com.duzeva.DZPPromises.Error";

enum DZPPromiseErrorCode : std::int64_t {
  DZPPromiseErrorCodeTimedOut = 1,
  DZPPromiseErrorCodeValidationFailure = 2,
};

class DZPPromiseCore;
using DZPPromiseCorePtr = std::shared_ptr<DZPPromiseCore>;

// What a callback hands back: a value (type-erased, empty for "no value"), an error (the promise
// rejects), or another promise to follow.
struct DZPAnyResolution {
  using Box = std::shared_ptr<const void>;
  std::variant<Box, platform::Error, DZPPromiseCorePtr> outcome;

  DZPAnyResolution() = default;
  DZPAnyResolution(Box value) : outcome(std::move(value)) {}
  DZPAnyResolution(platform::Error error) : outcome(std::move(error)) {}
  DZPAnyResolution(DZPPromiseCorePtr promise) : outcome(std::move(promise)) {}
};

class DZPPromiseCore : public std::enable_shared_from_this<DZPPromiseCore> {
  struct Passkey {};

 public:
  using Box = DZPAnyResolution::Box;
  using Ptr = DZPPromiseCorePtr;
  using Queue = platform::dispatch::Queue;
  using Seconds = platform::dispatch::Seconds;
  using Resolution = DZPAnyResolution;
  using FulfillTransform = platform::UniqueFunction<Resolution(const Box& value)>;
  using RejectTransform = platform::UniqueFunction<Resolution(const platform::Error& error)>;

  enum class State : int { Pending = 0, Fulfilled = 1, Rejected = 2 };

  // ---- class-wide state ------------------------------------------------------------------------------

  // The queue of every call that names none: the main queue until changed.
  static Queue defaultDispatchQueue();
  static void setDefaultDispatchQueue(Queue queue);
  // Counts every pending promise and every queued or running promise callback of the process.
  static const platform::dispatch::Group& dispatchGroup();

  // ---- creation and settlement -----------------------------------------------------------------------

  static Ptr makePending();
  // A value or an error gives a settled promise (which never counts as pending); a promise is itself.
  static Ptr makeResolved(Resolution resolution);

  DZPPromiseCore(Passkey, State state);
  ~DZPPromiseCore();
  DZPPromiseCore(const DZPPromiseCore&) = delete;
  DZPPromiseCore& operator=(const DZPPromiseCore&) = delete;

  // A second settlement is ignored.
  void fulfill(Box value);
  void reject(platform::Error error);
  // A value fulfils, an error rejects, a promise is followed (observed on the queue).
  void resolve(Resolution resolution, const Queue& followOn);

  State state() const;
  bool isPending() const { return state() == State::Pending; }
  bool isFulfilled() const { return state() == State::Fulfilled; }
  bool isRejected() const { return state() == State::Rejected; }
  // Empty unless fulfilled.
  Box value() const;
  std::optional<platform::Error> error() const;
  // Only for a promise known to be settled (inside its callbacks): both are written once, before the
  // state leaves pending, so reading them needs no lock.
  const Box& settledValue() const { return value_; }
  const platform::Error& settledError() const;
  State settledState() const { return state_; }

  // Keeps the object alive while the promise is pending; on a settled promise it does nothing.
  void addPendingObject(std::shared_ptr<const void> object);

  // Exactly one of the two runs, on the queue, once the promise has settled; never on the caller's stack.
  void observe(const Queue& queue, platform::UniqueFunction<void(const Box&)> onFulfill,
               platform::UniqueFunction<void(const platform::Error&)> onReject);
  // The same with one callback that reads the outcome from the settled promise (settledState and
  // friends) and is given the queue it runs on. Callbacks given to one serial queue run in the order
  // they were registered.
  using SettledCallback = platform::UniqueFunction<void(const DZPPromiseCore& settled, const Queue& queue)>;
  void whenSettled(const Queue& queue, SettledCallback callback);
  // A new promise that settles from this one through the transforms; a missing transform passes the
  // outcome on unchanged.
  Ptr chain(const Queue& queue, FulfillTransform onFulfill, RejectTransform onReject);

  // "<DZPPromise 0x…> Fulfilled: …", "… Rejected: …" or "… Pending".
  std::string description(const std::function<std::string(const Box&)>& describeValue) const;

  // ---- combinators (one source each) -----------------------------------------------------------------

  Ptr then(const Queue& queue, FulfillTransform work);
  Ptr catchError(const Queue& queue, platform::UniqueFunction<void(const platform::Error&)> reject);
  Ptr recover(const Queue& queue, RejectTransform recovery);
  Ptr always(const Queue& queue, platform::UniqueFunction<void()> work);
  Ptr validate(const Queue& queue, platform::UniqueFunction<bool(const Box& value)> predicate);
  static Ptr run(const Queue& queue, platform::UniqueFunction<Resolution()> work);
  // The work settles the promise it is given, through resolve (followOn: the same queue) or reject.
  static Ptr async(const Queue& queue, platform::UniqueFunction<void(const Ptr& promise)> work);

  // Builds the value of an all/any result from the outcomes of the inputs, in input order: the value box
  // of each fulfilled input, the error of each rejected one.
  using Combiner = std::function<Box(const std::vector<Resolution>& outcomes)>;
  static Ptr all(const Queue& queue, std::vector<Resolution> inputs, Combiner combine);
  static Ptr any(const Queue& queue, std::vector<Resolution> inputs, Combiner combine);
  static Ptr race(const Queue& queue, std::vector<Resolution> inputs);
  // reducer(partial value, item index) for each of itemCount items; no items answer this promise itself.
  Ptr reduce(const Queue& queue, std::size_t itemCount,
             std::function<Resolution(const Box& partial, std::size_t index)> reducer);

  Ptr delay(const Queue& queue, Seconds interval);
  Ptr timeout(const Queue& queue, Seconds interval);
  using RetryCondition = std::function<bool(long remaining, const platform::Error& error)>;
  static Ptr attempts(const Queue& queue, long count, Seconds delay, RetryCondition condition,
                      platform::UniqueFunction<Resolution()> work);
  // Blocks the calling thread until the promise has settled (on the main thread it keeps the main queue
  // running meanwhile).
  static void await(const Ptr& promise);

 private:
  // One callback waiting for the settlement, in a list kept in registration order. A node goes whole into
  // the task that runs it, so posting a callback allocates nothing more.
  struct ObserverNode {
    Queue queue;
    SettledCallback callback;
    ObserverNode* next = nullptr;
  };
  // Settles under the lock and posts the callbacks after it; the error (rejections only) was boxed
  // before it was taken.
  void settle(State state, Box value, std::unique_ptr<const platform::Error> error);
  // A node of the list, or (none) the first observer, which waits inside the promise itself. The task
  // joins the promise group, or takes over the membership the settling promise held (adopt).
  void post(std::unique_ptr<ObserverNode> node, bool adoptMembership = false);

  // What a promise made by chain or run keeps until its one task runs: kept here rather than in the
  // observer of its source, so that the observer and the posted task stay small. A chain link has one
  // transform, or (always) both; only a promise made by run holds work.
  struct BothTransforms {
    FulfillTransform onFulfill;
    RejectTransform onReject;
  };
  using OwnWork = std::variant<std::monostate, FulfillTransform, RejectTransform, std::unique_ptr<BothTransforms>,
                               platform::UniqueFunction<Resolution()>>;
  // Runs the transform for the settled source and settles this promise with the result.
  void runChainStep(const DZPPromiseCore& settled, const Queue& queue);

  // A chain is built on one thread and run on another, so every line of a promise crosses between
  // cores twice: the fields are few and the rare ones (an error, pending objects) live outside.
  mutable dzp::detail::SpinLock mutex_;
  State state_;
  // Most promises get one observer: it is kept in place; later ones go to the list behind it.
  bool hasInlineObserver_ = false;
  // Settled, and the settling thread is still posting the callbacks: later ones join the list.
  bool delivering_ = false;
  Box value_;
  std::unique_ptr<const platform::Error> error_;
  std::unique_ptr<std::vector<std::shared_ptr<const void>>> pendingObjects_;
  ObserverNode* firstObserver_ = nullptr;
  ObserverNode* lastObserver_ = nullptr;
  ObserverNode inlineObserver_;
  OwnWork ownWork_;
};

namespace dzp::detail {
// Membership of a posted promise task in the promise group: entered when made, left once the task has
// run (leave), or when the task is dropped without running.
class GroupTicket {
 public:
  GroupTicket() { DZPPromiseCore::dispatchGroup().enter(); }
  // Takes over a membership the caller holds already.
  struct Adopt {};
  explicit GroupTicket(Adopt) {}
  GroupTicket(GroupTicket&& other) noexcept : held_(other.held_) { other.held_ = false; }
  GroupTicket& operator=(GroupTicket&&) = delete;
  ~GroupTicket() { leave(); }
  void leave() {
    if (held_) {
      held_ = false;
      DZPPromiseCore::dispatchGroup().leave();
    }
  }

 private:
  bool held_ = true;
};
}  // namespace dzp::detail

// The promise library's own errors carry no user info.
platform::Error DZPPromiseError(DZPPromiseErrorCode code);

// Test support: true once no promise is pending and no promise callback is queued or running, false when
// the time-out passed first. On the main thread the main queue keeps running while it waits.
bool DZPWaitForPendingPromises(double timeout);

namespace dzp::detail {
// The assertion every combinator makes on its queue and blocks.
void requireParameter(bool present, const char* name);
// Seconds as a delay: NaN counts as none.
platform::dispatch::Seconds intervalOrZero(platform::dispatch::Seconds interval);
}  // namespace dzp::detail

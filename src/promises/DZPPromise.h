#pragma once
// DZPPromise<T>: the promise that the telemetry components chain their asynchronous steps with. Pending at
// first, then settled once, for good, with a value of type T (nothing for T = void) or with an error.
//
// A cheap, copyable handle on one shared untyped state (DZPPromiseCore); this layer only moves values in
// and out of their type-erased boxes, so every combinator exists once.
//
// Every callback runs asynchronously on the queue given to the call, or on the default queue
// (DZPPromiseCore::defaultDispatchQueue(), the main queue unless changed) read at the time of the call;
// never on the caller's stack and never under a promise's lock.
//
// What a callback may hand back, wherever a promise of U is being settled: a U (nothing when U is void),
// a platform::Error (rejects), a DZPPromise<U> (followed until it settles), a DZPResolution<U> (any of
// those) or a platform::Result<U>.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Result.h"
#include "promises/DZPPromiseCore.h"
#include "promises/DZPResolution.h"

template <class T>
class DZPPromise {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, platform::Error>, "an error rejects a promise, it is no value");
  static_assert(!std::is_reference_v<T>, "a promise holds its value");

 public:
  using ValueType = T;
  using Stored = dzp::detail::Stored<T>;
  using Queue = platform::dispatch::Queue;
  using Seconds = platform::dispatch::Seconds;
  // Inputs of all, any and race: promises, plain values and errors, in any mix.
  using Inputs = std::vector<DZPResolution<T>>;
  using RetryCondition = DZPPromiseCore::RetryCondition;

  // The two callables an async block settles its promise with. Copyable and callable from any thread;
  // the first call of either settles the promise, later calls change nothing.
  class Fulfill {
   public:
    void operator()(DZPResolution<T> resolution = DZPResolution<T>()) const {
      promise_->resolve(std::move(resolution).toAny(), queue_);
    }

   private:
    friend class DZPPromise;
    Fulfill(DZPPromiseCorePtr promise, Queue queue) : promise_(std::move(promise)), queue_(std::move(queue)) {}
    DZPPromiseCorePtr promise_;
    Queue queue_;
  };
  class Reject {
   public:
    void operator()(platform::Error error) const { promise_->reject(std::move(error)); }

   private:
    friend class DZPPromise;
    explicit Reject(DZPPromiseCorePtr promise) : promise_(std::move(promise)) {}
    DZPPromiseCorePtr promise_;
  };

  // ---- creation, settlement, state ---------------------------------------------------------------------

  static DZPPromise pendingPromise() { return DZPPromise(DZPPromiseCore::makePending()); }
  static DZPPromise resolvedWith(DZPResolution<T> resolution) {
    return DZPPromise(DZPPromiseCore::makeResolved(std::move(resolution).toAny()));
  }

  // A value fulfils, an error rejects, a promise is followed (on the default queue). A promise that has
  // settled ignores every later fulfil or reject.
  void fulfill(DZPResolution<T> resolution = DZPResolution<T>()) const {
    core_->resolve(std::move(resolution).toAny(), DZPPromiseCore::defaultDispatchQueue());
  }
  void reject(platform::Error error) const { core_->reject(std::move(error)); }

  bool isPending() const { return core_->isPending(); }
  bool isFulfilled() const { return core_->isFulfilled(); }
  bool isRejected() const { return core_->isRejected(); }
  // value() is engaged once the promise is fulfilled, error() once it is rejected.
  std::optional<Stored> value() const {
    if (auto box = core_->value(); box || (std::is_void_v<T> && core_->isFulfilled())) {
      return dzp::detail::storedValue<T>(box);
    }
    return std::nullopt;
  }
  std::optional<platform::Error> error() const { return core_->error(); }

  // Keeps the object alive for as long as the promise is pending.
  void addPendingObject(std::shared_ptr<const void> object) const { core_->addPendingObject(std::move(object)); }
  std::string description() const { return core_->description(&dzp::detail::describeValue<T>); }

  // onFulfill takes the value (nothing for void), onReject the error; exactly one of them runs.
  template <class OnFulfill, class OnReject>
  void observe(const Queue& queue, OnFulfill onFulfill, OnReject onReject) const {
    dzp::detail::requireQueueAndBlock(queue, onFulfill, "onFulfill");
    dzp::detail::requireCallable(onReject, "onReject");
    core_->observe(
        queue,
        [onFulfill = std::move(onFulfill)](const dzp::detail::Box& value) mutable {
          dzp::detail::invokeWithValue<T>(onFulfill, value);
        },
        std::move(onReject));
  }

  // ---- chaining ----------------------------------------------------------------------------------------

  // On fulfilment, what the work returns for the value; a rejection passes by without running it.
  template <class F>
  auto then(const Queue& queue, F work) const {
    using R = typename dzp::detail::ValueBlockResult<T, F>::type;
    static_assert(!std::is_same_v<std::remove_cvref_t<R>, platform::Error>,
                  "a work block that only fails cannot say what it would give: return a DZPResolution<U>");
    using U = dzp::detail::ResolvedType<R>;
    dzp::detail::requireQueueAndBlock(queue, work, "work");
    return DZPPromise<U>(core_->then(queue, [work = std::move(work)](const dzp::detail::Box& value) mutable {
      return dzp::detail::invokeWithValueToResolution<U, T>(work, value);
    }));
  }
  template <class F>
  auto then(F work) const {
    return then(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }

  // On rejection, the block sees the error, which then passes on; a fulfilment passes on unchanged.
  template <class F>
  DZPPromise catchError(const Queue& queue, F reject) const {
    dzp::detail::requireQueueAndBlock(queue, reject, "reject");
    return DZPPromise(core_->catchError(queue, std::move(reject)));
  }
  template <class F>
  DZPPromise catchError(F reject) const {
    return catchError(DZPPromiseCore::defaultDispatchQueue(), std::move(reject));
  }

  // On rejection, what the recovery returns for the error; a fulfilment passes on unchanged.
  template <class F>
  DZPPromise recover(const Queue& queue, F recovery) const {
    dzp::detail::requireQueueAndBlock(queue, recovery, "recovery");
    return DZPPromise(core_->recover(queue, [recovery = std::move(recovery)](const platform::Error& error) mutable {
      return dzp::detail::invokeToResolution<T>(recovery, error);
    }));
  }
  template <class F>
  DZPPromise recover(F recovery) const {
    return recover(DZPPromiseCore::defaultDispatchQueue(), std::move(recovery));
  }

  // Runs the block on either outcome, which then passes on unchanged.
  template <class F>
  DZPPromise always(const Queue& queue, F work) const {
    dzp::detail::requireQueueAndBlock(queue, work, "work");
    return DZPPromise(core_->always(queue, std::move(work)));
  }
  template <class F>
  DZPPromise always(F work) const {
    return always(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }

  // Passes a value on when the predicate holds for it, else rejects with DZPPromiseErrorCodeValidationFailure.
  template <class F>
  DZPPromise validate(const Queue& queue, F predicate) const {
    dzp::detail::requireQueueAndBlock(queue, predicate, "predicate");
    return DZPPromise(core_->validate(queue, [predicate = std::move(predicate)](const dzp::detail::Box& value) mutable {
      return static_cast<bool>(dzp::detail::invokeWithValue<T>(predicate, value));
    }));
  }
  template <class F>
  DZPPromise validate(F predicate) const {
    return validate(DZPPromiseCore::defaultDispatchQueue(), std::move(predicate));
  }

  // Folds the items through a chain of reducer(partial value, item) calls; no items answer this promise.
  template <class Item, class F>
  DZPPromise reduce(const Queue& queue, std::vector<Item> items, F reducer) const {
    dzp::detail::requireQueueAndBlock(queue, reducer, "reducer");
    const std::size_t count = items.size();
    auto shared = std::make_shared<std::pair<std::vector<Item>, F>>(std::move(items), std::move(reducer));
    return DZPPromise(core_->reduce(queue, count, [shared](const dzp::detail::Box& partial, std::size_t index) {
      return dzp::detail::invokeWithValueToResolution<T, T>(shared->second, partial,
                                                            std::as_const(shared->first[index]));
    }));
  }
  template <class Item, class F>
  DZPPromise reduce(std::vector<Item> items, F reducer) const {
    return reduce(DZPPromiseCore::defaultDispatchQueue(), std::move(items), std::move(reducer));
  }

  // ---- time ---------------------------------------------------------------------------------------------

  // Holds a fulfilment back by the interval; a rejection passes on at once.
  DZPPromise delay(const Queue& queue, Seconds interval) const { return DZPPromise(core_->delay(queue, interval)); }
  DZPPromise delay(Seconds interval) const { return delay(DZPPromiseCore::defaultDispatchQueue(), interval); }
  // Rejects with DZPPromiseErrorCodeTimedOut unless this promise settles within the interval; this
  // promise itself is left as it is.
  DZPPromise timeout(const Queue& queue, Seconds interval) const { return DZPPromise(core_->timeout(queue, interval)); }
  DZPPromise timeout(Seconds interval) const { return timeout(DZPPromiseCore::defaultDispatchQueue(), interval); }

  // ---- starting work -----------------------------------------------------------------------------------

  // Runs the work in a task on the queue and settles with what it returns. (The "do" of the family.)
  template <class F>
  static DZPPromise run(const Queue& queue, F work) {
    dzp::detail::requireQueueAndBlock(queue, work, "work");
    return DZPPromise(DZPPromiseCore::run(
        queue, [work = std::move(work)]() mutable { return dzp::detail::invokeToResolution<T>(work); }));
  }
  template <class F>
  static DZPPromise run(F work) {
    return run(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }

  // Runs work(fulfill, reject) in a task on the queue; the first call of either settles the promise.
  template <class F>
  static DZPPromise async(const Queue& queue, F work) {
    dzp::detail::requireQueueAndBlock(queue, work, "work");
    return DZPPromise(
        DZPPromiseCore::async(queue, [queue, work = std::move(work)](const DZPPromiseCorePtr& promise) mutable {
          work(Fulfill(promise, queue), Reject(promise));
        }));
  }
  template <class F>
  static DZPPromise async(F work) {
    return async(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }

  // Completion-handler APIs as promises: the work gets a handler of the member's shape (a copyable
  // std::function); its first call settles the promise. Defined in DZPPromise+Wrap.h.
  //   wrapCompletion                handler()                               void
  //   wrapErrorCompletion           handler(optional<Error>)                void
  //   wrapObjectCompletion          handler(T)
  //   wrapObjectOrErrorCompletion   handler(T, optional<Error>)             the error alone decides
  //   wrapErrorOrObjectCompletion   handler(optional<Error>, T)
  //   wrap2ObjectsOrErrorCompletion handler(A, B, optional<Error>)          T = std::pair<A, B>
  template <class F>
  static DZPPromise wrapCompletion(const Queue& queue, F work) requires std::is_void_v<T>;
  template <class F>
  static DZPPromise wrapErrorCompletion(const Queue& queue, F work) requires std::is_void_v<T>;
  template <class F>
  static DZPPromise wrapObjectCompletion(const Queue& queue, F work) requires(!std::is_void_v<T>);
  template <class F>
  static DZPPromise wrapObjectOrErrorCompletion(const Queue& queue, F work) requires(!std::is_void_v<T>);
  template <class F>
  static DZPPromise wrapErrorOrObjectCompletion(const Queue& queue, F work) requires(!std::is_void_v<T>);
  template <class F>
  static DZPPromise wrap2ObjectsOrErrorCompletion(const Queue& queue, F work) requires dzp::detail::IsPair<T>::value;
  template <class F>
  static DZPPromise wrapCompletion(F work) requires std::is_void_v<T> {
    return wrapCompletion(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }
  template <class F>
  static DZPPromise wrapErrorCompletion(F work) requires std::is_void_v<T> {
    return wrapErrorCompletion(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }
  template <class F>
  static DZPPromise wrapObjectCompletion(F work) requires(!std::is_void_v<T>) {
    return wrapObjectCompletion(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }
  template <class F>
  static DZPPromise wrapObjectOrErrorCompletion(F work) requires(!std::is_void_v<T>) {
    return wrapObjectOrErrorCompletion(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }
  template <class F>
  static DZPPromise wrapErrorOrObjectCompletion(F work) requires(!std::is_void_v<T>) {
    return wrapErrorOrObjectCompletion(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }
  template <class F>
  static DZPPromise wrap2ObjectsOrErrorCompletion(F work) requires dzp::detail::IsPair<T>::value {
    return wrap2ObjectsOrErrorCompletion(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }

  // ---- collections ---------------------------------------------------------------------------------------

  // Fulfils with every value in input order once all are fulfilled; the first rejection delivered wins.
  static DZPPromise<std::vector<Stored>> all(const Queue& queue, Inputs inputs) {
    return DZPPromise<std::vector<Stored>>(DZPPromiseCore::all(queue, toAny(std::move(inputs)), &combineValues));
  }
  static DZPPromise<std::vector<Stored>> all(Inputs inputs) {
    return all(DZPPromiseCore::defaultDispatchQueue(), std::move(inputs));
  }
  // Waits for every input; fulfils with each value or error in input order unless every input failed,
  // then rejects with the error of the last one to settle.
  using AnyOutcome = std::variant<Stored, platform::Error>;
  static DZPPromise<std::vector<AnyOutcome>> any(const Queue& queue, Inputs inputs) {
    return DZPPromise<std::vector<AnyOutcome>>(
        DZPPromiseCore::any(queue, toAny(std::move(inputs)), &combineValuesAndErrors));
  }
  static DZPPromise<std::vector<AnyOutcome>> any(Inputs inputs) {
    return any(DZPPromiseCore::defaultDispatchQueue(), std::move(inputs));
  }
  // Settles like the first input to settle; inputs must not be empty.
  static DZPPromise race(const Queue& queue, Inputs inputs) {
    return DZPPromise(DZPPromiseCore::race(queue, toAny(std::move(inputs))));
  }
  static DZPPromise race(Inputs inputs) { return race(DZPPromiseCore::defaultDispatchQueue(), std::move(inputs)); }

  // ---- retry ---------------------------------------------------------------------------------------------

  // Runs the work (the first time on the calling thread, before returning) and, while it fails, again
  // after the delay on the queue, at most count more times and only while the condition (given the
  // remaining count and the error; empty: always) agrees. Settles with the last outcome.
  template <class F>
  static DZPPromise attempts(const Queue& queue, long count, Seconds delay, RetryCondition condition, F work) {
    dzp::detail::requireQueueAndBlock(queue, work, "work");
    return DZPPromise(DZPPromiseCore::attempts(
        queue, count, delay, std::move(condition),
        [work = std::move(work)]() mutable { return dzp::detail::invokeToResolution<T>(work); }));
  }
  template <class F>
  static DZPPromise attempts(long count, Seconds delay, RetryCondition condition, F work) {
    return attempts(DZPPromiseCore::defaultDispatchQueue(), count, delay, std::move(condition), std::move(work));
  }
  template <class F>
  static DZPPromise attempts(const Queue& queue, long count, F work) {
    return attempts(queue, count, kDefaultRetryDelay, nullptr, std::move(work));
  }
  template <class F>
  static DZPPromise attempts(long count, F work) {
    return attempts(DZPPromiseCore::defaultDispatchQueue(), count, std::move(work));
  }
  template <class F>
  static DZPPromise retry(const Queue& queue, F work) {
    return attempts(queue, kDefaultRetryCount, std::move(work));
  }
  template <class F>
  static DZPPromise retry(F work) {
    return retry(DZPPromiseCore::defaultDispatchQueue(), std::move(work));
  }
  static constexpr long kDefaultRetryCount = 1;
  static constexpr Seconds kDefaultRetryDelay = 1.0;

  // ---- identity --------------------------------------------------------------------------------------------

  const DZPPromiseCorePtr& core() const { return core_; }
  bool operator==(const DZPPromise& other) const { return core_ == other.core_; }

 private:
  template <class>
  friend class DZPPromise;
  explicit DZPPromise(DZPPromiseCorePtr core) : core_(std::move(core)) {}

  static std::vector<DZPAnyResolution> toAny(Inputs inputs) {
    std::vector<DZPAnyResolution> out;
    out.reserve(inputs.size());
    for (auto& input : inputs) out.push_back(std::move(input).toAny());
    return out;
  }
  static dzp::detail::Box combineValues(const std::vector<DZPAnyResolution>& outcomes) {
    std::vector<Stored> values;
    values.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
      values.push_back(dzp::detail::storedValue<T>(std::get<dzp::detail::Box>(outcome.outcome)));
    }
    return dzp::detail::box(std::move(values));
  }
  static dzp::detail::Box combineValuesAndErrors(const std::vector<DZPAnyResolution>& outcomes) {
    std::vector<AnyOutcome> combined;
    combined.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
      if (const auto* error = std::get_if<platform::Error>(&outcome.outcome)) {
        combined.emplace_back(std::in_place_index<1>, *error);
      } else {
        combined.emplace_back(std::in_place_index<0>,
                              dzp::detail::storedValue<T>(std::get<dzp::detail::Box>(outcome.outcome)));
      }
    }
    return dzp::detail::box(std::move(combined));
  }

  DZPPromiseCorePtr core_;
};

// Blocks the calling thread until the promise settles and answers its outcome. Off the main thread it
// must not wait for a promise whose work needs the calling thread; on the main thread the main queue
// keeps running while it waits.
template <class T>
platform::Result<T> DZPPromiseAwait(const DZPPromise<T>& promise) {
  DZPPromiseCore::await(promise.core());
  if (auto error = promise.error()) return *std::move(error);
  if constexpr (std::is_void_v<T>) {
    return platform::Result<void>();
  } else {
    return *promise.value();
  }
}

#include "promises/DZPPromise+Wrap.h"

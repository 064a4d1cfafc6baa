#pragma once
// How a promise of T gets settled (DZPResolution<T>: a value, an error, or a promise to follow), and the
// conversions between typed values and the type-erased boxes of DZPPromiseCore. Included by DZPPromise.h.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/foundation/Format.h"
#include "platform/foundation/Result.h"
#include "promises/DZPBlockRecycler.h"
#include "promises/DZPPromiseCore.h"

template <class T>
class DZPPromise;
template <class T>
class DZPResolution;

namespace dzp::detail {

using Box = DZPPromiseCore::Box;

// What a promise of T holds as its value; T = void keeps an empty marker where a value would be.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Values are boxed in recycled blocks too: a chain boxes one per step, on the queue that frees the last.
template <class T>
Box box(T&& value) {
  using Value = std::decay_t<T>;
  return std::allocate_shared<const Value>(RecyclingAllocator<Value>(), std::forward<T>(value));
}

template <class T>
const T& unbox(const Box& box) {
  return *static_cast<const T*>(box.get());
}

template <class T>
Stored<T> storedValue(const Box& box) {
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return unbox<T>(box);
  }
}

// Calls f with the value of a promise of T (without it for void), then the extra arguments.
template <class T, class F, class... Args>
decltype(auto) invokeWithValue(F& f, const Box& value, Args&&... args) {
  if constexpr (std::is_void_v<T>) {
    return f(std::forward<Args>(args)...);
  } else {
    return f(unbox<T>(value), std::forward<Args>(args)...);
  }
}

// What a block given the value of a promise of T returns.
template <class T, class F>
struct ValueBlockResult {
  using type = std::invoke_result_t<F&, const T&>;
};
template <class F>
struct ValueBlockResult<void, F> {
  using type = std::invoke_result_t<F&>;
};

// The value type of the promise that a callback result of type R settles.
template <class R>
struct ResolvedTypeOf {
  using type = R;
};
template <class U>
struct ResolvedTypeOf<DZPPromise<U>> {
  using type = U;
};
template <class U>
struct ResolvedTypeOf<DZPResolution<U>> {
  using type = U;
};
template <class U>
struct ResolvedTypeOf<platform::Result<U>> {
  using type = U;
};
template <>
struct ResolvedTypeOf<platform::Error> {
  using type = void;  // refused where it matters: an error alone says nothing about the value type
};
template <class R>
using ResolvedType = typename ResolvedTypeOf<std::remove_cvref_t<R>>::type;

// Calls f and turns what it returns into the outcome of a promise of T.
template <class T, class F, class... Args>
DZPAnyResolution invokeToResolution(F& f, Args&&... args) {
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (std::is_void_v<R>) {
    static_assert(std::is_void_v<T>, "the block returns nothing, but a promise with a value is being settled");
    f(std::forward<Args>(args)...);
    return DZPAnyResolution(Box());
  } else if constexpr (std::is_same_v<ResolvedType<R>, std::remove_cvref_t<R>>) {
    // A plain value is boxed as it is, without going through a resolution.
    return DZPAnyResolution(box(static_cast<T>(f(std::forward<Args>(args)...))));
  } else {
    return DZPResolution<T>(f(std::forward<Args>(args)...)).toAny();
  }
}

// The same for a block that takes the value of a promise of T first.
template <class U, class T, class F, class... Args>
DZPAnyResolution invokeWithValueToResolution(F& f, const Box& value, Args&&... args) {
  if constexpr (std::is_void_v<T>) {
    return invokeToResolution<U>(f, std::forward<Args>(args)...);
  } else {
    return invokeToResolution<U>(f, unbox<T>(value), std::forward<Args>(args)...);
  }
}

// An empty std::function or null function pointer is a missing block.
template <class F>
void requireCallable(const F& f, const char* name) {
  if constexpr (std::is_constructible_v<bool, const F&>) requireParameter(static_cast<bool>(f), name);
}

// The checks of every call that takes a queue and a block, in that order.
template <class F>
void requireQueueAndBlock(const platform::dispatch::Queue& queue, const F& block, const char* name) {
  requireParameter(queue.valid(), "queue");
  requireCallable(block, name);
}

template <class T>
std::string describeValue(const Box& value) {
  if constexpr (std::is_void_v<T>) {
    return "(null)";
  } else if constexpr (std::is_constructible_v<platform::FormatArg, const T&>) {
    return platform::FormatArg(unbox<T>(value)).describe();
  } else {
    return "<value>";
  }
}

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

}  // namespace dzp::detail

// How a promise of T is to be settled: with a value, with an error, or by following another promise.
template <class T>
class DZPResolution {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, platform::Error>, "an error rejects a promise, it is no value");

 public:
  using Stored = dzp::detail::Stored<T>;

  DZPResolution() requires std::is_void_v<T> : outcome_(std::in_place_index<0>) {}
  DZPResolution(platform::Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}
  DZPResolution(DZPPromise<T> promise) : outcome_(std::in_place_index<2>, std::move(promise)) {}
  DZPResolution(const platform::Result<T>& result) : outcome_(fromResult(result)) {}
  template <class U>
  requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&> &&
           !std::is_same_v<std::remove_cvref_t<U>, platform::Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, DZPPromise<T>> &&
           !std::is_same_v<std::remove_cvref_t<U>, DZPResolution> &&
           !std::is_same_v<std::remove_cvref_t<U>, platform::Result<T>>) DZPResolution(U&& value)
      : outcome_(std::in_place_index<0>, std::forward<U>(value)) {}

  DZPAnyResolution toAny() && {
    switch (outcome_.index()) {
      case 0:
        if constexpr (std::is_void_v<T>) {
          return DZPAnyResolution(dzp::detail::Box());
        } else {
          return DZPAnyResolution(dzp::detail::box(std::get<0>(std::move(outcome_))));
        }
      case 1:
        return DZPAnyResolution(std::get<1>(std::move(outcome_)));
      default:
        return DZPAnyResolution(std::get<2>(outcome_).core());
    }
  }

 private:
  using Outcome = std::variant<Stored, platform::Error, DZPPromise<T>>;

  static Outcome fromResult(const platform::Result<T>& result) {
    if (!result.ok()) return Outcome(std::in_place_index<1>, result.error());
    if constexpr (std::is_void_v<T>) {
      return Outcome(std::in_place_index<0>);
    } else {
      return Outcome(std::in_place_index<0>, result.value());
    }
  }

  Outcome outcome_;
};

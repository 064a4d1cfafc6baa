/*
 * Adapts callback-style work to DZPPromise<T> by running it through async() and turning the
 * handler's arguments into calls of Fulfill and Reject. The handler is a std::function holding
 * copies of Fulfill and Reject, so it can be copied and called from any thread, and only its first
 * call settles the promise. Members that carry an optional error reject whenever it is engaged and
 * then ignore any value.
 */
#pragma once
// Completion-handler APIs as promises: each member is async() whose work hands the caller's work a
// handler of the member's shape. Included by DZPPromise.h.
#include <functional>
#include <optional>

#include "promises/DZPPromise.h"

template <class T>
template <class F>
DZPPromise<T> DZPPromise<T>::wrapCompletion(const Queue& queue, F work) requires std::is_void_v<T> {
  dzp::detail::requireQueueAndBlock(queue, work, "work");
  // Reject goes unused: a plain completion handler can only fulfil.
  return async(queue, [work = std::move(work)](Fulfill fulfill, Reject) mutable {
    // The handler takes no arguments; calling it fulfils the void promise.
    work(std::function<void()>([fulfill] { fulfill(); }));
  });
}

template <class T>
template <class F>
DZPPromise<T> DZPPromise<T>::wrapErrorCompletion(const Queue& queue, F work) requires std::is_void_v<T> {
  dzp::detail::requireQueueAndBlock(queue, work, "work");
  return async(queue, [work = std::move(work)](Fulfill fulfill, Reject reject) mutable {
    work(std::function<void(std::optional<platform::Error>)>([fulfill, reject](std::optional<platform::Error> error) {
      if (error) return reject(std::move(*error));
      fulfill();
    }));
  });
}

template <class T>
template <class F>
DZPPromise<T> DZPPromise<T>::wrapObjectCompletion(const Queue& queue, F work) requires(!std::is_void_v<T>) {
  dzp::detail::requireQueueAndBlock(queue, work, "work");
  return async(queue, [work = std::move(work)](Fulfill fulfill, Reject) mutable {
    // The value is moved into Fulfill, which takes it as the promise's resolution.
    work(std::function<void(T)>([fulfill](T value) { fulfill(std::move(value)); }));
  });
}

template <class T>
template <class F>
DZPPromise<T> DZPPromise<T>::wrapObjectOrErrorCompletion(const Queue& queue, F work) requires(!std::is_void_v<T>) {
  dzp::detail::requireQueueAndBlock(queue, work, "work");
  return async(queue, [work = std::move(work)](Fulfill fulfill, Reject reject) mutable {
    work(std::function<void(T, std::optional<platform::Error>)>(
        [fulfill, reject](T value, std::optional<platform::Error> error) {
          // An engaged error wins over the value, e.g. handler(v, someError) rejects with
          // someError and v is dropped.
          if (error) return reject(std::move(*error));
          fulfill(std::move(value));
        }));
  });
}

template <class T>
template <class F>
DZPPromise<T> DZPPromise<T>::wrapErrorOrObjectCompletion(const Queue& queue, F work) requires(!std::is_void_v<T>) {
  dzp::detail::requireQueueAndBlock(queue, work, "work");
  return async(queue, [work = std::move(work)](Fulfill fulfill, Reject reject) mutable {
    work(std::function<void(std::optional<platform::Error>, T)>(
        [fulfill, reject](std::optional<platform::Error> error, T value) {
          // Same rule as above, with the error as the first argument.
          if (error) return reject(std::move(*error));
          fulfill(std::move(value));
        }));
  });
}

template <class T>
template <class F>
DZPPromise<T> DZPPromise<T>::wrap2ObjectsOrErrorCompletion(const Queue& queue,
                                                           F work) requires dzp::detail::IsPair<T>::value {
  using First = typename T::first_type;
  using Second = typename T::second_type;
  dzp::detail::requireQueueAndBlock(queue, work, "work");
  return async(queue, [work = std::move(work)](Fulfill fulfill, Reject reject) mutable {
    work(std::function<void(First, Second, std::optional<platform::Error>)>(
        [fulfill, reject](First first, Second second, std::optional<platform::Error> error) {
          if (error) return reject(std::move(*error));
          // The two values are moved into one T built from them, the pair type the constraint
          // demands.
          fulfill(T(std::move(first), std::move(second)));
        }));
  });
}

/*
 * Result keeps either a T or an Error in a variant, with index 0 for the value and 1 for the
 * error. Result<void> (Status) keeps an Error plus a failure flag. Reading the side that is not
 * held throws PreconditionFailure instead of being undefined, so callers test ok() or the bool
 * conversion first.
 */
#pragma once
// Result<T>: a value or an Error, for operations that answer "value or nil plus an error".
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/foundation/Error.h"
#include "platform/foundation/Exceptions.h"

namespace platform {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // The forwarding constructor is disabled for Error and for Result itself, so passing an Error
  // picks the error constructor rather than this one.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  // Copies the value out of a successful result; otherwise answers the fallback.
  T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    if (ok()) throw PreconditionFailure("Result holds a value, not an error");
    return std::get<1>(v_);
  }

 private:
  void check() const {
    if (!ok()) throw PreconditionFailure("Result holds an error: " + std::get<1>(v_).description());
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed Status is a success.
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  static Result success() { return Result(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (failed_) throw PreconditionFailure("Result holds an error: " + error_.description());
  }
  const Error& error() const {
    if (!failed_) throw PreconditionFailure("Result holds a value, not an error");
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace platform

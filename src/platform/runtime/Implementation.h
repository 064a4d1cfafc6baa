#pragma once
// Method implementations: callables that take the receiver first and then the message's arguments.
//
// An implementation has one signature, written without the receiver and with plain parameter types
// (references and const removed): a lambda `[](AppDelegate& self, const Notification& n) {...}` has the
// signature `void(Notification)`. Callers name the signature they send with, and a send whose
// signature differs from the implementation's is refused instead of calling through a wrong type.
// A method that takes loosely typed arguments uses `Value(Value::Array)`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace platform::runtime {

class Object;

namespace detail {

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

template <class Sig>
struct Normalized;
template <class R, class... A>
struct Normalized<R(A...)> {
  using type = Plain<R>(Plain<A>...);
};
template <class Sig>
using NormalizedSignature = typename Normalized<Sig>::type;

// Receiver and signature of what an implementation is made from.
template <class Receiver_, class R, class... A>
struct Shape {
  using Receiver = Receiver_;
  using Signature = Plain<R>(Plain<A>...);
};
template <class M>
struct CallOperatorShape;
template <class C, class R, class Self, class... A, bool NE>
struct CallOperatorShape<R (C::*)(Self, A...) const noexcept(NE)> : Shape<Self, R, A...> {};
template <class C, class R, class Self, class... A, bool NE>
struct CallOperatorShape<R (C::*)(Self, A...) noexcept(NE)> : Shape<Self, R, A...> {};

template <class F>
struct CallableShape : CallOperatorShape<decltype(&F::operator())> {};
template <class R, class Self, class... A, bool NE>
struct CallableShape<R (*)(Self, A...) noexcept(NE)> : Shape<Self, R, A...> {};
template <class C, class R, class... A, bool NE>
struct CallableShape<R (C::*)(A...) noexcept(NE)> : Shape<C&, R, A...> {};
template <class C, class R, class... A, bool NE>
struct CallableShape<R (C::*)(A...) const noexcept(NE)> : Shape<const C&, R, A...> {};

[[noreturn]] void throwReceiverMismatch(const Object& receiver, const std::type_info& expected);

template <class Target>
Target& receiverAs(Object& self) {
  if constexpr (std::is_same_v<std::remove_cv_t<Target>, Object>) {
    return self;
  } else {
    auto* target = dynamic_cast<Target*>(&self);
    if (!target) throwReceiverMismatch(self, typeid(Target));
    return *target;
  }
}

}  // namespace detail

class Implementation {
 public:
  virtual ~Implementation() = default;
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  const std::type_info& signature() const { return signature_; }
  // "void (std::string)": the signature as a reader would write it.
  std::string signatureName() const;

  // Calls the implementation with the receiver and arguments of the signature Sig. Throws
  // PreconditionFailure when Sig is not the implementation's signature, or when the receiver is not of
  // the type the implementation was written for.
  template <class Sig, class... Args>
  auto call(Object& receiver, Args&&... args) const;

 protected:
  explicit Implementation(const std::type_info& signature) : signature_(signature) {}

 private:
  [[noreturn]] void throwSignatureMismatch(const std::type_info& asked) const;
  const std::type_info& signature_;
};

using Imp = std::shared_ptr<const Implementation>;

template <class Sig>
class TypedImplementation;

template <class R, class... A>
class TypedImplementation<R(A...)> final : public Implementation {
 public:
  using Function = std::function<R(Object&, const A&...)>;
  explicit TypedImplementation(Function function)
      : Implementation(typeid(R(A...))), function_(std::move(function)) {}
  R invoke(Object& receiver, const A&... args) const { return function_(receiver, args...); }

 private:
  Function function_;
};

template <class Sig, class... Args>
auto Implementation::call(Object& receiver, Args&&... args) const {
  using Normal = detail::NormalizedSignature<Sig>;
  if (signature_ != typeid(Normal)) throwSignatureMismatch(typeid(Normal));
  return static_cast<const TypedImplementation<Normal>&>(*this).invoke(receiver, std::forward<Args>(args)...);
}

namespace detail {
template <class Receiver, class Sig>
struct Maker;
template <class Receiver, class R, class... A>
struct Maker<Receiver, R(A...)> {
  template <class F>
  static Imp make(F f) {
    using Target = std::remove_reference_t<Receiver>;
    return std::make_shared<TypedImplementation<R(A...)>>(
        [f = std::move(f)](Object& self, const A&... args) mutable -> R {
          return std::invoke(f, receiverAs<Target>(self), args...);
        });
  }
};
}  // namespace detail

// An implementation made from a lambda or function whose first parameter is the receiver (Object& or
// a reference to a subclass of Object), or from a member function of a subclass of Object.
template <class F>
Imp implementation(F&& f) {
  using Shape = detail::CallableShape<std::decay_t<F>>;
  return detail::Maker<typename Shape::Receiver, typename Shape::Signature>::make(std::decay_t<F>(std::forward<F>(f)));
}

}  // namespace platform::runtime

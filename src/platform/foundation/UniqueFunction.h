/*
 * Wraps any callable returning R in a move-only object. The callable is stored either inline in
 * the 48-byte aligned buffer, when it fits and moves without throwing, or as a heap pointer kept
 * in that same buffer. A static Ops table for each type supplies call, move and destroy, and a
 * null ops_ marks the empty state. A move hands the storage over through that table and leaves the
 * source empty.
 */
#pragma once
// A move-only callable wrapper: std::function needs copyable targets, and g++ 12 has no
// std::move_only_function. Tasks handed to queues often own move-only state. Small callables live
// inside the wrapper, so posting a typical task costs no allocation for the callable itself.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
  static constexpr std::size_t kInlineSize = 48;
  static constexpr std::size_t kInlineAlign = alignof(std::max_align_t);

  // The nothrow-move test keeps moveTo honest: it is declared noexcept, so an inline target whose
  // move threw would terminate the program. A type that fails the test goes to the heap instead.
  template <class F>
  static constexpr bool fitsInline = sizeof(F) <= kInlineSize && alignof(F) <= kInlineAlign &&
                                     std::is_nothrow_move_constructible_v<F>;

  struct Ops {
    R (*call)(void* storage, Args&&... args);
    void (*moveTo)(void* from, void* to) noexcept;  // move-constructs into to, destroys from
    void (*destroy)(void* storage) noexcept;
  };

  template <class F>
  static F* target(void* storage) {
    if constexpr (fitsInline<F>) {
      // std::launder is needed because the object was placement-constructed inside a plain byte
      // array.
      return std::launder(static_cast<F*>(storage));
    } else {
      // In the heap case the buffer holds only a D*, so moving copies that pointer and allocates
      // nothing.
      return *static_cast<F**>(storage);
    }
  }

  template <class F>
  static const Ops* opsFor() {
    static constexpr Ops ops{
        [](void* s, Args&&... args) -> R { return (*target<F>(s))(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept {
          if constexpr (fitsInline<F>) {
            F* f = target<F>(from);
            ::new (to) F(std::move(*f));
            f->~F();
          } else {
            *static_cast<F**>(to) = *static_cast<F**>(from);
          }
        },
        [](void* s) noexcept {
          if constexpr (fitsInline<F>) {
            target<F>(s)->~F();
          } else {
            delete target<F>(s);
          }
        }};
    return &ops;
  }

 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}
  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                     std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  UniqueFunction(F&& f) {
    using D = std::decay_t<F>;
    // A null function pointer makes an empty function; a function passed by reference is never null.
    if constexpr (std::is_pointer_v<std::remove_cvref_t<F>> || std::is_member_pointer_v<D>) {
      if (f == nullptr) return;
    }
    if constexpr (fitsInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
    }
    ops_ = opsFor<D>();
  }

  UniqueFunction(UniqueFunction&& other) noexcept { takeFrom(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      // The self-move check matters because reset() destroys the current target, and takeFrom
      // would then read storage that is already destroyed.
      reset();
      takeFrom(other);
    }
    return *this;
  }
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Precondition: the wrapper is not empty, because an empty one has a null ops_ that this call
  // would dereference.
  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

 private:
  void takeFrom(UniqueFunction& other) noexcept {
    if (other.ops_) {
      // After moveTo the source buffer holds no live object, so clearing other.ops_ keeps its
      // destructor from destroying the target a second time.
      other.ops_->moveTo(other.storage_, storage_);
      ops_ = other.ops_;
      other.ops_ = nullptr;
    }
  }
  void reset() noexcept {
    if (ops_) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  alignas(kInlineAlign) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
};

}  // namespace platform

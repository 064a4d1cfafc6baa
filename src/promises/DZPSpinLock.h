#pragma once
// The lock of one promise. It is held for a few loads and stores, never while a callback runs or is
// handed to its queue, so a waiter spins briefly first. One that still finds it held (its holder was
// preempted, perhaps a background worker on a busy machine) sleeps on the lock word until the holder
// lets go, rather than burning its core.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace dzp::detail {

class SpinLock {
 public:
  void lock() noexcept {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    lockContended();
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) wakeOne();
  }

 private:
  enum : int { kFree = 0, kHeld = 1, kHeldWithSleepers = 2 };
  static constexpr int kSpinsBeforeSleep = 128;

  void lockContended() noexcept {
    for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
      pause();
      int expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    // From here on the lock is taken as "held with sleepers" (there may be others), so that whoever
    // releases it next wakes one of them.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
      syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
    }
  }
  void wakeOne() noexcept { syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  int* word() noexcept { return reinterpret_cast<int*>(&state_); }

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                "the futex sleeps on the lock word itself");
  std::atomic<int> state_{kFree};
};

}  // namespace dzp::detail

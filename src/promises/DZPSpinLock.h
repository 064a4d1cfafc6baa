#pragma once
// The lock of one promise. It is held for a few loads and stores, never while a callback runs or is
// handed to its queue, so a waiter spins briefly first. One that still finds it held (its holder was
// preempted, perhaps a background worker on a busy machine) sleeps in short, growing naps until the
// holder lets go, rather than burning its core. Releasing stays a plain store: a lock that woke its
// sleepers would need one more atomic read-modify-write on every release, and this lock is released
// far more often than anyone sleeps on it.
#include <time.h>

#include <atomic>

namespace dzp::detail {

class SpinLock {
 public:
  void lock() noexcept {
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    lockContended();
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeSleep = 128;
  static constexpr long kFirstNapNanoseconds = 20'000;
  static constexpr long kLongestNapNanoseconds = 1'000'000;

  void lockContended() noexcept {
    for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
      pause();
      if (!locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire)) return;
    }
    for (long nap = kFirstNapNanoseconds;; nap = nap * 2 < kLongestNapNanoseconds ? nap * 2 : kLongestNapNanoseconds) {
      const timespec duration{0, nap};
      nanosleep(&duration, nullptr);
      if (!locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire)) return;
    }
  }

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> locked_{false};
};

}  // namespace dzp::detail

#pragma once
// A mutex with a name, for locks that work on other queues also takes. Taking it again on the thread that
// holds it would wait for ever; it throws PreconditionFailure naming the lock instead.
//
// Real threads reach that only through a plain mistake, but the test simulation reaches it whenever a
// lock is held across a wait: the wait runs other queues' work on the waiting thread, and work that takes
// the same lock then relocks it from under its holder. The test fails at once with the relock's stack
// rather than as a timeout with no output.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/foundation/Exceptions.h"

namespace platform {

class CheckedMutex {
 public:
  explicit CheckedMutex(const char* name) noexcept : name_(name) {}
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock() {
    // Only this thread ever stores its own id here, so a relaxed look cannot mistake another holder.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      throw PreconditionFailure(std::string("the lock '") + name_ +
                                "' is taken again by the thread that holds it: it would deadlock");
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  const char* const name_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace platform

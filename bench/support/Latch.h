#pragma once
// A one-slot signal between threads, the same for our code and its baselines so that the handshake costs
// both sides alike: open() from the worker, waitAndClose() on the benchmark's thread.
#include <condition_variable>
#include <mutex>

namespace benchsupport {

class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_one();
  }
  void waitAndClose() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace benchsupport

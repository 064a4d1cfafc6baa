#pragma once
// Collects what a transport's completions report, so a test can wait for the first one and later check
// that there was only one.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/HttpTransport.h"

class TransferOutcome {
 public:
  platform::http::HttpTransport::Completion completion() {
    return [this](platform::http::HttpResult result) {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      results_.push_back(std::move(result));
      changed_.notify_all();
    };
  }

  // The first result; the wait is a safety net only.
  platform::http::HttpResult wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !results_.empty(); })) {
      throw std::runtime_error("no completion within 60 s");
    }
    return results_.front();
  }

  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return results_.size();
  }

  // Whether a completion ran on that thread.
  bool calledOn(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    return std::find(threads_.begin(), threads_.end(), thread) != threads_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::http::HttpResult> results_;
  std::vector<std::thread::id> threads_;
};

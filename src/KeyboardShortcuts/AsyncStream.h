#pragma once
// A stream of values from a producer to one consumer, with an unbounded buffer: nothing the producer
// yields is dropped, and values come out in the order they went in. The producer never finishes a
// stream; it ends when the consumer stops (cancel(), or the consumer's handle is destroyed), and then
// its termination handler runs, once.
//
// The consumer may wait for values on any thread (next), poll (tryNext), or ask to be told when a value
// has arrived (setOnAvailable, called on the producing thread).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace KeyboardShortcuts {

template <class T>
class AsyncStream {
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> buffer;
    bool ended = false;
    std::function<void()> onTermination;
    std::function<void()> onAvailable;
    std::function<bool(const T&)> filter;
  };

 public:
  // The producer's handle; copies share the stream. Yielding into an ended stream does nothing.
  class Continuation {
   public:
    void yield(T value) const {
      std::function<void()> notify;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->buffer.push_back(std::move(value));
        notify = state_->onAvailable;
      }
      state_->arrived.notify_all();
      if (notify) notify();
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The stream and its producer handle; onTermination runs once, on the thread that ends the stream.
  static std::pair<AsyncStream, Continuation> make(std::function<void()> onTermination) {
    auto state = std::make_shared<State>();
    state->onTermination = std::move(onTermination);
    return {AsyncStream(state), Continuation(state)};
  }

  AsyncStream(AsyncStream&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { cancel(); }

  // The same stream, keeping only the values the predicate accepts.
  AsyncStream filtered(std::function<bool(const T&)> predicate) && {
    {
      std::lock_guard lock(state_->mutex);
      state_->filter = std::move(predicate);
    }
    return std::move(*this);
  }

  // Waits for the next value; none once the stream has ended.
  std::optional<T> next() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->arrived.wait(lock, [&] { return state_->ended || !state_->buffer.empty(); });
      if (auto value = popLocked()) return value;
      if (state_->ended) return std::nullopt;
    }
  }

  // The next value when one is buffered.
  std::optional<T> tryNext() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return popLocked();
  }

  void setOnAvailable(std::function<void()> onAvailable) {
    std::lock_guard lock(state_->mutex);
    state_->onAvailable = std::move(onAvailable);
  }

  // Ends the stream: a waiting next() returns none and the termination handler runs.
  void cancel() {
    if (!state_) return;
    std::function<void()> terminate;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      state_->ended = true;
      state_->buffer.clear();
      state_->onAvailable = nullptr;
      terminate = std::move(state_->onTermination);
    }
    state_->arrived.notify_all();
    if (terminate) terminate();
  }

  bool isEnded() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }

 private:
  explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::optional<T> popLocked() {
    while (!state_->ended && !state_->buffer.empty()) {
      T value = std::move(state_->buffer.front());
      state_->buffer.pop_front();
      if (!state_->filter || state_->filter(value)) return value;
    }
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
};

}  // namespace KeyboardShortcuts

#pragma once
// Runs at most one operation of a kind at a time: callers that come while it is pending share its
// promise; the first caller after it settled starts a new one.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/Exceptions.h"
#include "promises/DZPPromise.h"

template <class T>
class DZOInstallationsSingleOperationPromiseCache {
 public:
  using Handler = std::function<DZPPromise<T>()>;

  explicit DZOInstallationsSingleOperationPromiseCache(Handler newOperationHandler)
      : state_(std::make_shared<State>()) {
    if (!newOperationHandler) {
      throw platform::NamedException("NSInvalidArgumentException", "`newOperationHandler` must not be `nil`.");
    }
    state_->handler = std::move(newOperationHandler);
  }

  DZPPromise<T> getExistingPendingOrCreateNewPromise() {
    std::lock_guard lock(state_->mutex);
    if (!state_->pending) {
      auto promise = state_->handler();
      state_->pending = promise;
      // Only the promise this call made may clear the slot: a later operation's stays.
      promise.always([weak = std::weak_ptr<State>(state_), promise] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (state->pending && *state->pending == promise) state->pending.reset();
      });
    }
    return *state_->pending;
  }

  std::optional<DZPPromise<T>> getExistingPendingPromise() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending;
  }

 private:
  struct State {
    std::mutex mutex;
    Handler handler;
    std::optional<DZPPromise<T>> pending;
  };
  std::shared_ptr<State> state_;
};

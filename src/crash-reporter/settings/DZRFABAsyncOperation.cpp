/*
 * Keeps the executing, finished and cancelled flags and the two completion callbacks under one
 * recursive mutex. start() either ends a cancelled operation at once or marks it executing and
 * calls main(). A subclass ends its work through finishWithError(), which calls the async
 * completion before marking the operation done and running the completion block once. Flag changes
 * are wrapped in observer calls made while the mutex is held, so an observer may read the flags
 * from the same thread.
 */
#include "crash-reporter/settings/DZRFABAsyncOperation.h"

#include "platform/foundation/Format.h"

// The concrete class name is put into the lock name, for example "X" becomes "…X-lock".
DZRFABAsyncOperation::DZRFABAsyncOperation(std::string className)
    : lockName_(platform::format("com.duzeva.dazozova.dazuvazorir.%@-lock", className)) {}

bool DZRFABAsyncOperation::isExecuting() const {
  std::lock_guard guard(lock_);
  return internalExecuting_;
}

bool DZRFABAsyncOperation::isFinished() const {
  std::lock_guard guard(lock_);
  return internalFinished_;
}

bool DZRFABAsyncOperation::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void DZRFABAsyncOperation::cancel() {
  std::lock_guard guard(lock_);
  // Only sets the flag. A running main() keeps going, and a later start() sees the flag and ends
  // the operation at once.
  cancelled_ = true;
}

void DZRFABAsyncOperation::start() {
  // A cancelled operation still goes through markDone(), so it becomes finished and its completion
  // block runs, but main() is never called.
  if (checkForCancellation()) return;
  markStarted();
  main();
}

void DZRFABAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
  std::lock_guard guard(lock_);
  asyncCompletion_ = std::move(completion);
}

DZRFABAsyncOperation::AsyncCompletion DZRFABAsyncOperation::asyncCompletion() const {
  std::lock_guard guard(lock_);
  return asyncCompletion_;
}

void DZRFABAsyncOperation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard guard(lock_);
  completionBlock_ = std::move(block);
}

std::function<void()> DZRFABAsyncOperation::completionBlock() const {
  std::lock_guard guard(lock_);
  return completionBlock_;
}

void DZRFABAsyncOperation::setObserver(Observer observer) {
  std::lock_guard guard(lock_);
  observer_ = std::move(observer);
}

bool DZRFABAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

void DZRFABAsyncOperation::markStarted() {
  lock([this] { unlockedMarkStarted(); });
}

void DZRFABAsyncOperation::markDone() {
  std::function<void()> completion;
  // The completion block is taken out under the lock but called after the lock is released, so it
  // may start or inspect other operations without holding this one's mutex.
  lock([&] {
    unlockedMarkComplete();
    unlockedMarkFinished();
    // A second markDone(), for example a finish after cancellation, updates the flags again but
    // never reruns the block.
    if (!completionBlockRan_) {
      completionBlockRan_ = true;
      completion = std::move(completionBlock_);
      completionBlock_ = nullptr;
    }
  });
  if (completion) completion();
}

void DZRFABAsyncOperation::finishWithError(std::optional<platform::Error> error) {
  // The async completion runs while the operation is still executing and not yet finished.
  // Subclasses that count on it, like the compound operation, rely on this order.
  if (auto completion = asyncCompletion()) completion(error);
  markDone();
}

void DZRFABAsyncOperation::changeValueForKey(std::string_view key, const std::function<void()>& block) {
  Observer observer;
  {
    std::lock_guard guard(lock_);
    observer = observer_;
  }
  if (observer) observer(key, false);
  block();
  if (observer) observer(key, true);
}

void DZRFABAsyncOperation::lock(const std::function<void()>& block) const {
  std::lock_guard guard(lock_);
  block();
}

void DZRFABAsyncOperation::unlockedMarkStarted() {
  changeValueForKey("isExecuting", [this] { internalExecuting_ = true; });
}

void DZRFABAsyncOperation::unlockedMarkComplete() {
  changeValueForKey("isExecuting", [this] { internalExecuting_ = false; });
}

void DZRFABAsyncOperation::unlockedMarkFinished() {
  changeValueForKey("isFinished", [this] { internalFinished_ = true; });
}

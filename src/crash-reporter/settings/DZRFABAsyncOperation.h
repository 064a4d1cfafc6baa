#pragma once
// The base of the crash reporter's asynchronous operations: start() runs main() on the calling thread,
// and the operation counts as executing until the subclass calls finishWithError() when its work ends.
// The state flags are guarded by a recursive lock; every change of "isExecuting" or "isFinished" is
// announced to the observer before and after it happens.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

class DZRFABAsyncOperation {
 public:
  using AsyncCompletion = std::function<void(std::optional<platform::Error> error)>;
  // Called with the key and false before a change, and with the key and true after it.
  using Observer = std::function<void(std::string_view key, bool didChange)>;

  // className names the concrete operation (it appears in the lock's name).
  explicit DZRFABAsyncOperation(std::string className);
  virtual ~DZRFABAsyncOperation() = default;
  DZRFABAsyncOperation(const DZRFABAsyncOperation&) = delete;
  DZRFABAsyncOperation& operator=(const DZRFABAsyncOperation&) = delete;

  bool isConcurrent() const { return true; }
  bool isAsynchronous() const { return true; }
  bool isExecuting() const;
  bool isFinished() const;
  bool isCancelled() const;
  virtual void cancel();

  void start();

  void setAsyncCompletion(AsyncCompletion completion);
  AsyncCompletion asyncCompletion() const;
  // Runs once, on the finishing thread, right after the operation became finished (cancelled ones too).
  void setCompletionBlock(std::function<void()> block);
  std::function<void()> completionBlock() const;
  void setObserver(Observer observer);
  // "com.duzeva.dazozova.dazuvazorir.<class name>-lock".
  const std::string& lockName() const { return lockName_; }

 protected:
  virtual void main() = 0;

  bool checkForCancellation();
  void markStarted();
  void markDone();
  void finishWithError(std::optional<platform::Error> error);
  void changeValueForKey(std::string_view key, const std::function<void()>& block);
  void lock(const std::function<void()>& block) const;
  void unlockedMarkStarted();
  void unlockedMarkComplete();
  void unlockedMarkFinished();

 private:
  bool internalExecuting_ = false;
  bool internalFinished_ = false;
  bool cancelled_ = false;
  AsyncCompletion asyncCompletion_;
  std::function<void()> completionBlock_;
  bool completionBlockRan_ = false;
  Observer observer_;
  const std::string lockName_;
  mutable std::recursive_mutex lock_;
};

#pragma once
// Runs a set of asynchronous operations on a queue of its own and finishes once every one of them has
// finished, with an error that carries the members' errors when any failed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash-reporter/settings/DZRFABAsyncOperation.h"
#include "platform/dispatch/Dispatch.h"

inline constexpr const char* kDZRCompoundOperationErrorDomain =
    "com.duzeva.dazozova.dazuvazorir.DZRCompoundOperation.error";
// The codes are the 32-bit patterns of -2 and -3 widened without sign; stored errors carry them so.
inline constexpr std::int64_t kDZRCompoundOperationErrorCodeCancelled = 4294967294;
inline constexpr std::int64_t kDZRCompoundOperationErrorCodeSuboperationFailed = 4294967293;
// The user-info entry of a failed compound: an array of {"domain", "code", "userInfo"} per member error.
inline constexpr const char* kDZRCompoundOperationErrorUserInfoKeyUnderlyingErrors =
    "com.duzeva.dazozova.dazuvazorir.DZRCompoundOperation.error.user-info-key.underlying-errors";

class DZRCompoundOperation : public DZRFABAsyncOperation,
                             public std::enable_shared_from_this<DZRCompoundOperation> {
 public:
  using Operations = std::vector<std::shared_ptr<DZRFABAsyncOperation>>;

  static std::shared_ptr<DZRCompoundOperation> make(Operations operations,
                                                    std::string name = "DZRCompoundOperation");

  void cancel() override;

  const Operations& operations() const { return operations_; }
  const std::string& name() const { return name_; }
  std::uint64_t completedOperations() const;
  std::vector<platform::Error> errors() const;
  const platform::dispatch::OperationQueue& compoundQueue() const { return *compoundQueue_; }

 protected:
  DZRCompoundOperation(Operations operations, std::string name);
  void main() override;

 private:
  void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<DZRFABAsyncOperation>& operation);
  void injectCompoundSyncCompletionInOperation(const std::shared_ptr<DZRFABAsyncOperation>& operation);
  void enqueue(const std::shared_ptr<DZRFABAsyncOperation>& operation);
  void updateCompletionCountsWithError(const std::optional<platform::Error>& error);
  // Runs on countingQueue.
  void attemptCompoundCompletion();

  const Operations operations_;
  const std::string name_;
  std::unique_ptr<platform::dispatch::OperationQueue> compoundQueue_;
  std::uint64_t completedOperations_ = 0;  // countingQueue
  std::vector<platform::Error> errors_;    // countingQueue
  platform::dispatch::Queue countingQueue_;
  std::mutex membersLock_;
  bool membersQueued_ = false;
};

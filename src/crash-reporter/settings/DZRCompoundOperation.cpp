/*
 * Runs its member operations on a private operation queue and finishes once every member has
 * reported. Before a member is queued, its async completion is wrapped so it records success or
 * error in the counters, and its completion block is wrapped so it calls
 * attemptCompoundCompletion. enqueue() then wraps that block again so the queue slot is released.
 * The counters and every completion check are serialised on countingQueue_. membersLock_ lets only
 * the first of main() or cancel() queue the members.
 */
#include "crash-reporter/settings/DZRCompoundOperation.h"

#include "platform/foundation/Format.h"

namespace {

// Flattens a member error into the dictionary shape stored under the underlying-errors user-info
// key.
platform::Value errorAsValue(const platform::Error& error) {
  platform::Value::Dict dict;
  dict["domain"] = error.domain;
  dict["code"] = error.code;
  dict["userInfo"] = error.userInfo;
  return dict;
}

}  // namespace

std::shared_ptr<DZRCompoundOperation> DZRCompoundOperation::make(Operations operations, std::string name) {
  return std::shared_ptr<DZRCompoundOperation>(new DZRCompoundOperation(std::move(operations), std::move(name)));
}

DZRCompoundOperation::DZRCompoundOperation(Operations operations, std::string name)
    : DZRFABAsyncOperation("DZRCompoundOperation"),
      operations_(std::move(operations)),
      name_(std::move(name)),
      compoundQueue_(std::make_unique<platform::dispatch::OperationQueue>(
          "com.duzeva.dazozova.dazuvazorir.DZRCompoundOperation.compound-queue", 0)),
      countingQueue_(platform::dispatch::Queue::serial(
          "com.duzeva.dazozova.dazuvazorir.DZRCompoundOperation.dispatch-queue.counting-queue")) {}

std::uint64_t DZRCompoundOperation::completedOperations() const {
  return countingQueue_.syncResult([this] { return completedOperations_; });
}

std::vector<platform::Error> DZRCompoundOperation::errors() const {
  return countingQueue_.syncResult([this] { return errors_; });
}

void DZRCompoundOperation::main() {
  {
    std::lock_guard guard(membersLock_);
    // A cancel() that arrived first has already queued the members; queuing them again would start
    // each one twice.
    if (membersQueued_) return;
    membersQueued_ = true;
  }
  // With no members nothing would ever count the compound as done.
  if (operations_.empty()) {
    finishWithError(std::nullopt);
    return;
  }
  for (const auto& operation : operations_) {
    // The async wrapper must be installed before the sync one. A member's finishWithError() calls
    // its async completion (which updates the counts) before markDone() runs the completion block
    // (which checks them), so each check sees that member already counted.
    injectCompoundAsyncCompletionInOperation(operation);
    injectCompoundSyncCompletionInOperation(operation);
    // enqueue() reads the completion block installed just above and wraps it, so the slot is
    // released only after the compound check.
    enqueue(operation);
  }
}

void DZRCompoundOperation::cancel() {
  bool alreadyQueued;
  {
    std::lock_guard guard(membersLock_);
    alreadyQueued = membersQueued_;
    membersQueued_ = true;
  }
  // The members were never queued by main(): they are cancelled first, so their start() ends them
  // at once without running their work.
  if (!alreadyQueued) {
    for (const auto& operation : operations_) operation->cancel();
    for (const auto& operation : operations_) enqueue(operation);
  } else {
    for (const auto& operation : operations_) operation->cancel();
    // The members are already queued. Each is cancelled, and the counts are re-checked on the
    // counting queue, where every completion check runs.
    countingQueue_.sync([this] { attemptCompoundCompletion(); });
  }
  DZRFABAsyncOperation::cancel();
}

void DZRCompoundOperation::injectCompoundAsyncCompletionInOperation(
    const std::shared_ptr<DZRFABAsyncOperation>& operation) {
  auto previous = operation->asyncCompletion();
  std::weak_ptr<DZRCompoundOperation> weakSelf = weak_from_this();
  auto countingQueue = countingQueue_;
  operation->setAsyncCompletion([previous, weakSelf, countingQueue](std::optional<platform::Error> error) {
    // The member's earlier async completion still runs, serialised with the counting work, before
    // this member is counted.
    if (previous) countingQueue.sync([&] { previous(error); });
    // A weak reference, so a member finishing after the compound is gone counts nothing and keeps
    // nothing alive.
    if (auto self = weakSelf.lock()) self->updateCompletionCountsWithError(error);
  });
}

void DZRCompoundOperation::injectCompoundSyncCompletionInOperation(
    const std::shared_ptr<DZRFABAsyncOperation>& operation) {
  auto previous = operation->completionBlock();
  std::weak_ptr<DZRCompoundOperation> weakSelf = weak_from_this();
  auto countingQueue = countingQueue_;
  operation->setCompletionBlock([previous, weakSelf, countingQueue] {
    if (previous) countingQueue.sync([&] { previous(); });
    // This runs after the member has become finished. For the counts to be complete, its async
    // completion must already have gone through updateCompletionCountsWithError.
    if (auto self = weakSelf.lock()) countingQueue.sync([&] { self->attemptCompoundCompletion(); });
  });
}

void DZRCompoundOperation::enqueue(const std::shared_ptr<DZRFABAsyncOperation>& operation) {
  // The queue hands the body a done() callback that frees the slot. It is wrapped in a shared_ptr
  // so the copyable completion block can own it.
  compoundQueue_->addAsyncOperation([operation](platform::UniqueFunction<void()> done) {
    // The queue's slot is given back once the member has finished, whichever thread finishes it.
    auto finished = std::make_shared<platform::UniqueFunction<void()>>(std::move(done));
    auto previous = operation->completionBlock();
    operation->setCompletionBlock([previous, finished] {
      if (previous) previous();
      (*finished)();
    });
    operation->start();
  });
}

void DZRCompoundOperation::updateCompletionCountsWithError(const std::optional<platform::Error>& error) {
  countingQueue_.sync([&] {
    // Each member lands in exactly one of the two tallies, so their sum counts members that have
    // reported.
    if (error) errors_.push_back(*error);
    else ++completedOperations_;
  });
}

void DZRCompoundOperation::attemptCompoundCompletion() {
  // A compound that already finished keeps its one result (a late cancel must not report again).
  if (isFinished()) return;
  if (isCancelled()) {
    // Cancellation wins over any counts. The error's description is the compound's name followed
    // by "cancelled".
    finishWithError(platform::Error::withDescription(kDZRCompoundOperationErrorDomain,
                                                     kDZRCompoundOperationErrorCodeCancelled,
                                                     platform::format("%@ cancelled", name_)));
    // finishWithError() has already called the async completion; clearing it drops what it
    // captured.
    setAsyncCompletion(nullptr);
    return;
  }
  // For example, with 3 members, 2 successes and 1 error make 3, and the compound finishes. With 2
  // reported, it keeps waiting.
  if (completedOperations_ + errors_.size() != operations_.size()) return;
  if (errors_.empty()) {
    finishWithError(std::nullopt);
    return;
  }
  platform::Value::Array underlying;
  for (const auto& error : errors_) underlying.push_back(errorAsValue(error));
  platform::Value::Dict userInfo;
  userInfo[kDZRCompoundOperationErrorUserInfoKeyUnderlyingErrors] = std::move(underlying);
  // Suboperation failure carries each member error in arrival order. For example, 1 failure among
  // 3 members gives an array of one entry.
  finishWithError(platform::Error(kDZRCompoundOperationErrorDomain,
                                  kDZRCompoundOperationErrorCodeSuboperationFailed, std::move(userInfo)));
}

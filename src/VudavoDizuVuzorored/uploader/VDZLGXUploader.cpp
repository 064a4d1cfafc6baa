/*
 * Turns each upload request for a target into one upload operation and queues it on an operation
 * queue that runs one operation at a time. Every operation that is queued and not yet finished is
 * kept in a shared list. When an operation that really uploaded finishes, it cancels the
 * operations waiting behind it. The uploader also keeps, per target and behind its own mutex, the
 * time the next upload is allowed, and gives a build-time API key to three of the targets it is
 * registered for.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREndpoints.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXTransportBridge.h"

#include <algorithm>

namespace {

// The key is put together when first needed from pieces given at build time, and kept for the life
// of the process.
const std::string& APIKey() {
  static const char piece1[] = VDZLGX_API_KEY_PIECE_1;
  static const char piece2[] = VDZLGX_API_KEY_PIECE_2;
  static const char piece3[] = VDZLGX_API_KEY_PIECE_3;
  // Allocated and never freed, so references handed out stay valid even while static objects are
  // being destroyed.
  static auto* key = new std::string(std::string(piece1) + piece2 + piece3);
  return *key;
}

}  // namespace

std::shared_ptr<VDZLGXUploader> VDZLGXUploader::sharedInstance() {
  // Never freed, like the key, and every call returns the same instance.
  static auto* shared = new std::shared_ptr<VDZLGXUploader>(std::make_shared<VDZLGXUploader>());
  return *shared;
}

VDZLGXUploader::VDZLGXUploader() : VDZLGXUploader(Configuration()) {}

VDZLGXUploader::VDZLGXUploader(Configuration configuration)
    : configuration_(std::move(configuration)),
      uploadOperationQueue_(std::make_unique<platform::dispatch::OperationQueue>(kVDZLGXUploaderQueueLabel, 1)),
      uploadQueue_(platform::dispatch::Queue::serial(kVDZLGXUploaderQueueLabel)) {}

std::optional<std::string> VDZLGXUploader::serverURLForTarget(std::int64_t target) {
  return VDZCOREndpoints::uploadURLForTarget(target);
}

void VDZLGXUploader::uploadTarget(std::int64_t target, std::uint64_t conditions) {
  // A configuration without a registrar uses the process-wide one.
  auto registrar = configuration_.registrar ? configuration_.registrar : VDZCORRegistrar::sharedInstance();
  auto storage = registrar->storagePromiseForTarget(target);
  if (!storage) {
    VDZCORConsoleLog(kVDZCORMCUploaderError, kVDZCORLoggingLevelErrors,
                     "Failed to upload target: %ld - could not find corresponding storage instance.", target);
    return;
  }
  auto metricsController = registrar->metricsControllerForTarget(target);
  // A configured lookup function replaces the static endpoint lookup.
  auto url = configuration_.serverURLForTarget ? configuration_.serverURLForTarget(target) : serverURLForTarget(target);
  if (!url) {
    VDZCORConsoleLog(kVDZCORMCUploaderError, kVDZCORLoggingLevelErrors,
                     "Failed to upload target: %ld - it has no upload endpoint.", target);
    return;
  }

  // The operation gets only a weak reference to this uploader. weak_from_this is empty unless the
  // uploader is owned by a shared_ptr, which makes that a precondition of uploadTarget.
  auto operation = std::make_shared<VDZLGXUploadOperation>(
      target, static_cast<std::uint64_t>(conditions), *url, uploadQueue_, storage, weak_from_this(), metricsController,
      configuration_.session, configuration_.requestTimeoutSeconds);
  VDZCORLogDebug("Upload operation created: %@, target: %@", operation->description(), target);

  std::weak_ptr<VDZLGXUploader> weakSelf = weak_from_this();
  std::weak_ptr<VDZLGXUploadOperation> weakOperation = operation;
  // Both captures are weak so that the block, which the operation holds, does not keep the
  // operation or the uploader alive.
  operation->setCompletionBlock([weakSelf, weakOperation] {
    auto self = weakSelf.lock();
    auto finished = weakOperation.lock();
    if (!self || !finished) {
      VDZCORLogDebug("%@", "Internal inconsistency: VDZLGXUploader was deallocated during upload.");
      return;
    }
    self->operationFinished(finished);
  });

  {
    std::lock_guard lock(operationsLock_);
    // Listed before it is queued, so a completion that runs early still finds it to erase.
    operations_.push_back(operation);
  }
  uploadOperationQueue_->addAsyncOperation([operation](platform::UniqueFunction<void()> done) {
    // done is moved into a shared_ptr so the lambda that captures it can be copied, even though
    // UniqueFunction can only be moved.
    auto finish = std::make_shared<platform::UniqueFunction<void()>>(std::move(done));
    operation->start([finish] { (*finish)(); });
  });
  VDZCORLogDebug("Upload operation scheduled: %@, operation count: %@", operation->description(),
                 static_cast<std::uint64_t>(uploadOperationQueue_->operationCount()));
}

void VDZLGXUploader::operationFinished(const std::shared_ptr<VDZLGXUploadOperation>& operation) {
  const bool attempted = operation->uploadAttempted();
  VDZCORLogDebug("Upload operation finished: %@, uploadAttempted: %@", operation->description(),
                 attempted ? "YES" : "NO");
  std::vector<std::shared_ptr<VDZLGXUploadOperation>> waiting;
  {
    std::lock_guard lock(operationsLock_);
    std::erase(operations_, operation);
    // The waiting list is copied under the lock, and the operations are cancelled after the lock
    // is released, so a cancel that calls back into this uploader cannot deadlock on
    // operationsLock_.
    if (attempted) waiting = operations_;
  }
  // After a real upload the ones queued behind it have nothing left to do this round: each still starts,
  // stops at its first cancellation test and finishes.
  for (const auto& queued : waiting) queued->cancel();
}

std::shared_ptr<const VDZCORClock> VDZLGXUploader::nextUploadTimeForTarget(std::int64_t target) {
  std::lock_guard lock(nextUploadTimeLock_);
  auto it = nextUploadTimeByTarget_.find(target);
  // A null result means no time is recorded for the target.
  return it == nextUploadTimeByTarget_.end() ? nullptr : it->second;
}

void VDZLGXUploader::setNextUploadTime(std::shared_ptr<const VDZCORClock> time, std::int64_t target) {
  std::lock_guard lock(nextUploadTimeLock_);
  // Passing null clears the target's entry instead of storing a null.
  if (time) {
    nextUploadTimeByTarget_[target] = std::move(time);
  } else {
    nextUploadTimeByTarget_.erase(target);
  }
}

std::optional<std::string> VDZLGXUploader::APIKeyForTarget(std::int64_t target) {
  // Only these three targets get a key, so the fourth registered target always gets none.
  switch (target) {
    case kVDZCORTargetDZL:
    case kVDZCORTargetCSH:
    case kVDZCORTargetINT:
      // An assembled key that is empty is reported as no key at all.
      if (APIKey().empty()) return std::nullopt;
      return APIKey();
    default:
      return std::nullopt;
  }
}

void VDZLGXRegisterUploader() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The log sink is installed before any target is registered.
    VDZLGXInstallConsoleLogSink();
    auto registrar = VDZCORRegistrar::sharedInstance();
    auto uploader = VDZLGXUploader::sharedInstance();
    for (std::int64_t target : {kVDZCORTargetLGX, kVDZCORTargetDZL, kVDZCORTargetCSH, kVDZCORTargetINT}) {
      registrar->registerUploader(uploader, target);
    }
  });
}

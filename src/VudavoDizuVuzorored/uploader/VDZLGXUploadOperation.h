// One upload of one target: checks that the target may upload now, takes a batch of its stored events,
// adds the metrics event, posts the batch and, by the answer's status, deletes the batch or gives its
// events back to storage. Runs once; every step after start runs on the uploader's queue.
#pragma once

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsControllerProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsMetadata.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageProtocol.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploadMetadataProvider.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/http/HttpTransport.h"
#include "promises/DZPPromise.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* kVDZLGXUploaderErrorDomain = "VDZLGXUploader";
inline constexpr const char* kVDZLGXBackgroundTaskName = "VDZLGXUploader-upload";
inline constexpr double kVDZLGXBatchExpirationSeconds = 600;
// The wait when the backend's answer names none.
inline constexpr std::uint64_t kVDZLGXDefaultWaitMillis = 900000;
// The longest wait a backend answer can impose; longer (or negative) waits are brought into range.
inline constexpr std::uint64_t kVDZLGXMaximumWaitMillis = 24ull * 60 * 60 * 1000;
inline constexpr const char* kVDZLGXSDKVersion = "0.0.1";

// A data task's outcome when the server answered.
struct VDZLGXDataResponse {
  platform::http::HttpResponse response;
  platform::http::Data body;
};

class VDZLGXUploadOperation : public std::enable_shared_from_this<VDZLGXUploadOperation> {
 public:
  using Completion = std::function<void()>;

  VDZLGXUploadOperation(std::int64_t target, std::uint64_t conditions, std::string uploadURL,
                        platform::dispatch::Queue queue, std::shared_ptr<VDZCORStoragePromiseProtocol> storage,
                        std::weak_ptr<VDZLGXUploadMetadataProvider> metadataProvider,
                        std::shared_ptr<VDZCORMetricsControllerProtocol> metricsController,
                        std::shared_ptr<platform::http::HttpTransport> session, double requestTimeoutSeconds = 60);

  // Runs once the operation has finished (after start, or at once when cancelled before it started).
  void setCompletionBlock(Completion completion);
  // whenFinished runs after the completion block (the operation queue's turn ends there).
  void start(std::function<void()> whenFinished = {});
  // A running operation stops at its next cancellation test; one that has not started is finished now.
  void cancel();

  bool isAsynchronous() const { return true; }
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  bool uploadAttempted() const;

  std::int64_t target() const { return target_; }
  std::uint64_t conditions() const { return conditions_; }
  const std::string& uploadURL() const { return uploadURL_; }
  std::string description() const;

  // ---- the steps (public so that the uploader's readiness rules can be exercised on their own) ----
  bool readyToUploadTarget(std::int64_t target, std::uint64_t conditions);
  DZPPromise<void> isReadyToUploadTarget(std::int64_t target, std::uint64_t conditions);
  static VDZCORStorageEventSelector eventSelectorTarget(std::int64_t target, std::uint64_t conditions);
  // The POST request of the body, or nothing when there is no body.
  std::optional<platform::http::HttpRequest> constructRequestWithURL(const std::string& url, std::int64_t target,
                                                                     const platform::http::Data& data);
  // The request to send after a redirect answer (see the session's redirect rule).
  std::optional<platform::http::HttpRequest> requestForRedirect(const platform::http::HttpRequest& sent,
                                                                const platform::http::HttpResponse& redirect,
                                                                const platform::http::Data& firstBody);
  void updateNextUploadTimeWithResponse(const VDZLGXDataResponse& response, std::int64_t target);
  static std::string userAgentForTarget(std::int64_t target);
  static platform::Error genericRejectedPromiseErrorWithReason(const std::string& reason);

 private:
  void startOperation();
  void finishOperation();
  void uploadTarget(std::int64_t target, std::uint64_t conditions);
  DZPPromise<void> continueUnlessCancelled();
  DZPPromise<VDZCORUploadBatch> batchByAddingMetricsEventToBatch(VDZCORUploadBatch batch, std::int64_t target);
  DZPPromise<void> uploadBatch(VDZCORUploadBatch batch, std::int64_t target,
                               std::shared_ptr<VDZCORStoragePromiseProtocol> storage);
  DZPPromise<VDZLGXDataResponse> sendURLRequestWithBatch(const VDZCORUploadBatch& batch, std::int64_t target);
  DZPPromise<void> processResponse(const VDZLGXDataResponse& response, const VDZCORUploadBatch& batch,
                                   std::shared_ptr<VDZCORStoragePromiseProtocol> storage);
  // Hands the metrics taken for this upload back to the controller (they were not delivered); never rejects.
  DZPPromise<void> offerCurrentMetricsBack();
  std::shared_ptr<VDZLGXUploadMetadataProvider> provider() const;

  const std::int64_t target_;
  const std::uint64_t conditions_;
  const std::string uploadURL_;
  const platform::dispatch::Queue uploaderQueue_;
  const std::shared_ptr<VDZCORStoragePromiseProtocol> storage_;
  const std::weak_ptr<VDZLGXUploadMetadataProvider> metadataProvider_;
  const std::shared_ptr<VDZCORMetricsControllerProtocol> metricsController_;
  const std::shared_ptr<platform::http::HttpTransport> uploaderSession_;
  const double requestTimeoutSeconds_;

  mutable std::mutex lock_;
  std::shared_ptr<VDZCORMetrics> currentMetrics_;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool uploadAttempted_ = false;
  Completion completion_;
  std::function<void()> whenFinished_;
  bool completionCalled_ = false;
};

// The transport's uploader for targets 1000 to 1003: each upload the coordinator asks for becomes one
// upload operation, run one at a time. Remembers, per target and for the life of the process, when the
// backend allows the next request.
#pragma once

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploader.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploadMetadataProvider.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploadOperation.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpTransport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kVDZLGXUploaderQueueLabel = "com.duzeva.VDZLGXUploader";

class VDZLGXUploader : public VDZCORUploader,
                       public VDZLGXUploadMetadataProvider,
                       public std::enable_shared_from_this<VDZLGXUploader> {
 public:
  // Where an uploader finds its peers; every empty field takes the process's own.
  struct Configuration {
    std::shared_ptr<VDZCORRegistrar> registrar;
    // Target → endpoint; empty: serverURLForTarget.
    std::function<std::optional<std::string>(std::int64_t target)> serverURLForTarget;
    // Empty: the shared HTTP transport of the moment each request is sent.
    std::shared_ptr<platform::http::HttpTransport> session;
    double requestTimeoutSeconds = 60;
  };

  static std::shared_ptr<VDZLGXUploader> sharedInstance();
  VDZLGXUploader();
  explicit VDZLGXUploader(Configuration configuration);

  void uploadTarget(std::int64_t target, std::uint64_t conditions) override;
  // The target's endpoint; empty for a target without one.
  static std::optional<std::string> serverURLForTarget(std::int64_t target);

  std::shared_ptr<const VDZCORClock> nextUploadTimeForTarget(std::int64_t target) override;
  void setNextUploadTime(std::shared_ptr<const VDZCORClock> time, std::int64_t target) override;
  std::optional<std::string> APIKeyForTarget(std::int64_t target) override;

  platform::dispatch::OperationQueue& uploadOperationQueue() { return *uploadOperationQueue_; }
  const platform::dispatch::Queue& uploadQueue() const { return uploadQueue_; }

 private:
  void operationFinished(const std::shared_ptr<VDZLGXUploadOperation>& operation);

  Configuration configuration_;
  std::unique_ptr<platform::dispatch::OperationQueue> uploadOperationQueue_;
  platform::dispatch::Queue uploadQueue_;

  std::mutex nextUploadTimeLock_;
  std::map<std::int64_t, std::shared_ptr<const VDZCORClock>> nextUploadTimeByTarget_;

  // Operations added and not finished yet, so that an operation that really uploaded can cancel the ones
  // waiting behind it.
  std::mutex operationsLock_;
  std::vector<std::shared_ptr<VDZLGXUploadOperation>> operations_;
};

// Routes the upload messages' lines to the transport's console log and registers the shared uploader
// with the transport's registrar for targets 1000 to 1003. Once per process; later calls do nothing.
void VDZLGXRegisterUploader();

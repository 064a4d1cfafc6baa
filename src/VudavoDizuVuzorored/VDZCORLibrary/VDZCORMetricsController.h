#pragma once
// Counts the events the transport loses, per mapping ID and reason, in the storage's "metrics_metadata"
// file, until an uploader takes them; the storage delegate of the targets it is registered for.
#include <memory>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsControllerProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsMetadata.h"

class VDZCORMetricsController : public VDZCORMetricsControllerProtocol,
                                public std::enable_shared_from_this<VDZCORMetricsController> {
 public:
  static std::shared_ptr<VDZCORMetricsController> sharedInstance();
  explicit VDZCORMetricsController(std::shared_ptr<VDZCORStoragePromiseProtocol> storage);

  DZPPromise<void> logEventsDroppedForReason(std::int64_t reason, const VDZCOREventList& events) override;
  DZPPromise<std::shared_ptr<VDZCORMetrics>> getAndResetMetrics() override;
  DZPPromise<void> offerMetrics(std::shared_ptr<VDZCORMetrics> metrics) override;

  void storageDidRemoveExpiredEvents(VDZCORStorageProtocol& storage, const VDZCOREventList& events) override;
  void storageDidDropEvent(VDZCORStorageProtocol& storage, const std::shared_ptr<VDZCOREvent>& event) override;

  const std::shared_ptr<VDZCORStoragePromiseProtocol>& storage() const { return storage_; }

 private:
  std::shared_ptr<VDZCORStoragePromiseProtocol> storage_;
};

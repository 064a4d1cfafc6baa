#pragma once
// What the transport's metrics controller offers: drop counts kept until an uploader takes them.
#include <cstdint>
#include <memory>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageProtocol.h"
#include "promises/DZPPromise.h"

class VDZCORMetrics;

// Why events were lost.
enum VDZCOREventsDroppedReason : std::int64_t {
  kVDZCOREventsDroppedReasonMessageTooOld = 1,   // the expiry sweep deleted them
  kVDZCOREventsDroppedReasonStorageFull = 2,     // refused at the size limit
  kVDZCOREventsDroppedReasonInvalidPayload = 5,  // the backend answered 400
};

class VDZCORMetricsControllerProtocol : public VDZCORStorageDelegate {
 public:
  virtual DZPPromise<void> logEventsDroppedForReason(std::int64_t reason, const VDZCOREventList& events) = 0;
  // Takes the counts and resets them on disk; rejects when none were stored.
  virtual DZPPromise<std::shared_ptr<VDZCORMetrics>> getAndResetMetrics() = 0;
  // Gives counts back after a failed upload; nullptr fulfils at once.
  virtual DZPPromise<void> offerMetrics(std::shared_ptr<VDZCORMetrics> metrics) = 0;
};

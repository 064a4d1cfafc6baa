/*
 * Keeps counts of lost events in storage through its fetch-and-update call, whose handler receives
 * the stored metadata, or null with an error, and returns the record to write back. Logging drops
 * merges new counts into the stored ones. getAndResetMetrics writes an empty record starting now
 * and builds a metrics record from what was stored, plus the storage's sizes. offerMetrics merges
 * counts back after a failed upload. As a storage delegate it turns expiry sweeps into reason 1
 * drops and refused events into reason 2 drops.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsController.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "platform/clock/Clock.h"

using platform::Error;

std::shared_ptr<VDZCORMetricsController> VDZCORMetricsController::sharedInstance() {
  static auto* shared = new std::shared_ptr<VDZCORMetricsController>(
      std::make_shared<VDZCORMetricsController>(VDZCORFlatFileStorage::sharedInstance()));
  return *shared;
}

VDZCORMetricsController::VDZCORMetricsController(std::shared_ptr<VDZCORStoragePromiseProtocol> storage)
    : storage_(std::move(storage)) {}

DZPPromise<void> VDZCORMetricsController::logEventsDroppedForReason(std::int64_t reason,
                                                                   const VDZCOREventList& events) {
  // An empty list fulfils at once without touching storage.
  if (events.empty()) return DZPPromise<void>::resolvedWith(DZPResolution<void>());
  // Events without a mapping ID are not counted, so this can hold no counts and still be written.
  auto dropped = VDZCORLogSourceMetrics::metricsWithEvents(events, reason);
  return storage_->fetchAndUpdateMetricsWithHandler(
      [dropped](std::shared_ptr<VDZCORMetricsMetadata> stored,
                std::optional<Error> error) -> std::shared_ptr<VDZCORMetricsMetadata> {
        // The stored start date is kept, so drops accumulate within the current collection period.
        if (stored) {
          return VDZCORMetricsMetadata::metadataWithCollectionStartDate(
              stored->collectionStartDate(), stored->logSourceMetrics()->logSourceMetricsByMergingWithLogSourceMetrics(
                                                 *dropped));
        }
        // With no stored record, a new period starts now holding only these drops; the fetch error
        // is only logged.
        VDZCORLogDebug("Error fetching metrics metadata: %@", error);
        return VDZCORMetricsMetadata::metadataWithCollectionStartDate(platform::clock::wallTime(), dropped);
      });
}

DZPPromise<std::shared_ptr<VDZCORMetrics>> VDZCORMetricsController::getAndResetMetrics() {
  // The handler runs before the later steps, so the old record is carried to them through this
  // shared slot.
  auto kept = std::make_shared<std::shared_ptr<VDZCORMetricsMetadata>>();
  // The storage pointer is copied so the later step holds its own reference.
  auto storage = storage_;
  const auto queue = platform::dispatch::Queue::global(platform::dispatch::QoS::Utility);
  return storage_
      ->fetchAndUpdateMetricsWithHandler(
          [kept](std::shared_ptr<VDZCORMetricsMetadata> stored, std::optional<Error> error) {
            if (!stored) VDZCORLogDebug("Error fetching metrics metadata: %@", error);
            *kept = std::move(stored);
            // Whatever was stored, the file is replaced by empty counts starting now; this is the
            // reset.
            return VDZCORMetricsMetadata::metadataWithCollectionStartDate(platform::clock::wallTime(),
                                                                          VDZCORLogSourceMetrics::metrics());
          })
      .validate(queue, [kept] { return *kept != nullptr; })
      .then(queue, [storage] { return storage->fetchStorageMetadata(); })
      .then(queue, [kept](const VDZCORStorageMetadata& storageMetadata) {
        // Reached only when validate found a stored record, so the double dereference has a
        // target.
        return VDZCORMetrics::metricsWithMetricsMetadata(**kept, storageMetadata);
      });
}

DZPPromise<void> VDZCORMetricsController::offerMetrics(std::shared_ptr<VDZCORMetrics> metrics) {
  if (!metrics) return DZPPromise<void>::resolvedWith(DZPResolution<void>());
  return storage_->fetchAndUpdateMetricsWithHandler(
      [metrics](std::shared_ptr<VDZCORMetricsMetadata> stored,
                std::optional<Error> error) -> std::shared_ptr<VDZCORMetricsMetadata> {
        if (stored) {
          // Counts are merged only when the stored period began at or after the offered one, and
          // the merge takes the earlier start. For example, metrics taken with start 100, then a
          // reset writing start 150, followed by an offer: the result has start 100 and the summed
          // counts.
          if (stored->collectionStartDate() >= metrics->collectionStartDate()) {
            return VDZCORMetricsMetadata::metadataWithCollectionStartDate(
                metrics->collectionStartDate(),
                stored->logSourceMetrics()->logSourceMetricsByMergingWithLogSourceMetrics(*metrics->logSourceMetrics()));
          }
          // A stored period older than the offered one is kept unchanged, and the offered counts
          // are discarded.
          return stored;
        }
        VDZCORLogDebug("Error fetching metrics metadata: %@", error);
        // With no stored record, the offered counts are written with their own start, unless that
        // start lies after the current wall time.
        if (platform::clock::wallTime() >= metrics->collectionStartDate()) {
          return VDZCORMetricsMetadata::metadataWithCollectionStartDate(metrics->collectionStartDate(),
                                                                        metrics->logSourceMetrics());
        }
        // An offered start in the future is not kept; an empty record starting now is written
        // instead.
        return VDZCORMetricsMetadata::metadataWithCollectionStartDate(platform::clock::wallTime(),
                                                                      VDZCORLogSourceMetrics::metrics());
      });
}

void VDZCORMetricsController::storageDidRemoveExpiredEvents(VDZCORStorageProtocol&, const VDZCOREventList& events) {
  logEventsDroppedForReason(kVDZCOREventsDroppedReasonMessageTooOld, events);
}

void VDZCORMetricsController::storageDidDropEvent(VDZCORStorageProtocol&, const std::shared_ptr<VDZCOREvent>& event) {
  logEventsDroppedForReason(kVDZCOREventsDroppedReasonStorageFull, VDZCOREventList{event});
}

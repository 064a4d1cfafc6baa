// The flat-file storage's operations in promise style, all settled on the storage queue.
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsMetadata.h"
#include "platform/files/Files.h"

using platform::Error;

// Runs the synchronous lookup on the storage queue; a nullopt result is fulfilled as is, not
// rejected. Capturing shared_from_this keeps the storage alive until the block runs.
DZPPromise<std::optional<std::set<std::int64_t>>> VDZCORFlatFileStorage::batchIDsForTarget(std::int64_t target) {
  using Promise = DZPPromise<std::optional<std::set<std::int64_t>>>;
  return Promise::async(storageQueue_, [self = shared_from_this(), target](Promise::Fulfill fulfill, Promise::Reject) {
    fulfill(self->syncBatchIDsForTarget(target));
  });
}

DZPPromise<void> VDZCORFlatFileStorage::removeBatchWithID(std::int64_t batchID, bool deleteEvents) {
  return DZPPromise<void>::run(storageQueue_, [self = shared_from_this(), batchID, deleteEvents] {
    self->syncThreadUnsafeRemoveBatchWithID(batchID, deleteEvents);
  });
}

DZPPromise<void> VDZCORFlatFileStorage::removeBatchesWithIDs(std::set<std::int64_t> batchIDs, bool deleteEvents) {
  DZPPromise<void>::Inputs removals;
  // Each batch is removed by its own queued block. The combined promise settles once all of them
  // have, and the then step drops the collected results to give a void promise.
  for (std::int64_t batchID : batchIDs) removals.emplace_back(removeBatchWithID(batchID, deleteEvents));
  return DZPPromise<void>::all(storageQueue_, std::move(removals)).then(storageQueue_, [](const auto&) {});
}

DZPPromise<void> VDZCORFlatFileStorage::removeAllBatchesForTarget(std::int64_t target, bool deleteEvents) {
  return batchIDsForTarget(target).then(
      storageQueue_, [self = shared_from_this(), deleteEvents](const std::optional<std::set<std::int64_t>>& batchIDs) {
        // With no batches, the promise resolves at once without queueing any removal.
        if (!batchIDs || batchIDs->empty()) return DZPPromise<void>::resolvedWith(DZPResolution<void>());
        return self->removeBatchesWithIDs(*batchIDs, deleteEvents);
      });
}

DZPPromise<bool> VDZCORFlatFileStorage::hasEventsForTarget(std::int64_t target) {
  return DZPPromise<bool>::run(storageQueue_,
                               [self = shared_from_this(), target] { return self->syncHasEventsForTarget(target); });
}

DZPPromise<VDZCORUploadBatch> VDZCORFlatFileStorage::batchWithEventSelector(VDZCORStorageEventSelector selector,
                                                                           double batchExpiration) {
  using Promise = DZPPromise<VDZCORUploadBatch>;
  return Promise::async(storageQueue_, [self = shared_from_this(), selector = std::move(selector), batchExpiration](
                                           Promise::Fulfill fulfill, Promise::Reject reject) {
    auto [batchID, events] = self->syncBatch(selector, batchExpiration);
    // Fulfils only when the selector yielded both a batch ID and events; otherwise it rejects with
    // a generic error.
    if (batchID && events) {
      fulfill(VDZCORUploadBatch{*batchID, std::move(*events)});
    } else {
      reject(genericRejectedPromiseErrorWithReason("There are no events for the selector."));
    }
  });
}

DZPPromise<void> VDZCORFlatFileStorage::fetchAndUpdateMetricsWithHandler(MetricsUpdateHandler handler) {
  return DZPPromise<void>::async(
      storageQueue_, [handler = std::move(handler)](DZPPromise<void>::Fulfill fulfill, DZPPromise<void>::Reject reject) {
        const auto path = libraryDataStoragePath() / kVDZCORMetricsMetadataKey;
        Error readError;
        // The metadata file has a fixed name under the library data path. A failed read leaves
        // stored empty and fills readError.
        auto stored = VDZCORUnarchiveFileAs<VDZCORMetricsMetadata>(kVDZCORMetricsMetadataClassName, path, &readError);
        // The handler gets the stored metadata, plus the read error only when nothing was read.
        // Without a handler there is nothing to write.
        auto updated = handler ? handler(stored, stored ? std::nullopt : std::optional<Error>(readError)) : nullptr;
        // Nothing is written when the handler returns nothing, or returns metadata equal to what
        // is stored.
        if (!updated || (stored && updated->isEqualToMetricsMetadata(*stored))) {
          fulfill();
          return;
        }
        // A failure in archiving or in writing rejects the promise with that step's error.
        auto archive = VDZCORArchiveObject(*updated, {});
        if (!archive.ok()) {
          reject(archive.error());
          return;
        }
        if (auto written = VDZCORWriteArchiveData(*archive, path); !written.ok()) {
          reject(written.error());
          return;
        }
        fulfill();
      });
}

DZPPromise<VDZCORStorageMetadata> VDZCORFlatFileStorage::fetchStorageMetadata() {
  return DZPPromise<VDZCORStorageMetadata>::run(storageQueue_, [self = shared_from_this()] {
    // Uses the tracker's cached size, walking the folder only if no size is cached, and pairs it
    // with the storage size limit.
    return VDZCORStorageMetadata::metadataWithCurrentCacheSize(self->sizeTracker().directoryContentSize(),
                                                               kVDZCORFlatFileStorageSizeLimit);
  });
}

/*
 * Declares three things: the delegate a storage reports dropped and expired events to, a
 * completion-style interface that every registered storage implements, and a promise-style
 * extension that some storages add. Each of the batch and target queries has a promise-style twin
 * of the same name in the extension. Callers hold the base interface and reach the extension by a
 * dynamic cast, so a storage with only completions still registers but offers no promises.
 */
#pragma once
// What a storage of the transport offers, in completion style and in promise style, and what it tells
// its delegate.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycleProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageTypes.h"
#include "platform/foundation/Error.h"
#include "promises/DZPPromise.h"

class VDZCORMetricsMetadata;
class VDZCORStorageProtocol;

// The registrar installs a target's metrics controller as this delegate.
class VDZCORStorageDelegate {
 public:
  virtual ~VDZCORStorageDelegate() = default;
  // Gets the whole list removed by one expiration check at once.
  virtual void storageDidRemoveExpiredEvents(VDZCORStorageProtocol& storage, const VDZCOREventList& events) = 0;
  virtual void storageDidDropEvent(VDZCORStorageProtocol& storage, const std::shared_ptr<VDZCOREvent>& event) = 0;
};

// Inherits the lifecycle signals, which the registrar forwards to every registered storage.
class VDZCORStorageProtocol : public VDZCORLifecycleProtocol {
 public:
  using Data = platform::Value::Data;
  using StoreCompletion = std::function<void(bool wasWritten, std::optional<platform::Error> error)>;
  using BatchCompletion =
      std::function<void(std::optional<std::int64_t> batchID, std::optional<VDZCOREventList> events)>;
  using BatchIDsCompletion = std::function<void(std::optional<std::set<std::int64_t>> batchIDs)>;
  using ErrorCompletion = std::function<void(std::optional<platform::Error> error)>;
  using FetchCompletion = std::function<void(std::optional<Data> data, std::optional<platform::Error> error)>;
  using NewValueProvider = std::function<std::optional<Data>()>;

  // The transformer hands in a wrapped completion, which also ends its background task after the
  // caller's completion has run.
  virtual void storeEvent(std::shared_ptr<VDZCOREvent> event, StoreCompletion onComplete) = 0;
  virtual void hasEventsForTarget(std::int64_t target, std::function<void(bool hasEvents)> onComplete) = 0;
  // batchExpiration: seconds since 1970.
  virtual void batchWithEventSelector(VDZCORStorageEventSelector selector, double batchExpiration,
                                      BatchCompletion onComplete) = 0;
  virtual void removeBatchWithID(std::int64_t batchID, bool deleteEvents, std::function<void()> onComplete) = 0;
  virtual void batchIDsForTarget(std::int64_t target, BatchIDsCompletion onComplete) = 0;
  // The upload coordinator calls this once at startup and again on each foreground, once per
  // distinct storage object.
  virtual void checkForExpirations() = 0;
  virtual void storeLibraryData(Data data, std::string key, ErrorCompletion onComplete) = 0;
  virtual void libraryDataForKey(std::string key, FetchCompletion onFetchComplete, NewValueProvider setNewValue) = 0;
  virtual void removeLibraryDataForKey(std::string key, ErrorCompletion onComplete) = 0;
  virtual void storageSizeWithCallback(std::function<void(std::uint64_t size)> onComplete) = 0;
  virtual std::shared_ptr<VDZCORStorageDelegate> delegate() const = 0;
  // Takes a weak pointer, so the storage does not keep its delegate alive; the registrar's table
  // does.
  virtual void setDelegate(std::weak_ptr<VDZCORStorageDelegate> delegate) = 0;
};

// The using-declarations keep the completion overloads callable through this type, since the
// same-named promise overloads would otherwise hide them.
class VDZCORStoragePromiseProtocol : public VDZCORStorageProtocol {
 public:
  using VDZCORStorageProtocol::batchIDsForTarget;
  using VDZCORStorageProtocol::batchWithEventSelector;
  using VDZCORStorageProtocol::hasEventsForTarget;
  using VDZCORStorageProtocol::removeBatchWithID;
  // Answers the new metadata to store (empty: leave the file as it is) for what was read.
  using MetricsUpdateHandler = std::function<std::shared_ptr<VDZCORMetricsMetadata>(
      std::shared_ptr<VDZCORMetricsMetadata> stored, std::optional<platform::Error> error)>;

  // Empty when the target has no batches.
  virtual DZPPromise<std::optional<std::set<std::int64_t>>> batchIDsForTarget(std::int64_t target) = 0;
  virtual DZPPromise<void> removeBatchWithID(std::int64_t batchID, bool deleteEvents) = 0;
  // Bulk forms of removeBatchWithID: one takes a set of IDs, the other every batch of a target.
  virtual DZPPromise<void> removeBatchesWithIDs(std::set<std::int64_t> batchIDs, bool deleteEvents) = 0;
  virtual DZPPromise<void> removeAllBatchesForTarget(std::int64_t target, bool deleteEvents) = 0;
  virtual DZPPromise<void> fetchAndUpdateMetricsWithHandler(MetricsUpdateHandler handler) = 0;
  virtual DZPPromise<VDZCORStorageMetadata> fetchStorageMetadata() = 0;
  virtual DZPPromise<bool> hasEventsForTarget(std::int64_t target) = 0;
  // Rejects when no stored event matches the selector.
  virtual DZPPromise<VDZCORUploadBatch> batchWithEventSelector(VDZCORStorageEventSelector selector,
                                                               double batchExpiration) = 0;
};

#pragma once
// The transport's one storage: every sent event is one archived file until an uploader takes it into a
// batch. File and folder names carry target, IDs, tier, mapping ID and expiry, so everything can be
// rebuilt from a directory listing after any restart. Holds at most 20,000,000 bytes under the
// transport's root folder. All file work runs on one serial queue.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORDirectorySizeTracker.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageProtocol.h"
#include "platform/dispatch/Dispatch.h"

class VDZCORUploadCoordinator;

inline constexpr const char* kVDZCORFlatFileStorageErrorDomain = "VDZCORFlatFileStorage";
inline constexpr const char* kVDZCORInternalInconsistencyErrorDomain = "NSInternalInconsistencyException";
inline constexpr std::uint64_t kVDZCORFlatFileStorageSizeLimit = 20000000;
inline constexpr const char* kVDZCORBatchIDCounterKey = "VDZCORFlatFileStorageBatchIDCounter";
inline constexpr const char* kVDZCORMetricsMetadataKey = "metrics_metadata";

// What an event file's name says.
struct VDZCOREventComponents {
  std::string eventID;
  std::int64_t qosTier = 0;
  double expiration = 0;  // seconds since 1970
  std::string mappingID;  // still percent-encoded
};

// What a batch folder's name says.
struct VDZCORBatchComponents {
  std::int64_t target = 0;
  std::int64_t batchID = 0;
  double expiration = 0;
};

class VDZCORFlatFileStorage : public VDZCORStoragePromiseProtocol,
                              public std::enable_shared_from_this<VDZCORFlatFileStorage> {
 public:
  static std::shared_ptr<VDZCORFlatFileStorage> sharedInstance();
  explicit VDZCORFlatFileStorage(std::shared_ptr<VDZCORUploadCoordinator> uploadCoordinator);

  // ---- completion style: each queues its work and returns at once ----------------------------------
  void storeEvent(std::shared_ptr<VDZCOREvent> event, StoreCompletion onComplete) override;
  void hasEventsForTarget(std::int64_t target, std::function<void(bool)> onComplete) override;
  void batchWithEventSelector(VDZCORStorageEventSelector selector, double batchExpiration,
                              BatchCompletion onComplete) override;
  void removeBatchWithID(std::int64_t batchID, bool deleteEvents, std::function<void()> onComplete) override;
  void batchIDsForTarget(std::int64_t target, BatchIDsCompletion onComplete) override;
  void checkForExpirations() override;
  void storeLibraryData(Data data, std::string key, ErrorCompletion onComplete) override;
  void libraryDataForKey(std::string key, FetchCompletion onFetchComplete, NewValueProvider setNewValue) override;
  void removeLibraryDataForKey(std::string key, ErrorCompletion onComplete) override;
  void storageSizeWithCallback(std::function<void(std::uint64_t)> onComplete) override;
  std::shared_ptr<VDZCORStorageDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<VDZCORStorageDelegate> delegate) override;

  // ---- promise style: settled on the storage queue --------------------------------------------------
  DZPPromise<std::optional<std::set<std::int64_t>>> batchIDsForTarget(std::int64_t target) override;
  DZPPromise<void> removeBatchWithID(std::int64_t batchID, bool deleteEvents) override;
  DZPPromise<void> removeBatchesWithIDs(std::set<std::int64_t> batchIDs, bool deleteEvents) override;
  DZPPromise<void> removeAllBatchesForTarget(std::int64_t target, bool deleteEvents) override;
  DZPPromise<void> fetchAndUpdateMetricsWithHandler(MetricsUpdateHandler handler) override;
  DZPPromise<VDZCORStorageMetadata> fetchStorageMetadata() override;
  DZPPromise<bool> hasEventsForTarget(std::int64_t target) override;
  DZPPromise<VDZCORUploadBatch> batchWithEventSelector(VDZCORStorageEventSelector selector,
                                                       double batchExpiration) override;

  static platform::Error genericRejectedPromiseErrorWithReason(const std::string& reason);

  // ---- lifecycle ----------------------------------------------------------------------------------------
  bool appWillBackground(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;
  // Waits until every block already queued has run.
  bool appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;

  // ---- names and folders (made on every call) -----------------------------------------------------------
  static std::filesystem::path eventDataStoragePath();
  static std::filesystem::path batchDataStoragePath();
  static std::filesystem::path libraryDataStoragePath();
  static std::filesystem::path pathForTarget(std::int64_t target, const std::string& eventID, std::int64_t qosTier,
                                             double expirationDate, const std::string& mappingID);
  static std::filesystem::path batchPathForTarget(std::int64_t target, std::int64_t batchID, double expirationDate);
  static std::optional<VDZCOREventComponents> eventComponentsFromFilename(std::string_view fileName);
  static std::optional<VDZCORBatchComponents> batchComponentsFromFilename(std::string_view fileName);
  // The mapping ID with every byte but ASCII letters, digits and "-" as %XX, and back.
  static std::string encodeMappingID(std::string_view mappingID);
  static std::optional<std::string> decodeMappingID(std::string_view encoded);

  const platform::dispatch::Queue& storageQueue() const { return storageQueue_; }

 private:
  // All of these run on the storage queue.
  VDZCORDirectorySizeTracker& sizeTracker();
  std::vector<std::filesystem::path> pathsForTarget(std::int64_t target, const std::set<std::string>& eventIDs,
                                                    const std::set<std::int64_t>& qosTiers,
                                                    const std::set<std::string>& mappingIDs);
  std::int64_t nextBatchID();
  std::pair<std::optional<std::int64_t>, std::optional<VDZCOREventList>> syncBatch(
      const VDZCORStorageEventSelector& selector, double batchExpiration);
  std::vector<std::filesystem::path> batchDirPathsForBatchID(std::int64_t batchID);
  platform::Status moveContentsOfDirectoryAtPath(const std::filesystem::path& from, const std::filesystem::path& to);
  void syncThreadUnsafeRemoveBatchWithID(std::int64_t batchID, bool deleteEvents);
  std::optional<std::set<std::int64_t>> syncBatchIDsForTarget(std::int64_t target);
  bool syncHasEventsForTarget(std::int64_t target);
  platform::Status writeLibraryData(const std::string& key, const Data& data);

  std::unique_ptr<VDZCORDirectorySizeTracker> sizeTracker_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<VDZCORStorageDelegate> delegate_;
  platform::dispatch::Queue storageQueue_;
  std::shared_ptr<VDZCORUploadCoordinator> uploadCoordinator_;
};

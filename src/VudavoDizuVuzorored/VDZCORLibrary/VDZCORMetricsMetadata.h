#pragma once
// Counts of lost events per log source (mapping ID) and reason, the stored collection period around
// them, and the metrics record an uploader sends.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageTypes.h"
#include "platform/foundation/TaggedJson.h"

inline constexpr const char* kVDZCORLogSourceMetricsClassName = "VDZCORLogSourceMetrics";
inline constexpr const char* kVDZCORMetricsMetadataClassName = "VDZCORMetricsMetadata";

class VDZCORLogSourceMetrics : public platform::SecureCodable {
 public:
  // mapping ID → drop reason → count
  using Counts = std::map<std::string, std::map<std::int64_t, std::int64_t>>;

  VDZCORLogSourceMetrics() = default;
  explicit VDZCORLogSourceMetrics(Counts counts) : droppedEventCounterByLogSource_(std::move(counts)) {}

  static std::shared_ptr<VDZCORLogSourceMetrics> metrics() { return std::make_shared<VDZCORLogSourceMetrics>(); }
  // Each event with a mapping ID counts once under (mapping ID, reason).
  static std::shared_ptr<VDZCORLogSourceMetrics> metricsWithEvents(const VDZCOREventList& events, std::int64_t reason);

  // Every pair of both sides; a pair on both sides gets the sum.
  std::shared_ptr<VDZCORLogSourceMetrics> logSourceMetricsByMergingWithLogSourceMetrics(
      const VDZCORLogSourceMetrics& other) const;

  const Counts& droppedEventCounterByLogSource() const { return droppedEventCounterByLogSource_; }
  bool isEqualToLogSourceMetrics(const VDZCORLogSourceMetrics& other) const {
    return droppedEventCounterByLogSource_ == other.droppedEventCounterByLogSource_;
  }
  std::string description() const;

  std::string className() const override { return kVDZCORLogSourceMetricsClassName; }
  void encode(platform::ArchiveEncoder& encoder) const override;
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder);

 private:
  Counts droppedEventCounterByLogSource_;
};

class VDZCORMetricsMetadata : public platform::SecureCodable {
 public:
  VDZCORMetricsMetadata(double collectionStartDate, std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics);
  static std::shared_ptr<VDZCORMetricsMetadata> metadataWithCollectionStartDate(
      double collectionStartDate, std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics) {
    return std::make_shared<VDZCORMetricsMetadata>(collectionStartDate, std::move(logSourceMetrics));
  }

  double collectionStartDate() const { return collectionStartDate_; }  // seconds since 1970
  const std::shared_ptr<const VDZCORLogSourceMetrics>& logSourceMetrics() const { return logSourceMetrics_; }
  bool isEqualToMetricsMetadata(const VDZCORMetricsMetadata& other) const;

  std::string className() const override { return kVDZCORMetricsMetadataClassName; }
  void encode(platform::ArchiveEncoder& encoder) const override;
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder);

 private:
  double collectionStartDate_;
  std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics_;
};

// What an uploader sends: the counts of one collection period and the storage's size.
class VDZCORMetrics {
 public:
  VDZCORMetrics(double collectionStartDate, double collectionEndDate,
                std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics, std::uint64_t currentCacheSize,
                std::uint64_t maxCacheSize, std::string bundleID);
  // Start and counts from the metadata, end now, sizes from the storage, the application's bundle id.
  static std::shared_ptr<VDZCORMetrics> metricsWithMetricsMetadata(const VDZCORMetricsMetadata& metadata,
                                                                   const VDZCORStorageMetadata& storageMetadata);

  double collectionStartDate() const { return collectionStartDate_; }
  double collectionEndDate() const { return collectionEndDate_; }
  const std::shared_ptr<const VDZCORLogSourceMetrics>& logSourceMetrics() const { return logSourceMetrics_; }
  std::uint64_t currentCacheSize() const { return currentCacheSize_; }
  std::uint64_t maxCacheSize() const { return maxCacheSize_; }
  const std::string& bundleID() const { return bundleID_; }

  bool isEqualToMetrics(const VDZCORMetrics& other) const;
  std::string description() const;

 private:
  double collectionStartDate_;
  double collectionEndDate_;
  std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics_;
  std::uint64_t currentCacheSize_;
  std::uint64_t maxCacheSize_;
  std::string bundleID_;
};

/*
 * Builds, merges, compares, describes and archives three things: the drop counts, the stored
 * collection metadata and the uploaded metrics record. Counts are a nested map from mapping ID to
 * reason to count. In the archive they become a dictionary whose reason keys are decimal strings,
 * turned back into integers on decode. The metadata archive holds a date and the nested counts
 * object, and decode returns null when any part is missing or mistyped. Both record constructors
 * replace a null counts pointer with an empty one, so logSourceMetrics() is never null.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsMetadata.h"

#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"

namespace {
// These are the archive keys; changing one leaves files written earlier unreadable.
constexpr const char* kCountsKey = "droppedEventCounterByLogSource";
constexpr const char* kCollectionStartDateKey = "collectionStartDate";
constexpr const char* kLogSourceMetricsKey = "logSourceMetrics";

// Dictionary keys must be strings. For example, three drops of reason 2 under mapping ID "m"
// become {"m": {"2": 3}}.
platform::Value countsAsValue(const VDZCORLogSourceMetrics::Counts& counts) {
  platform::Value::Dict bySource;
  for (const auto& [mappingID, byReason] : counts) {
    platform::Value::Dict reasons;
    for (const auto& [reason, count] : byReason) reasons[std::to_string(reason)] = count;
    bySource[mappingID] = std::move(reasons);
  }
  return bySource;
}
}  // namespace

std::shared_ptr<VDZCORLogSourceMetrics> VDZCORLogSourceMetrics::metricsWithEvents(const VDZCOREventList& events,
                                                                                 std::int64_t reason) {
  Counts counts;
  for (const auto& event : events) {
    // Null events and empty mapping IDs are skipped. Events with IDs a, a, b and reason 1 give {a:
    // {1: 2}, b: {1: 1}}.
    if (!event || event->mappingID().empty()) continue;
    // operator[] creates missing entries at zero before the increment.
    ++counts[event->mappingID()][reason];
  }
  return std::make_shared<VDZCORLogSourceMetrics>(std::move(counts));
}

std::shared_ptr<VDZCORLogSourceMetrics> VDZCORLogSourceMetrics::logSourceMetricsByMergingWithLogSourceMetrics(
    const VDZCORLogSourceMetrics& other) const {
  // The merge works on a copy, so this object stays unchanged for others sharing it as const.
  Counts merged = droppedEventCounterByLogSource_;
  for (const auto& [mappingID, byReason] : other.droppedEventCounterByLogSource_) {
    // {a: {1: 2}} merged with {a: {1: 1, 2: 4}} gives {a: {1: 3, 2: 4}}.
    for (const auto& [reason, count] : byReason) merged[mappingID][reason] += count;
  }
  return std::make_shared<VDZCORLogSourceMetrics>(std::move(merged));
}

std::string VDZCORLogSourceMetrics::description() const {
  return platform::format("<VDZCORLogSourceMetrics> %@", countsAsValue(droppedEventCounterByLogSource_));
}

void VDZCORLogSourceMetrics::encode(platform::ArchiveEncoder& encoder) const {
  encoder.encodeValue(kCountsKey, countsAsValue(droppedEventCounterByLogSource_));
}

std::shared_ptr<platform::SecureCodable> VDZCORLogSourceMetrics::decode(platform::ArchiveDecoder& decoder) {
  // Decoding is limited to dictionaries, strings and numbers.
  auto value = decoder.decodeValue(kCountsKey, platform::AllowedClasses{platform::kClassDictionary,
                                                                         platform::kClassString,
                                                                         platform::kClassNumber});
  // Any shape error fails the whole decode with null; no partial counts are returned.
  if (!value || !value->dict()) return nullptr;
  Counts counts;
  for (const auto& [mappingID, reasons] : *value->dict()) {
    if (!reasons.dict()) return nullptr;
    for (const auto& [reason, count] : *reasons.dict()) {
      if (!count.isNumber()) return nullptr;
      // Reason keys come back from their decimal strings.
      counts[mappingID][platform::integerValueOfString(reason)] = count.integerValue();
    }
  }
  return std::make_shared<VDZCORLogSourceMetrics>(std::move(counts));
}

// A null counts pointer becomes an empty counts object.
VDZCORMetricsMetadata::VDZCORMetricsMetadata(double collectionStartDate,
                                             std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics)
    : collectionStartDate_(collectionStartDate),
      logSourceMetrics_(logSourceMetrics ? std::move(logSourceMetrics) : VDZCORLogSourceMetrics::metrics()) {}

// Counts are compared by content, not by pointer.
bool VDZCORMetricsMetadata::isEqualToMetricsMetadata(const VDZCORMetricsMetadata& other) const {
  return collectionStartDate_ == other.collectionStartDate_ &&
         logSourceMetrics_->isEqualToLogSourceMetrics(*other.logSourceMetrics_);
}

void VDZCORMetricsMetadata::encode(platform::ArchiveEncoder& encoder) const {
  encoder.encodeDate(kCollectionStartDateKey, collectionStartDate_);
  // The counts are archived as a nested object under their class name, which decode asks for by
  // that same name.
  encoder.encodeObject(kLogSourceMetricsKey, *logSourceMetrics_);
}

std::shared_ptr<platform::SecureCodable> VDZCORMetricsMetadata::decode(platform::ArchiveDecoder& decoder) {
  auto start = decoder.decodeDate(kCollectionStartDateKey);
  auto counts = decoder.decodeObjectOfClass<VDZCORLogSourceMetrics>(kLogSourceMetricsKey,
                                                                    kVDZCORLogSourceMetricsClassName);
  // A decoder error, a missing date or missing counts all yield null, which the controller treats
  // as no stored record.
  if (decoder.error() || !start || !counts) return nullptr;
  return std::make_shared<VDZCORMetricsMetadata>(*start, std::move(counts));
}

VDZCORMetrics::VDZCORMetrics(double collectionStartDate, double collectionEndDate,
                             std::shared_ptr<const VDZCORLogSourceMetrics> logSourceMetrics,
                             std::uint64_t currentCacheSize, std::uint64_t maxCacheSize, std::string bundleID)
    : collectionStartDate_(collectionStartDate),
      collectionEndDate_(collectionEndDate),
      logSourceMetrics_(logSourceMetrics ? std::move(logSourceMetrics) : VDZCORLogSourceMetrics::metrics()),
      currentCacheSize_(currentCacheSize),
      maxCacheSize_(maxCacheSize),
      bundleID_(std::move(bundleID)) {}

std::shared_ptr<VDZCORMetrics> VDZCORMetrics::metricsWithMetricsMetadata(const VDZCORMetricsMetadata& metadata,
                                                                         const VDZCORStorageMetadata& storageMetadata) {
  // The end date is the moment this record is built.
  return std::make_shared<VDZCORMetrics>(metadata.collectionStartDate(), platform::clock::wallTime(),
                                         metadata.logSourceMetrics(), storageMetadata.currentCacheSize,
                                         storageMetadata.maxCacheSize, platform::files::bundleIdentifier());
}

bool VDZCORMetrics::isEqualToMetrics(const VDZCORMetrics& other) const {
  return collectionStartDate_ == other.collectionStartDate_ && collectionEndDate_ == other.collectionEndDate_ &&
         logSourceMetrics_->isEqualToLogSourceMetrics(*other.logSourceMetrics_) && bundleID_ == other.bundleID_ &&
         currentCacheSize_ == other.currentCacheSize_ && maxCacheSize_ == other.maxCacheSize_;
}

std::string VDZCORMetrics::description() const {
  return platform::format(
      "%@ {\n\tcollectionStartDate: %@,\n\tcollectionEndDate: %@,\n\tcurrentCacheSize: %llu,\n\tmaxCacheSize: "
      "%llu,\n\tbundleID: %@,\n\tlogSourceMetrics: %@}\n",
      "<VDZCORMetrics>", platform::describeDate(collectionStartDate_), platform::describeDate(collectionEndDate_),
      currentCacheSize_, maxCacheSize_, bundleID_, *logSourceMetrics_);
}

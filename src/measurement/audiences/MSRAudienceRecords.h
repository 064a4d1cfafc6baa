#pragma once
// The durable audience state: filter records (one per stored event or user-property filter), one filter
// result per audience, the bit words inside a result, and the timestamp caches that collect evaluation
// timestamps during one bundling pass. Filter f of an audience lives at bit f % 64 of word f / 64 of the
// result's "status" (evaluated) and "results" (true) words.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "measurement/audiences/MSRAudienceDecimal.h"
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "measurement/storage/MSRMonitorLog.h"

// The database keeps these records in exactly the shape the audiences use.
using MSREventFilter = MSRDatabaseEventFilter;
using MSRPropertyFilter = MSRDatabasePropertyFilter;
using MSRFilterResult = MSRDatabaseFilterResult;
using MSRAnyFilter = std::variant<const MSREventFilter*, const MSRPropertyFilter*>;

// The records of definition messages, flags taken from the messages.
MSREventFilter MSREventFilterFromMessage(std::int32_t audienceID, const MSRPBEventFilter& filter);
MSRPropertyFilter MSRPropertyFilterFromMessage(std::int32_t audienceID, const MSRPBPropertyFilter& filter);

// Comparison values of one number filter, parsed.
struct MSRAudienceComparisonValues {
  bool valid = false;
  std::optional<MSRAudienceDecimal> comparisonValue;
  std::optional<MSRAudienceDecimal> minComparisonValue;
  std::optional<MSRAudienceDecimal> maxComparisonValue;
};

// Words of a repeated uint64 field of MSRPBResultData (index 0 "status", 1 "results").
std::vector<std::uint64_t> MSRResultWords(const MSRPBResultData& data, std::int32_t index);
void MSRSetResultWords(const MSRPBResultData& data, std::int32_t index, const std::vector<std::uint64_t>& words);
bool MSRAnyNonZeroWord(const std::vector<std::uint64_t>& words);
// The decoded current results of a filter result; none when absent, empty or undecodable.
std::shared_ptr<MSRPBResultData> MSRDecodeResultData(const std::vector<std::uint8_t>& bytes);

class MSRSequenceTimestampsCache {
 public:
  explicit MSRSequenceTimestampsCache(std::int32_t audienceID, MSRMonitorLog log = {})
      : audienceID_(audienceID), log_(std::move(log)) {}
  std::int32_t audienceID() const { return audienceID_; }
  void addEventFilterTimestamp(double timestamp, std::int32_t filterID);
  void setUserPropertyTimestamp(double timestamp, std::int32_t filterID);
  // Filter IDs ascending, timestamps of each ascending and in whole seconds.
  std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>> sequenceFilterResultTimestamps() const;
  const std::map<std::int32_t, std::vector<double>>& allSequenceTimestampsByFilterID() const { return timestamps_; }

 private:
  std::vector<double>& arrayWithCheck(double timestamp, std::int32_t filterID, std::int64_t code, const char* text);
  std::int32_t audienceID_;
  MSRMonitorLog log_;
  std::map<std::int32_t, std::vector<double>> timestamps_;
};

class MSRAudienceTimestampsCache {
 public:
  explicit MSRAudienceTimestampsCache(MSRMonitorLog log = {}) : log_(std::move(log)) {}
  // Loads the audience's stored timestamps the first time the audience is seen.
  void populateCachedTimestamps(const std::optional<MSRFilterResult>& result, std::int32_t audienceID);
  // Records a true evaluation of the filter at the time.
  void addEvaluationTimestamp(double timestamp, MSRAnyFilter filter);
  std::vector<std::shared_ptr<MSRPBDynamicFilterResultTimestamp>> dynamicTimestampsForAudienceID(
      std::int32_t audienceID) const;
  // None when the audience has no sequence cache.
  std::optional<std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>>> sequenceTimestampsForAudienceID(
      std::int32_t audienceID) const;

  const std::map<std::int32_t, std::map<std::int32_t, double>>& cachedDynamicFilterEvaluationTimestamps() const {
    return dynamic_;
  }
  const std::map<std::int32_t, MSRSequenceTimestampsCache>& cachedSequenceEvaluationTimestamps() const {
    return sequence_;
  }

 private:
  MSRMonitorLog log_;
  std::map<std::int32_t, std::map<std::int32_t, double>> dynamic_;
  std::map<std::int32_t, MSRSequenceTimestampsCache> sequence_;
};

// Whether the stored result says the filter is true.
bool MSRIsFilterResultTrueForFilterID(const std::optional<MSRFilterResult>& result, std::int32_t filterID,
                                      const MSRMonitorLog& log = {});
// The result with the filter's status bit set and its results bit set to the evaluation, timestamps taken
// from the cache, previous results kept.
MSRFilterResult MSRUpdatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                       const std::optional<MSRFilterResult>& current, bool newEvaluationResult,
                                       const MSRAudienceTimestampsCache& cache);

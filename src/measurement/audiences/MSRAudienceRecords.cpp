/*
 * Turns definition messages into filter records and reads and writes the status and results bit
 * words of an audience's stored filter result. During a bundling pass,
 * MSRAudienceTimestampsCache::populateCachedTimestamps first loads an audience's stored dynamic
 * and sequence timestamps. addEvaluationTimestamp then collects new ones, and
 * MSRUpdatedFilterResult writes the words and the cached timestamps into a freshly encoded result.
 * Populating must come first for dynamic and session-scoped filters, whose timestamps are kept
 * only for audiences already populated.
 */
#include "measurement/audiences/MSRAudienceRecords.h"

#include <algorithm>
#include <cmath>

#include "measurement/audiences/MSRAudienceLog.h"
#include "measurement/messages/NANOMessageAccessors.h"

namespace {

// Field indexes of MSRPBResultData: the two bit-word arrays, then the dynamic and sequence
// timestamp entries.
constexpr std::int32_t kStatusIndex = 0;
constexpr std::int32_t kResultsIndex = 1;
constexpr std::int32_t kDynamicIndex = 2;
constexpr std::int32_t kSequenceIndex = 3;

// Timestamps are kept as doubles and stored as whole seconds, truncated toward zero.
std::int64_t wholeSeconds(double timestamp) {
  // NaN and infinities become 0, and values from about ±9.2e18 outward saturate, since casting a
  // double outside the int64 range is undefined; 1700000000.9 becomes 1700000000 and -2.5 becomes
  // -2.
  if (!std::isfinite(timestamp)) return 0;
  if (timestamp >= 9.2e18) return INT64_MAX;
  if (timestamp <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(timestamp);
}

// A word past the end reads as a clear bit; filterID 70 reads bit 6 of word 1.
// MSRIsFilterResultTrueForFilterID returns before any negative ID reaches here.
bool wordBit(const std::vector<std::uint64_t>& words, std::int32_t filterID) {
  const std::size_t word = static_cast<std::size_t>(filterID) / 64;
  return word < words.size() && ((words[word] >> (filterID % 64)) & 1U) != 0;
}

}  // namespace

// Fields 0 and 1 give the ID and the event name (empty when missing), and fields 5 to 7 give the
// flags; data holds the whole encoded message, or stays empty when protoBuffer gives none.
MSREventFilter MSREventFilterFromMessage(std::int32_t audienceID, const MSRPBEventFilter& filter) {
  MSREventFilter record;
  record.audienceID = audienceID;
  record.filterID = NANOMessageGetInt32(filter, 0);
  record.eventName = NANOMessageGetString(filter, 1).value_or("");
  record.data = filter.protoBuffer().value_or(std::vector<std::uint8_t>{});
  record.dynamic = NANOMessageGetBool(filter, 5);
  record.sequence = NANOMessageGetBool(filter, 6);
  record.sessionScoped = NANOMessageGetBool(filter, 7);
  return record;
}

// Like the event record, except that the flags sit at fields 3 to 5.
MSRPropertyFilter MSRPropertyFilterFromMessage(std::int32_t audienceID, const MSRPBPropertyFilter& filter) {
  MSRPropertyFilter record;
  record.audienceID = audienceID;
  record.filterID = NANOMessageGetInt32(filter, 0);
  record.propertyName = NANOMessageGetString(filter, 1).value_or("");
  record.data = filter.protoBuffer().value_or(std::vector<std::uint8_t>{});
  record.dynamic = NANOMessageGetBool(filter, 3);
  record.sequence = NANOMessageGetBool(filter, 4);
  record.sessionScoped = NANOMessageGetBool(filter, 5);
  return record;
}

// Each signed entry is reinterpreted as the same 64 bits; an entry without an integer reads 0, and
// a missing field gives no words.
std::vector<std::uint64_t> MSRResultWords(const MSRPBResultData& data, std::int32_t index) {
  std::vector<std::uint64_t> words;
  if (auto array = NANOMessageGetArray(data, index)) {
    for (const auto& value : *array) words.push_back(static_cast<std::uint64_t>(value.integer().value_or(0)));
  }
  return words;
}

void MSRSetResultWords(const MSRPBResultData& data, std::int32_t index, const std::vector<std::uint64_t>& words) {
  platform::Value::Array values;
  // The signed integer of the same bits: the field keeps all 64 of them.
  for (std::uint64_t word : words) values.emplace_back(static_cast<std::int64_t>(word));
  NANOMessageSetArray(data, index, values);
}

bool MSRAnyNonZeroWord(const std::vector<std::uint64_t>& words) {
  return std::any_of(words.begin(), words.end(), [](std::uint64_t word) { return word != 0; });
}

// Empty bytes give null without decoding; otherwise the result is whatever initWithBuffer decodes.
std::shared_ptr<MSRPBResultData> MSRDecodeResultData(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  return MSRPBResultData::initWithBuffer(bytes.data(), bytes.size());
}

// ---- sequence timestamps -------------------------------------------------------------------------------

std::vector<double>& MSRSequenceTimestampsCache::arrayWithCheck(double timestamp, std::int32_t filterID,
                                                                 std::int64_t code, const char* text) {
  // operator[] creates the filter's array on first use. An earlier timestamp is only logged at
  // level 5; the array is still handed back, and the caller still stores it.
  std::vector<double>& array = timestamps_[filterID];
  if (!array.empty() && array.back() > timestamp) {
    MSRAudienceLog(log_, 5, code, text,
                   {std::to_string(audienceID_), std::to_string(filterID), std::to_string(timestamp)});
  }
  return array;
}

void MSRSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, std::int32_t filterID) {
  std::vector<double>& array = arrayWithCheck(timestamp, filterID, 42000,
                                              "Adding a sequence timestamp less than the last added timestamp");
  // Keeps at most one timestamp per whole second against the last one: with 100.4 stored, 100.9 is
  // dropped because both truncate to 100, while 101.0 is appended even if logged as out of order.
  if (!array.empty() && wholeSeconds(array.back()) == wholeSeconds(timestamp)) return;
  array.push_back(timestamp);
}

void MSRSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, std::int32_t filterID) {
  std::vector<double>& array = arrayWithCheck(timestamp, filterID, 42001,
                                              "Setting a sequence timestamp less than the last set timestamp");
  // A user property keeps only its latest timestamp.
  array.assign(1, timestamp);
}

std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>>
MSRSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>> entries;
  // The map yields filter IDs ascending, and each list is sorted on a copy because appends may
  // arrive out of order. An entry that fails to allocate is skipped, and a filter without
  // timestamps gets an entry with only its ID.
  for (const auto& [filterID, timestamps] : timestamps_) {
    auto entry = MSRPBSequenceFilterResultTimestamp::initWithMessageInfo();
    if (!entry) continue;
    NANOMessageSetInt32(*entry, 0, filterID);
    if (!timestamps.empty()) {
      std::vector<double> sorted = timestamps;
      std::sort(sorted.begin(), sorted.end());
      platform::Value::Array values;
      for (double t : sorted) values.emplace_back(wholeSeconds(t));
      NANOMessageSetArray(*entry, 1, values);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- audience timestamps -------------------------------------------------------------------------------

void MSRAudienceTimestampsCache::populateCachedTimestamps(const std::optional<MSRFilterResult>& result,
                                                          std::int32_t audienceID) {
  // With no result, or one that does not decode, the audience still gets empty caches, which marks
  // it as seen.
  std::shared_ptr<MSRPBResultData> data;
  if (result) data = MSRDecodeResultData(result->currentResults);
  // Each cache loads once per audience; an entry that already exists, including one made by
  // addEvaluationTimestamp, is not reloaded.
  if (!dynamic_.contains(audienceID)) {
    std::map<std::int32_t, double> timestamps;
    if (data) {
      for (const auto& entry : NANOMessageGetArray<MSRPBDynamicFilterResultTimestamp>(*data, kDynamicIndex)
                                   .value_or(std::vector<std::shared_ptr<MSRPBDynamicFilterResultTimestamp>>{})) {
        // Stored whole seconds come back as doubles; a repeated filter ID keeps its last entry.
        timestamps[NANOMessageGetInt32(*entry, 0)] = static_cast<double>(NANOMessageGetInt64(*entry, 1));
      }
    }
    dynamic_.emplace(audienceID, std::move(timestamps));
  }
  if (!sequence_.contains(audienceID)) {
    MSRSequenceTimestampsCache cache(audienceID, log_);
    if (data) {
      for (const auto& entry : NANOMessageGetArray<MSRPBSequenceFilterResultTimestamp>(*data, kSequenceIndex)
                                   .value_or(std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>>{})) {
        auto stored = NANOMessageGetArray(*entry, 1);
        // Only the last stored timestamp matters for what comes next.
        if (stored && !stored->empty()) {
          // Seeded through the event-filter path for every filter; a property filter's later set
          // replaces it.
          cache.addEventFilterTimestamp(static_cast<double>(stored->back().integer().value_or(0)),
                                        NANOMessageGetInt32(*entry, 0));
        }
      }
    }
    sequence_.emplace(audienceID, std::move(cache));
  }
}

void MSRAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, MSRAnyFilter filter) {
  // Both alternatives carry the same fields, so one generic lambda reads each.
  const bool sequence = std::visit([](auto* f) { return f->sequence; }, filter);
  const bool dynamic = std::visit([](auto* f) { return f->dynamic; }, filter);
  const bool sessionScoped = std::visit([](auto* f) { return f->sessionScoped; }, filter);
  const std::int32_t audienceID = std::visit([](auto* f) { return f->audienceID; }, filter);
  const std::int32_t filterID = std::visit([](auto* f) { return f->filterID; }, filter);
  // A sequence filter creates its audience's sequence cache when missing.
  if (sequence) {
    auto found = sequence_.try_emplace(audienceID, audienceID, log_).first;
    if (std::holds_alternative<const MSREventFilter*>(filter)) {
      found->second.addEventFilterTimestamp(timestamp, filterID);
    } else {
      found->second.setUserPropertyTimestamp(timestamp, filterID);
    }
    return;
  }
  // Dynamic and session-scoped filters keep one latest timestamp, and only for audiences already
  // in dynamic_; for any other audience the timestamp is dropped without a line.
  if (!dynamic && !sessionScoped) return;
  auto audience = dynamic_.find(audienceID);
  if (audience == dynamic_.end()) return;
  auto stored = audience->second.find(filterID);
  const double current = stored == audience->second.end() ? 0 : stored->second;
  if (timestamp > current) {
    audience->second[filterID] = timestamp;
  } else {
    MSRAudienceLog(log_, 5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp",
                   {std::to_string(audienceID), std::to_string(filterID), std::to_string(timestamp)});
  }
}

// An unknown audience gives an empty list; entries come out with filter IDs ascending and
// timestamps in whole seconds, and an entry that fails to allocate is skipped.
std::vector<std::shared_ptr<MSRPBDynamicFilterResultTimestamp>>
MSRAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
  std::vector<std::shared_ptr<MSRPBDynamicFilterResultTimestamp>> entries;
  auto audience = dynamic_.find(audienceID);
  if (audience == dynamic_.end()) return entries;
  for (const auto& [filterID, timestamp] : audience->second) {
    auto entry = MSRPBDynamicFilterResultTimestamp::initWithMessageInfo();
    if (!entry) continue;
    NANOMessageSetInt32(*entry, 0, filterID);
    NANOMessageSetInt64(*entry, 1, wholeSeconds(timestamp));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>>>
MSRAudienceTimestampsCache::sequenceTimestampsForAudienceID(std::int32_t audienceID) const {
  // None, unlike an empty list, tells MSRUpdatedFilterResult to leave the sequence field unset.
  auto audience = sequence_.find(audienceID);
  if (audience == sequence_.end()) return std::nullopt;
  return audience->second.sequenceFilterResultTimestamps();
}

// ---- reading and writing results -----------------------------------------------------------------------

bool MSRIsFilterResultTrueForFilterID(const std::optional<MSRFilterResult>& result, std::int32_t filterID,
                                      const MSRMonitorLog& log) {
  // The filter reads true only when both its status bit and its results bit are set. An absent or
  // empty result, or a negative ID, reads false without a line.
  if (!result || result->currentResults.empty() || filterID < 0) return false;
  auto data = MSRDecodeResultData(result->currentResults);
  const auto status = data ? MSRResultWords(*data, kStatusIndex) : std::vector<std::uint64_t>{};
  const auto results = data ? MSRResultWords(*data, kResultsIndex) : std::vector<std::uint64_t>{};
  // An undecodable result lands here too, because it leaves both word lists empty.
  if (status.empty() || results.empty()) {
    MSRAudienceLog(log, 2, 6023,
                   "Audience filter result is non-nil and is missing status or results array. Audience result will "
                   "not be bundled. Audience ID, result data",
                   {std::to_string(result->audienceID), std::to_string(result->currentResults.size()) + " bytes"});
    return false;
  }
  // A results array shorter than its status array (foreign data) reads as a clear bit.
  return wordBit(status, filterID) && wordBit(results, filterID);
}

MSRFilterResult MSRUpdatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                       const std::optional<MSRFilterResult>& current, bool newEvaluationResult,
                                       const MSRAudienceTimestampsCache& cache) {
  // An absent, empty or undecodable current result starts from no words, so only this filter's
  // bits end up set.
  std::vector<std::uint64_t> status, results;
  if (current && !current->currentResults.empty()) {
    if (auto data = MSRDecodeResultData(current->currentResults)) {
      status = MSRResultWords(*data, kStatusIndex);
      results = MSRResultWords(*data, kResultsIndex);
    }
  }
  // Both arrays always hold as many words as the status array needs; foreign data is evened out.
  const std::size_t word = static_cast<std::size_t>(std::max(filterID, 0)) / 64;
  // Filter 70, with one status word and two results words, grows both arrays to two words and sets
  // bit 6 of word 1. A negative ID clamps to word 0 and sets no bit.
  const std::size_t size = std::max({status.size(), results.size(), word + 1});
  status.resize(size, 0);
  results.resize(size, 0);
  if (filterID >= 0) {
    // The status bit is set on every call, while the results bit follows the evaluation, so a
    // false evaluation clears an earlier true.
    const std::uint64_t bit = std::uint64_t{1} << (filterID % 64);
    status[word] |= bit;
    if (newEvaluationResult) {
      results[word] |= bit;
    } else {
      results[word] &= ~bit;
    }
  }
  // A fresh message is built, so fields of the old data other than these four are not carried
  // over.
  auto data = MSRPBResultData::initWithMessageInfo();
  MSRSetResultWords(*data, kStatusIndex, status);
  MSRSetResultWords(*data, kResultsIndex, results);
  // Dynamic timestamps are always written, as an empty list for an unknown audience. When the
  // audience has no sequence cache, the new result holds no sequence timestamps.
  NANOMessageSetArray(*data, kDynamicIndex, cache.dynamicTimestampsForAudienceID(audienceID));
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    NANOMessageSetArray(*data, kSequenceIndex, *sequence);
  }
  MSRFilterResult updated;
  updated.audienceID = audienceID;
  updated.currentResults = data->protoBuffer().value_or(std::vector<std::uint8_t>{});
  // Only currentResults is replaced.
  if (current) updated.previousResults = current->previousResults;
  return updated;
}

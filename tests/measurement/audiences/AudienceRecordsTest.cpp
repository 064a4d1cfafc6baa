// Result bit words and the timestamp caches that one bundling pass collects.
#include <gtest/gtest.h>

#include "measurement/audiences/MSRAudienceRecords.h"
#include "AudienceMessageBuilders.h"
#include "support/ProtobufSchema.h"

using namespace audiencetest;

namespace {

// Result words (ResultData) as protoc reads them by their schema; empty, and the test failed, when they do not
// match it.
std::string decodedResultData(const std::vector<std::uint8_t>& bytes) {
  // An empty string on a failed decode makes the comparison fail against any expected text, so a
  // malformed buffer shows up as a mismatch rather than a crash.
  const std::string data(bytes.begin(), bytes.end());
  return testsupport::decodeMessage(data, testsupport::schema::measurement("ResultData")).value_or(std::string());
}

// Builds an event filter with the fixed event name "e"; only the three flags vary, and each one
// decides whether addEvaluationTimestamp records anything for the filter.
MSREventFilter eventRecord(std::int32_t audienceID, std::int32_t filterID, FilterFlags flags = {}) {
  MSREventFilter record;
  record.audienceID = audienceID;
  record.filterID = filterID;
  record.eventName = "e";
  record.dynamic = flags.dynamic;
  record.sequence = flags.sequence;
  record.sessionScoped = flags.sessionScoped;
  return record;
}

}  // namespace

// Filter ID n lands in word n / 64 at bit n % 64: 130 gives word 2, bit 2, value 4. Words 0 and 1
// are filled with zeros, so both the status and the results arrays hold three words.
TEST(AudienceFilterResult, FilterIDsAddressBitsOfSixtyFourBitWords) {
  MSRAudienceTimestampsCache cache;
  auto result = MSRUpdatedFilterResult(130, 7, std::nullopt, true, cache);
  EXPECT_EQ(decodedResultData(result.currentResults),
            "status: 0\nstatus: 0\nstatus: 4\nresults: 0\nresults: 0\nresults: 4\n");
  EXPECT_TRUE(MSRIsFilterResultTrueForFilterID(result, 130));
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(result, 129));
  // Filter 500 would need word 7, but only three words exist, so it reads as false.
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(result, 500));  // beyond the words, no log

  // Filter 63 is word 0, bit 63, filter 64 is word 1, bit 0, and filter 0 is word 0, bit 0.
  // Setting 63 and 0 true gives word 0 the value 0x8000000000000001. Filter 64 is false, so its
  // status bit is set and its results bit stays clear.
  result = MSRUpdatedFilterResult(63, 7, result, true, cache);
  result = MSRUpdatedFilterResult(64, 7, result, false, cache);
  result = MSRUpdatedFilterResult(0, 7, result, true, cache);
  auto data = MSRDecodeResultData(result.currentResults);
  // Array 0 holds the status words and array 1 holds the results words. Word 1 differs only
  // because filter 64 was evaluated as false.
  EXPECT_EQ(MSRResultWords(*data, 0), (std::vector<std::uint64_t>{0x8000000000000001ULL, 1, 4}));
  EXPECT_EQ(MSRResultWords(*data, 1), (std::vector<std::uint64_t>{0x8000000000000001ULL, 0, 4}));
  EXPECT_TRUE(MSRIsFilterResultTrueForFilterID(result, 63));
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(result, 64));
  // Turning a true filter false clears its results bit and keeps its status bit.
  result = MSRUpdatedFilterResult(63, 7, result, false, cache);
  data = MSRDecodeResultData(result.currentResults);
  // Word 0 of status is unchanged. Word 0 of results drops bit 63 and keeps only filter 0's bit,
  // so it equals 1.
  EXPECT_EQ(MSRResultWords(*data, 0)[0], 0x8000000000000001ULL);
  EXPECT_EQ(MSRResultWords(*data, 1)[0], 1U);
}

// Data written elsewhere can have a results array shorter than its status array. A filter reads as
// true only when both its status bit and its results bit exist and are set.
TEST(AudienceFilterResult, ForeignDataReadsAsClearBits) {
  auto data = MSRPBResultData::initWithMessageInfo();
  MSRSetResultWords(*data, 0, {0b11, 0b1});
  MSRSetResultWords(*data, 1, {0b10});  // shorter than status
  MSRFilterResult foreign{3, *data->protoBuffer(), std::nullopt};
  // Filter 0 has its status bit set but results bit 0 clear (0b10), so it is false. Filter 1 has
  // both bits set.
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(foreign, 0));
  EXPECT_TRUE(MSRIsFilterResultTrueForFilterID(foreign, 1));
  // Filter 64 has status word 1, bit 0 set, but the results array has no word 1, so it reads as a
  // clear bit.
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(foreign, 64));

  MonitorRecorder monitor;
  auto statusOnly = MSRPBResultData::initWithMessageInfo();
  MSRSetResultWords(*statusOnly, 0, {1});
  // With a log passed in, a missing results array and bytes that do not parse both read as false,
  // and each call logs 6023 once.
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(MSRFilterResult{3, *statusOnly->protoBuffer(), {}}, 0, monitor.log()));
  EXPECT_FALSE(MSRIsFilterResultTrueForFilterID(MSRFilterResult{3, {0xff, 0xff}, {}}, 0, monitor.log()));
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{6023, 6023}));

  // Writing evens the arrays out again; the previous results are kept as they were.
  MSRAudienceTimestampsCache cache;
  // The update must carry previousResults over untouched, while the current arrays are rewritten.
  foreign.previousResults = std::vector<std::uint8_t>{8, 1};
  auto updated = MSRUpdatedFilterResult(2, 3, foreign, true, cache);
  auto words = MSRDecodeResultData(updated.currentResults);
  // Filter 2 adds bit 2 to status word 0 (0b11 becomes 0b111) and to results word 0 (0b10 becomes
  // 0b110). Results is padded with a zero word to match the two status words.
  EXPECT_EQ(MSRResultWords(*words, 0), (std::vector<std::uint64_t>{0b111, 0b1}));
  EXPECT_EQ(MSRResultWords(*words, 1), (std::vector<std::uint64_t>{0b110, 0}));
  EXPECT_EQ(updated.previousResults, foreign.previousResults);
}

TEST(AudienceTimestampsCache, DynamicTimestampsMoveOnlyForwardAndAreStoredAsWholeSeconds) {
  MonitorRecorder monitor;
  MSRAudienceTimestampsCache cache(monitor.log());
  auto dynamic = eventRecord(1, 4, {.dynamic = true});
  auto plain = eventRecord(1, 2);
  // Until populateCachedTimestamps has run for an audience, evaluation timestamps for it are
  // dropped.
  cache.addEvaluationTimestamp(50, &dynamic);  // never loaded: nothing recorded
  EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(1).empty());

  // Loading with no earlier result still marks audience 1 as loaded, so the later adds are kept.
  cache.populateCachedTimestamps(std::nullopt, 1);
  cache.addEvaluationTimestamp(100.9, &dynamic);
  // A timestamp equal to or earlier than the stored one keeps the stored 100.9 and logs 6037 once
  // per refusal.
  cache.addEvaluationTimestamp(100.9, &dynamic);  // equal: kept, 6037
  cache.addEvaluationTimestamp(90, &dynamic);     // earlier: kept, 6037
  // The filter is neither dynamic nor session scoped, so it is ignored without any log line.
  cache.addEvaluationTimestamp(500, &plain);      // neither dynamic nor session scoped
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{6037, 6037}));
  // Filter 4 sets bit 4 of word 0, giving status and results 16. The kept 100.9 is written as the
  // whole second 100.
  auto result = MSRUpdatedFilterResult(4, 1, std::nullopt, true, cache);
  EXPECT_EQ(decodedResultData(result.currentResults),
            "status: 16\nresults: 16\ndynamic_filter_timestamps {\n  filter_id: 4\n  eval_timestamp: 100\n}\n");

  // A new pass loads the stored whole second and moves on from it.
  MSRAudienceTimestampsCache next;
  next.populateCachedTimestamps(result, 1);
  // The first load for an audience wins; a second load with no result does not clear what was
  // loaded from result.
  next.populateCachedTimestamps(std::nullopt, 1);  // never reloaded
  auto session = eventRecord(1, 1, {.sessionScoped = true});
  // A session-scoped filter is tracked alongside dynamic ones.
  next.addEvaluationTimestamp(200, &session);
  // 150 is later than the loaded 100, so it replaces it.
  next.addEvaluationTimestamp(150, &dynamic);
  auto entries = next.dynamicTimestampsForAudienceID(1);
  ASSERT_EQ(entries.size(), 2U);
  // Field 0 is the filter ID and field 1 the timestamp. The entries come back with filter 1 before
  // filter 4, although filter 4 was loaded first.
  EXPECT_EQ(NANOMessageGetInt32(*entries[0], 0), 1);
  EXPECT_EQ(NANOMessageGetInt64(*entries[0], 1), 200);
  EXPECT_EQ(NANOMessageGetInt32(*entries[1], 0), 4);
  EXPECT_EQ(NANOMessageGetInt64(*entries[1], 1), 150);
}

// In memory the sequence cache keeps raw doubles. An add refused only because it falls in the same
// whole second as the last entry is not appended. An earlier time is logged but still appended.
TEST(AudienceTimestampsCache, SequenceTimestampsKeepOnePerSecondInAscendingOrder) {
  MonitorRecorder monitor;
  MSRSequenceTimestampsCache sequence(9, monitor.log());
  sequence.addEventFilterTimestamp(100.7, 3);
  sequence.addEventFilterTimestamp(100.2, 3);  // same second: 42000, not appended
  sequence.addEventFilterTimestamp(101.0, 3);
  sequence.addEventFilterTimestamp(99.0, 3);   // earlier: 42000, appended
  sequence.setUserPropertyTimestamp(50, 1);
  // A user property filter keeps a single timestamp. An earlier value logs 42001 and replaces the
  // old one, leaving only 40.
  sequence.setUserPropertyTimestamp(40, 1);    // 42001, alone afterwards
  EXPECT_EQ(monitor.codes(), (std::vector<std::int64_t>{42000, 42000, 42001}));
  EXPECT_EQ(sequence.allSequenceTimestampsByFilterID().at(3), (std::vector<double>{100.7, 101.0, 99.0}));

  // Unlike dynamic timestamps, sequence timestamps are recorded without a prior
  // populateCachedTimestamps call.
  MSRAudienceTimestampsCache cache;
  auto seqEvent = eventRecord(9, 3, {.sequence = true});
  cache.addEvaluationTimestamp(100.7, &seqEvent);
  cache.addEvaluationTimestamp(101.0, &seqEvent);
  cache.addEvaluationTimestamp(99.5, &seqEvent);
  MSRPropertyFilter seqProperty{9, 1, "p", {}, false, false, true};
  cache.addEvaluationTimestamp(40, &seqProperty);
  cache.addEvaluationTimestamp(60, &seqProperty);
  // Filter 3 is bit 3, giving 8. On write the timestamps become whole seconds sorted ascending
  // (99.5, 100.7, 101.0 become 99, 100, 101). The property filter keeps only its later 60, and the
  // filters are listed 1 before 3.
  auto result = MSRUpdatedFilterResult(3, 9, std::nullopt, true, cache);
  EXPECT_EQ(decodedResultData(result.currentResults),
            "status: 8\nresults: 8\n"
            "sequence_filter_timestamps {\n  filter_id: 1\n  eval_timestamps: 60\n}\n"
            "sequence_filter_timestamps {\n  filter_id: 3\n  eval_timestamps: 99\n  eval_timestamps: 100\n"
            "  eval_timestamps: 101\n}\n");

  // Loading keeps only the last stored timestamp of each sequence filter.
  MSRAudienceTimestampsCache next;
  // Of each stored list only the last, and so the largest, whole second is loaded: 101 for filter
  // 3.
  next.populateCachedTimestamps(result, 9);
  const auto& loaded = next.cachedSequenceEvaluationTimestamps().at(9).allSequenceTimestampsByFilterID();
  EXPECT_EQ(loaded.at(3), (std::vector<double>{101}));
  EXPECT_EQ(loaded.at(1), (std::vector<double>{60}));
  // Audience 10 was never loaded, so it has no sequence cache at all.
  EXPECT_EQ(next.sequenceTimestampsForAudienceID(10), std::nullopt);
}

// Events and user properties evaluated against stored filters into result words, handed to bundles, and
// cleared at a session start, all in a real database file.
#include "AudienceDatabaseFixture.h"

using namespace audiencetest;
using platform::Value;

namespace {

// Audience 1: filter 0 "purchase" with amount > 10; filter 1 every "purchase", dynamic; filter 65 "level"
// in 1..5, session scoped. Audience 2: filter 3 "level" in 1..5, dynamic; filter 4 "open", sequence.
std::vector<std::shared_ptr<MSRPBAudience>> fixtureConfiguration() {
  auto valueOverTen = filter(numberFilter(2, "10").get(), nullptr, "amount");
  auto levelOneToFive = filter(numberFilter(4, {}, "1", "5").get(), nullptr);
  return {
      audience(1,
               {eventFilter(0, "purchase", {valueOverTen}), eventFilter(1, "purchase", {}, nullptr, {.dynamic = true})},
               {propertyFilter(65, "level", levelOneToFive.get(), {.sessionScoped = true})}),
      audience(2, {eventFilter(4, "open", {}, nullptr, {.sequence = true})},
               {propertyFilter(3, "level", levelOneToFive.get(), {.dynamic = true})}),
  };
}

// Stores fixtureConfiguration before each test. filtersPerAudience is raised to 100 before the
// update, since the configuration's filter IDs reach 65. purchase and level each feed one event or
// property value to the evaluator at a given time.
class AudienceEvaluation : public AudienceDatabaseFixture {
 protected:
  void SetUp() override {
    AudienceDatabaseFixture::SetUp();
    limits_->filtersPerAudience = 100;
    ASSERT_TRUE(audience_->updateAudiences(fixtureConfiguration()));
  }
  // Passes no aggregates. The optional cache is handed straight to the evaluator for sequence
  // timestamps.
  bool purchase(Value::Dict parameters, double t, MSRAudienceTimestampsCache* cache = nullptr) {
    return audience_->evaluateFiltersForEvent(MSRDatabaseEvent{"app", "purchase", t, 0, std::move(parameters)},
                                              nullptr, cache);
  }
  // The same t is used both as the attribute's own time and as the evaluation time argument.
  bool level(Value value, double t) {
    return audience_->evaluateFiltersForUserProperty(MSRDatabaseUserAttribute{"app", "level", value, t}, nullptr, t);
  }
};

}  // namespace

TEST_F(AudienceEvaluation, EventFiltersStayTrueAndDynamicOnesMoveTheirTimestamp) {
  // No filters for the name: nothing written.
  ASSERT_TRUE(audience_->evaluateFiltersForEventName("other", {}, nullptr, 10, nullptr));
  // A missing parameter leaves filter 0 unevaluated; filter 1 matches every purchase.
  ASSERT_TRUE(purchase({}, 100.5));
  // Each audience stores status words (which filters were evaluated) and results words (which were
  // true), with bit n for filter n. Status 2 and results 2 mean only filter 1 ran and matched;
  // filter 0 stays unset because "amount" is missing. The time 100.5 is kept as 100.
  EXPECT_EQ(storedResults(1),
            "status: 2\nresults: 2\ndynamic_filter_timestamps {\n  filter_id: 1\n  eval_timestamp: 100\n}\n");
  // Amount 5 evaluates filter 0 as false, so status becomes 3 (bits 0 and 1) while results stay 2.
  ASSERT_TRUE(purchase({{"amount", Value(5)}}, 150));
  EXPECT_EQ(storedResults(1),
            "status: 3\nresults: 2\ndynamic_filter_timestamps {\n  filter_id: 1\n  eval_timestamp: 150\n}\n");
  // Amount 20.5 is above 10, so filter 0 turns true and results become 3.
  ASSERT_TRUE(purchase({{"amount", Value(20.5)}}, 200));
  EXPECT_EQ(storedResults(1),
            "status: 3\nresults: 3\ndynamic_filter_timestamps {\n  filter_id: 1\n  eval_timestamp: 200\n}\n");
  // Once true, a failing event leaves filter 0 true.
  ASSERT_TRUE(purchase({{"amount", Value(1)}}, 250));
  // The failing amount 1 leaves results at 3, while dynamic filter 1's timestamp moves to 250.
  EXPECT_EQ(storedResults(1),
            "status: 3\nresults: 3\ndynamic_filter_timestamps {\n  filter_id: 1\n  eval_timestamp: 250\n}\n");
  // Plain evaluation writes one row, for audience 1 only, and records no previous results.
  EXPECT_EQ(shell("SELECT count(*), count(previous_results) FROM audience_filter_values"), "1|0\n");
}

TEST_F(AudienceEvaluation, PropertyFiltersFollowTheirFlagsAndSessionStartClearsSessionScopedBits) {
  // Filter 65 is bit 1 of word 1 (65 = 64 + 1), so audience 1 has two words of each kind, 0 and 2.
  // Audience 2's filter 3 is bit 3, value 8.
  ASSERT_TRUE(level(Value(3), 100));
  // Filter 65 sits in word 1, bit 1.
  EXPECT_EQ(storedResults(1),
            "status: 0\nstatus: 2\nresults: 0\nresults: 2\n"
            "dynamic_filter_timestamps {\n  filter_id: 65\n  eval_timestamp: 100\n}\n");
  EXPECT_EQ(storedResults(2),
            "status: 8\nresults: 8\ndynamic_filter_timestamps {\n  filter_id: 3\n  eval_timestamp: 100\n}\n");
  // Level 9 is outside 1 to 5. Audience 1's session-scoped bit stays set, while audience 2's
  // dynamic filter drops to results 0 with status 8 kept.
  ASSERT_TRUE(level(Value(9), 200));
  // Session scoped: stays true until the session ends. Dynamic: turns false, its timestamp stays.
  EXPECT_EQ(storedResults(1),
            "status: 0\nstatus: 2\nresults: 0\nresults: 2\n"
            "dynamic_filter_timestamps {\n  filter_id: 65\n  eval_timestamp: 100\n}\n");
  EXPECT_EQ(storedResults(2),
            "status: 8\nresults: 0\ndynamic_filter_timestamps {\n  filter_id: 3\n  eval_timestamp: 100\n}\n");

  // The purchase at 300 sets filter 1, bit 1 of word 0. Clearing then zeroes word 1 and drops
  // filter 65's timestamp, but keeps filter 1's.
  ASSERT_TRUE(purchase({}, 300));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(storedResults(1),
            "status: 2\nstatus: 0\nresults: 2\nresults: 0\n"
            "dynamic_filter_timestamps {\n  filter_id: 1\n  eval_timestamp: 300\n}\n");
  // Only audience 1, the one with a session-scoped filter, gains previous_results from the clear.
  EXPECT_EQ(shell("SELECT audience_id, previous_results IS NOT NULL FROM audience_filter_values ORDER BY 1"),
            "1|1\n2|0\n");
  // Without purchases, the session-scoped bit was the only one: the row goes.
  ASSERT_TRUE(database_->deleteFilterResults({MSRFilterResult{1, {}, {}}}).ok());
  // After audience 1's row is deleted, level 3 sets only its session-scoped bit. Clearing would
  // leave all zeros, so the row is removed instead of kept empty.
  ASSERT_TRUE(level(Value(3), 400));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(shell("SELECT audience_id FROM audience_filter_values"), "2\n");
}

TEST_F(AudienceEvaluation, SequenceFiltersCollectTimestampsOfOnePassAndBundlesHandThemOver) {
  MSRAudienceTimestampsCache cache;
  // The four times arrive out of order and two land on the same whole second. The stored list is
  // whole seconds, ascending and without repeats: 10, 11, 12.
  for (double t : {10.2, 10.9, 12.0, 11.0}) {
    ASSERT_TRUE(audience_->evaluateFiltersForEventName("open", {}, nullptr, t, &cache));
  }
  EXPECT_EQ(storedResults(2),
            "status: 16\nresults: 16\n"
            "sequence_filter_timestamps {\n  filter_id: 4\n  eval_timestamps: 10\n  eval_timestamps: 11\n"
            "  eval_timestamps: 12\n}\n");

  // The first bundle marks audience 2 as new and carries every stored sequence timestamp.
  auto first = audience_->resultsForBundling();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1U);
  EXPECT_EQ(decoded(*(*first)[0]->protoBuffer(), "AudienceLeafFilterResult"),
            "audience_id: 2\n"
            "current_data {\n  status: 16\n  results: 16\n"
            "  sequence_filter_timestamps {\n    filter_id: 4\n    eval_timestamps: 10\n    eval_timestamps: 11\n"
            "    eval_timestamps: 12\n  }\n}\n"
            "new_audience: true\n");
  // Unchanged since: no previous results attached, and the sequence keeps only its latest timestamp.
  auto second = audience_->resultsForBundling();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1U);
  EXPECT_EQ(decoded(*(*second)[0]->protoBuffer(), "AudienceLeafFilterResult"),
            "audience_id: 2\n"
            "current_data {\n  status: 16\n  results: 16\n"
            "  sequence_filter_timestamps {\n    filter_id: 4\n    eval_timestamps: 12\n  }\n}\n"
            "new_audience: false\n");
  // Changed since: the previous results go along.
  ASSERT_TRUE(purchase({}, 20));
  // The purchase gives audience 1 a row too, so the third bundle holds two results. The second
  // entry is expected to include previous_data.
  auto third = audience_->resultsForBundling();
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 2U);
  const std::string changed = decoded(*(*third)[1]->protoBuffer(), "AudienceLeafFilterResult");
  EXPECT_NE(changed.find("\nprevious_data {\n"), std::string::npos) << changed;
}

TEST_F(AudienceEvaluation, BundlingSkipsEmptyResultsAndFailsNothingWhenThereAreNone) {
  auto none = audience_->resultsForBundling();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A result whose two words are both zero is written directly for audience 9. Bundling skips it,
  // logs 6021 and still succeeds with an empty list.
  auto empty = MSRPBResultData::initWithMessageInfo();
  MSRSetResultWords(*empty, 0, {0});
  MSRSetResultWords(*empty, 1, {0});
  ASSERT_TRUE(database_->updateFilterResults({MSRFilterResult{9, *empty->protoBuffer(), std::nullopt}}).ok());
  auto skipped = audience_->resultsForBundling();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->empty());
  EXPECT_TRUE(monitor_.logged(6021));
}

TEST_F(AudienceEvaluation, BundleFormPropertiesConvertOrFail) {
  // The attribute message is built by field index: 7000 in field 0 comes back as eval_timestamp 7,
  // and field 1 names the property. A float in field 4 alone is rejected with 6039. The int64 2 in
  // field 3 then converts, falls in 1 to 5, and sets filter 3's bit 8.
  auto property = MSRPBUserAttribute::initWithMessageInfo();
  NANOMessageSetInt64(*property, 0, 7000);
  NANOMessageSetString(*property, 1, "level");
  NANOMessageSetFloat(*property, 4, 2.0f);
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt));
  EXPECT_TRUE(monitor_.logged(6039));
  NANOMessageSetInt64(*property, 3, 2);
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt));
  EXPECT_EQ(storedResults(2),
            "status: 8\nresults: 8\ndynamic_filter_timestamps {\n  filter_id: 3\n  eval_timestamp: 7\n}\n");
}

TEST_F(AudienceEvaluation, CorruptStoredFilterIsSkippedWithoutFailingTheCall) {
  // Audience 1's filter 1 blob is overwritten with bytes that do not decode. Evaluation logs 6035
  // and skips that filter but still scores filter 0, so only bit 0 is set and no dynamic timestamp
  // appears.
  shell("UPDATE event_filters SET data = x'ffff' WHERE audience_id = 1 AND filter_id = 1");
  ASSERT_TRUE(purchase({{"amount", Value(11)}}, 100));
  EXPECT_TRUE(monitor_.logged(6035));
  EXPECT_EQ(storedResults(1), "status: 1\nresults: 1\n");
}

TEST_F(AudienceEvaluation, FailingTablesAnswerNo) {
  // With audience_filter_values gone, all four entry points report failure. They log exactly these
  // codes, in call order.
  shell("DROP TABLE audience_filter_values");
  EXPECT_FALSE(purchase({}, 10));
  EXPECT_FALSE(level(Value(3), 10));
  EXPECT_FALSE(audience_->resultsForBundling().has_value());
  EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(monitor_.codes(), (std::vector<std::int64_t>{6001, 6005, 6019, 6041}));
}

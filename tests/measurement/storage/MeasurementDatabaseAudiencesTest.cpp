// Audience filters, filter results and complex events, read back with the shell.
#include "MeasurementDatabaseFixture.h"
#include "support/ProtobufSchema.h"

using platform::Value;

namespace {

// How an event is stored.
const testsupport::MessageType kStoredEvent = testsupport::schema::measurement("Event");

// The struct repeats the flags set in the message (session scoped in slot 7, dynamic in slot 5),
// so a filter read back compares equal to a fresh eventFilter call only if the database rebuilds
// those flags from the stored message bytes.
MSRDatabaseEventFilter eventFilter(std::int32_t audience, std::int32_t filter, bool sessionScoped) {
  auto message = MSRPBEventFilter::initWithMessageInfo();
  NANOMessageSetInt32(*message, 0, filter);
  NANOMessageSetString(*message, 1, "purchase");
  NANOMessageSetBool(*message, 7, sessionScoped);
  NANOMessageSetBool(*message, 5, true);  // dynamic
  return {audience, filter, "purchase", message->protoBuffer().value(), sessionScoped, true, false};
}

// Property filters keep session scoped in slot 5 and the sequence flag in slot 4; the last two
// struct booleans mirror that, dynamic false and sequence true.
MSRDatabasePropertyFilter propertyFilter(std::int32_t audience, std::int32_t filter, bool sessionScoped) {
  auto message = MSRPBPropertyFilter::initWithMessageInfo();
  NANOMessageSetInt32(*message, 0, filter);
  NANOMessageSetBool(*message, 5, sessionScoped);
  NANOMessageSetBool(*message, 4, true);  // sequence
  return {audience, filter, "level", message->protoBuffer().value(), sessionScoped, false, true};
}

}  // namespace

TEST_F(MeasurementDatabaseFixture, FiltersTakeTheirFlagsFromTheStoredMessage) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->updateEventFilters({eventFilter(1, 2, true), eventFilter(1, 3, false), eventFilter(4, 1, false)}));
  ASSERT_TRUE(db->updatePropertyFilters({propertyFilter(1, 5, true), propertyFilter(6, 1, false)}));
  EXPECT_EQ(shell("SELECT audience_id, filter_id, event_name, session_scoped FROM event_filters ORDER BY 1, 2"),
            "1|2|purchase|1\n1|3|purchase|0\n4|1|purchase|0\n");

  // Event and property filters are grouped per audience, and only session-scoped ones count:
  // audience 1 gets event filter 2 and property filter 5, while audiences 4 and 6 have none and
  // are left out of the map.
  auto sessionScoped = db->allSessionScopedFilters();
  ASSERT_TRUE(sessionScoped.ok());
  EXPECT_EQ(*sessionScoped, (std::map<std::int32_t, std::vector<std::int32_t>>{{1, {2, 5}}}));
  // Audience IDs from both filter tables come back sorted with duplicates removed: 1 is in both
  // tables, so the result is 1, 4, 6.
  auto audiences = db->allAudienceIDs();
  ASSERT_TRUE(audiences.ok());
  EXPECT_EQ(*audiences, (std::vector<std::int32_t>{1, 4, 6}));

  // Only the column changes; the read-back below still reports filter 2 as session scoped, so the
  // flag comes from the stored message, not from this column.
  shell("UPDATE event_filters SET session_scoped = 0 WHERE filter_id = 2");
  auto events = db->eventFiltersForEventName("purchase");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0], eventFilter(1, 2, true));
  auto properties = db->propertyFiltersForPropertyName("level");
  ASSERT_TRUE(properties.ok());
  EXPECT_EQ((*properties)[0], propertyFilter(1, 5, true));

  // A filter that cannot be written stops the rest; those before it stay.
  MSRDatabaseEventFilter unnamed = eventFilter(9, 1, false);
  unnamed.eventName.clear();
  // Filter 8 is written before the unnamed one fails with code 3, and filter 10 is never reached,
  // so only audience 8 remains at or above 8.
  EXPECT_MSR_ERROR(db->updateEventFilters({eventFilter(8, 1, false), unnamed, eventFilter(10, 1, false)}), 3,
                   "Received event filter with empty event name for getting dictionary representation");
  EXPECT_EQ(shell("SELECT group_concat(audience_id) FROM event_filters WHERE audience_id >= 8"), "8\n");

  // Rows are matched by audience and filter ID alone: the second entry's session flag differs from
  // the stored row, yet both rows go, leaving 4:1 and 8:1.
  ASSERT_TRUE(db->deleteEventFilters({eventFilter(1, 2, true), eventFilter(1, 3, true)}));
  EXPECT_EQ(shell("SELECT group_concat(audience_id || ':' || filter_id) FROM event_filters"), "4:1,8:1\n");
  ASSERT_TRUE(db->deleteAllPropertyFilters());
  EXPECT_EQ(shell("SELECT count(*) FROM property_filters"), "0\n");
  EXPECT_MSR_ERROR(db->eventFiltersForEventName(""), 1, "Received empty event name for getting event filters");
}

TEST_F(MeasurementDatabaseFixture, FilterResultsStoreEmptyPreviousResultsAsNull) {
  auto db = open();
  ASSERT_TRUE(db);
  // An empty previous result and a missing one are both stored as NULL, and a non-empty one as a
  // blob.
  ASSERT_TRUE(db->updateFilterResults({{7, {1, 2}, Value::Data{}}, {9, {3}, Value::Data{4, 5}}, {11, {6}, std::nullopt}}));
  EXPECT_EQ(shell("SELECT audience_id, hex(current_results), typeof(previous_results) FROM audience_filter_values"),
            "7|0102|null\n9|03|blob\n11|06|null\n");
  auto seven = db->filterResultForAudienceID(7);
  ASSERT_TRUE(seven.ok() && seven->has_value());
  // The empty previous result written for audience 7 reads back as nullopt, not as empty data.
  EXPECT_EQ(**seven, (MSRDatabaseFilterResult{7, {1, 2}, std::nullopt}));
  auto all = db->allFilterResults();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(9).previousResults, (Value::Data{4, 5}));

  EXPECT_MSR_ERROR(db->updateFilterResults({{12, {}, std::nullopt}}), 3,
                   "Received filter result with empty data for getting dictionary representation");
  // Deletion matches on audience ID only: the current results {1} differ from the stored {1, 2},
  // and the repeated 7 does no harm, so just 11 is left.
  ASSERT_TRUE(db->deleteFilterResults({{7, {1}, {}}, {7, {1}, {}}, {9, {1}, {}}}));
  EXPECT_EQ(shell("SELECT audience_id FROM audience_filter_values"), "11\n");
}

TEST_F(MeasurementDatabaseFixture, ComplexEventsKeepTheWholeMainEvent) {
  auto db = open();
  ASSERT_TRUE(db);
  MSRDatabaseEvent main{"app", "purchase", 1700000000, 1690000000,
                        {{"items", Value(Value::Array{Value(Value::Dict{{"id", Value("a")}, {"price", Value(2.5)}})})},
                         {"value", Value(5)}}};
  ASSERT_TRUE(db->updateComplexEventForAudienceEvaluation(42, 3, main));
  const std::string blob = xdg_.root() + "/main.bin";
  // The shell's writefile dumps the stored blob to a file so it can be decoded against the schema
  // outside the database.
  shell("SELECT writefile('" + blob + "', main_event) FROM main_event_params");
  const auto stored = testsupport::decodeMessage(sh("cat " + blob), kStoredEvent);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\nname: \"purchase\"\n"), std::string::npos) << *stored;

  // The pair holds the decoded main event and the child count given on insert, 3.
  auto pair = db->mainEventAndChildCountPairWithEventID(42);
  ASSERT_TRUE(pair.ok() && pair->has_value());
  EXPECT_EQ((*pair)->first, main);
  EXPECT_EQ((*pair)->second, 3);
  // An unknown event ID is not an error; it answers success with no value.
  auto unknown = db->mainEventAndChildCountPairWithEventID(43);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  // A blob that no longer decodes gives code 3, while deletion below still succeeds.
  shell("UPDATE main_event_params SET main_event = x'ff'");
  EXPECT_MSR_ERROR(db->mainEventAndChildCountPairWithEventID(42), 3, "Main event blob is nil in database");
  ASSERT_TRUE(db->deleteComplexEventForAudienceEvaluationWithEventID(42));
  EXPECT_EQ(shell("SELECT count(*) FROM main_event_params"), "0\n");
}

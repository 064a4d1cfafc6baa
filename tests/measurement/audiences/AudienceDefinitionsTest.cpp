// Audience definitions checked and stored in a real database file.
#include "AudienceDatabaseFixture.h"
#include "measurement/storage/MSRError.h"

using namespace audiencetest;

// Fixture for the definition tests; each one starts from the database file that
// AudienceDatabaseFixture provides.
class AudienceDefinitions : public AudienceDatabaseFixture {};

namespace {

// Builds the two audiences most tests here store. Audience 1 has an event filter on a parameter
// with the dynamic flag, a count-only event filter that is session scoped, and a property filter
// with the sequence flag. Audience 2 has one bare event filter, so both tables and every flag
// column get rows.
std::vector<std::shared_ptr<MSRPBAudience>> twoAudiences() {
  auto value = filter(numberFilter(2, "10").get(), nullptr, "value");
  auto level = filter(numberFilter(4, {}, "1", "5").get(), nullptr);
  return {
      audience(1, {eventFilter(0, "ad_impression", {value}, nullptr, {.dynamic = true}),
                   eventFilter(1, "purchase", {}, numberFilter(2, "2").get(), {.sessionScoped = true})},
               {propertyFilter(2, "user_id", level.get(), {.sequence = true})}),
      audience(2, {eventFilter(0, "purchase")}),
  };
}

}  // namespace

// The expected rows show names rewritten on storage: "ad_impression" becomes "_ai" and "user_id"
// becomes "_id", while "purchase" is kept as given. Only audience 1's purchase filter has
// session_scoped 1.
TEST_F(AudienceDefinitions, DefinitionsAreStoredUnderInternalNamesWithTheirFlags) {
  auto audiences = twoAudiences();
  // Audience ID 1 already appears earlier in the list, so no "other" row may be stored; the update
  // must still report success, with monitor code 6009 expected.
  audiences.push_back(audience(1, {eventFilter(0, "other")}));  // duplicate ID: dropped
  ASSERT_TRUE(audience_->updateAudiences(audiences));
  EXPECT_EQ(shell("SELECT audience_id, filter_id, event_name, session_scoped FROM event_filters "
                  "ORDER BY audience_id, filter_id"),
            "1|0|_ai|0\n1|1|purchase|1\n2|0|purchase|0\n");
  EXPECT_EQ(shell("SELECT audience_id, filter_id, property_name, session_scoped FROM property_filters"), "1|2|_id|0\n");
  EXPECT_TRUE(monitor_.logged(6009));

  // The stored data carries the internal names, and the flags read back from it.
  auto stored = database_->eventFiltersForEventName("_ai");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_TRUE((*stored)[0].dynamic);
  // The stored blob decodes as an EventFilter whose own event and parameter names are the internal
  // "_ai" and "_v", so the rewrite reaches inside the serialized definition and not only the
  // lookup column.
  const std::string definition = decoded((*stored)[0].data, "EventFilter");
  EXPECT_EQ(testsupport::stringFields(definition, "event_name"), std::vector<std::string>{"_ai"}) << definition;
  EXPECT_EQ(testsupport::stringFields(definition, "param_name"), std::vector<std::string>{"_v"}) << definition;
  auto properties = database_->propertyFiltersForPropertyName("_id");
  ASSERT_TRUE(properties.ok());
  ASSERT_EQ(properties->size(), 1U);
  // The sequence flag of the property filter comes back on the row looked up by its internal name
  // "_id".
  EXPECT_TRUE((*properties)[0].sequence);

  // A later update replaces everything; an empty one leaves no filters.
  ASSERT_TRUE(audience_->updateAudiences({audience(5, {eventFilter(3, "x")})}));
  // Only audience 5's row remains and property_filters is emptied, so an update replaces the whole
  // stored set rather than merging into it.
  EXPECT_EQ(shell("SELECT audience_id, filter_id, event_name FROM event_filters"), "5|3|x\n");
  EXPECT_EQ(shell("SELECT count(*) FROM property_filters"), "0\n");
  // An empty list is still a successful update, and it removes every stored filter of both kinds.
  ASSERT_TRUE(audience_->updateAudiences({}));
  EXPECT_EQ(shell("SELECT (SELECT count(*) FROM event_filters) + (SELECT count(*) FROM property_filters)"), "0\n");
}

TEST_F(AudienceDefinitions, TooManyAudiencesLeaveTheStoredDefinitionsInForce) {
  ASSERT_TRUE(audience_->updateAudiences(twoAudiences()));
  std::vector<std::shared_ptr<MSRPBAudience>> many;
  // Fifty-one audiences are expected to be over the fixture's default limit. The call still
  // reports success and logs 6008, but the three event filter rows from twoAudiences stay in
  // force.
  for (int id = 0; id < 51; ++id) many.push_back(audience(id, {eventFilter(0, "e")}));
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_TRUE(monitor_.logged(6008));
  EXPECT_EQ(shell("SELECT count(*) FROM event_filters"), "3\n");
}

TEST_F(AudienceDefinitions, OverTheResultLimitOnlyResultsOfVanishedAudiencesAreDeleted) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "e")})}));
  std::vector<MSRFilterResult> results;
  // Audiences 1, 2 and 3 each get a stored result row with the same words. With the limit then
  // lowered to 2, the table holds more rows than allowed before the update runs.
  for (std::int32_t id : {1, 2, 3}) results.push_back(MSRFilterResult{id, {8, 1, 16, 1}, std::nullopt});
  ASSERT_TRUE(database_->updateFilterResults(results).ok());
  limits_->filterResults = 2;
  // 1 is in the stored definitions, 2 in the new ones, 3 in neither.
  ASSERT_TRUE(audience_->updateAudiences({audience(2, {eventFilter(0, "e")})}));
  EXPECT_TRUE(monitor_.logged(6016));
  // Only audience 3, absent from both the stored and the new definitions, loses its row, and 6016
  // is logged.
  EXPECT_EQ(shell("SELECT audience_id FROM audience_filter_values ORDER BY audience_id"), "1\n2\n");
  // Still over the limit with nothing stale: the update goes through.
  limits_->filterResults = 1;
  // With the limit at 1, the two remaining rows still exceed it, but neither belongs to a vanished
  // audience. The update is expected to succeed and store audience 2's single event filter.
  EXPECT_TRUE(audience_->updateAudiences({audience(2, {eventFilter(0, "e")})}));
  EXPECT_EQ(shell("SELECT count(*) FROM event_filters"), "1\n");
}

// Checks each malformed definition with MSRValidateAudienceDefinition alone, without the fixture's
// database. The expected codes group rules by level: 9 for the audience, 10 for event filters and
// 11 for property filters. Each error text must match exactly.
TEST(AudienceDefinitionCheck, EachRuleRejectsWithItsCodeAndText) {
  auto good = filter(numberFilter(2, "1").get(), nullptr, "p");
  auto countFloat = numberFilter(2, "1");
  // Setting field 1 on an otherwise valid count filter is what the float count case depends on.
  NANOMessageSetBool(*countFloat, 1, true);
  auto bothKinds = filter(numberFilter(2, "1").get(), stringFilter(5, "x").get(), "p");
  auto propertyInner = filter(nullptr, stringFilter(5, "x").get());
  std::vector<std::shared_ptr<MSRPBEventFilter>> eleven;
  // The IDs i % 10 run 0 to 9 and then 0 again. The expected error for these eleven filters is the
  // count rule, not the duplicate ID 0.
  for (int i = 0; i < 11; ++i) eleven.push_back(eventFilter(i % 10, "e"));
  // Twenty-six copies of one valid parameter filter break the event filter's parameter count rule.
  std::vector<std::shared_ptr<MSRPBFilter>> manyParameters(26, good);
  struct Case {
    std::shared_ptr<MSRPBAudience> definition;
    std::int64_t code;
    std::string text;
  };
  // Event and property filter IDs share one space, so property filter 4 beside event filter 4 is a
  // duplicate. Event filter ID 10 is out of range, and so is property filter ID -3.
  const Case cases[] = {
      {audience(std::nullopt, {eventFilter(0, "e")}), 9, "Missing audience ID"},
      {audience(-1, {eventFilter(0, "e")}), 9, "Audience ID is negative"},
      {audience(7, {eventFilter(0, "e")}), 9, "Duplicate audience ID"},
      {audience(1, {}), 9, "Audience filter count out of range"},
      {audience(1, eleven), 9, "Audience filter count out of range"},
      {audience(1, {eventFilter(0, "")}), 10, "Event filter missing event name"},
      {audience(1, {eventFilter(std::nullopt, "e")}), 10, "Missing event filter ID"},
      {audience(1, {eventFilter(10, "e")}), 10, "Event filter ID is out of range"},
      {audience(1, {eventFilter(1, "e"), eventFilter(1, "f")}), 10, "Duplicate event filter ID"},
      {audience(1, {eventFilter(0, "e", {}, countFloat.get())}), 10, "Event filter has float event count filter"},
      {audience(1, {eventFilter(0, "e", {}, numberFilter(9, "1").get())}), 10,
       "Event filter has invalid event count filter"},
      {audience(1, {eventFilter(0, "e", manyParameters)}), 10, "Event filter parameters filters count out of range"},
      {audience(1, {eventFilter(0, "e", {filter(numberFilter(2, "1").get(), nullptr)})}), 10,
       "Event filter missing parameter name"},
      {audience(1, {eventFilter(0, "e", {bothKinds})}), 10,
       "Event filter must have exactly one of number or string filter"},
      {audience(1, {eventFilter(0, "e", {filter(numberFilter(2, "x").get(), nullptr, "p")})}), 10,
       "Event filter has invalid number filter"},
      {audience(1, {eventFilter(0, "e", {filter(nullptr, stringFilter(1, "(").get(), "p")})}), 10,
       "Event filter has invalid string filter"},
      {audience(1, {}, {propertyFilter(0, "", propertyInner.get())}), 11, "Property filter missing property name"},
      {audience(1, {}, {propertyFilter(std::nullopt, "p", propertyInner.get())}), 11, "Missing property filter ID"},
      {audience(1, {}, {propertyFilter(-3, "p", propertyInner.get())}), 11, "Property filter ID is out of range"},
      {audience(1, {eventFilter(4, "e")}, {propertyFilter(4, "p", propertyInner.get())}), 11,
       "Duplicate property filter ID"},
      {audience(1, {}, {propertyFilter(0, "p", nullptr)}), 11, "Property filter has no filter"},
      {audience(1, {}, {propertyFilter(0, "p", filter(nullptr, nullptr).get())}), 11,
       "Property filter must have exactly one of number or string filter"},
      {audience(1, {}, {propertyFilter(0, "p", filter(numberFilter(0, "1").get(), nullptr).get())}), 11,
       "Property filter has invalid number filter"},
      {audience(1, {}, {propertyFilter(0, "p", filter(nullptr, stringFilter(6, {}).get()).get())}), 11,
       "Property filter has invalid string filter"},
  };
  MSRAudienceRemoteConfig limits;
  for (const auto& c : cases) {
    platform::Error error;
    // The second argument, {7}, holds the audience IDs already taken. That is why audience 7 fails
    // as a duplicate while audience 1 passes that check in every other case.
    EXPECT_FALSE(MSRValidateAudienceDefinition(*c.definition, {7}, limits, &error, [](const MSRMonitorMessage&) {}))
        << c.text;
    EXPECT_EQ(error.code, c.code) << c.text;
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
  // Ten filters, one with only a count filter and one with nothing, pass.
  std::vector<std::shared_ptr<MSRPBEventFilter>> ten(eleven.begin(), eleven.begin() + 10);
  // Filter 0 is replaced by one with only a count filter, and the rest have no filters at all.
  // With unique IDs 0 to 9 and no taken IDs, the ten filters pass.
  ten[0] = eventFilter(0, "e", {}, numberFilter(2, "2").get());
  platform::Error error;
  EXPECT_TRUE(MSRValidateAudienceDefinition(*audience(1, ten), {}, limits, &error));
}

TEST_F(AudienceDefinitions, AFailingTableFailsTheUpdate) {
  // Dropping property_filters after setup makes the write fail part way, so the whole update
  // reports false and logs 6011.
  shell("DROP TABLE property_filters");
  EXPECT_FALSE(audience_->updateAudiences(twoAudiences()));
  EXPECT_TRUE(monitor_.logged(6011));
}

// User properties and conditional user properties: stored types and NULL columns read back with the
// shell, listings, time windows and rows that cannot be read.
#include "MeasurementDatabaseFixture.h"

using platform::Value;

namespace {

// Builds an attribute with origin "app". The initializer order is origin, name, value, set
// timestamp, the same order the tests use when they brace an attribute directly.
MSRDatabaseUserAttribute attribute(const std::string& name, Value value, double setAt = 1) {
  return {"app", name, std::move(value), setAt};
}

// Sorted so the listing comparisons below do not depend on the row order the database returns.
std::vector<std::string> namesOf(const std::vector<MSRDatabaseUserAttribute>& attributes) {
  std::vector<std::string> names;
  for (const auto& a : attributes) names.push_back(a.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Every property made here has value 7 and trigger event "level_up", which the time-window test
// queries by. Activity, triggered time and time to live keep their defaults until a test sets
// them.
MSRDatabaseConditionalUserProperty conditional(const std::string& name, double createdAt, double timeout) {
  MSRDatabaseConditionalUserProperty p;
  p.name = name;
  p.origin = "app";
  p.value = Value(7);
  p.creationTimestamp = createdAt;
  p.triggerTimeout = timeout;
  p.triggerEventName = "level_up";
  return p;
}

}  // namespace

TEST_F(MeasurementDatabaseFixture, UserPropertyValuesKeepTheirTypeInTheFile) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->updateUserAttribute(attribute("answer", Value(42), 1700000000.5)));
  ASSERT_TRUE(db->updateUserAttribute(attribute("ratio", Value(1.5))));
  ASSERT_TRUE(db->updateUserAttribute(attribute("food", Value("abc"))));
  ASSERT_TRUE(db->updateUserAttribute({"auto", "_fot", Value(3600000), 2}));
  // The shell joins columns with "|" and prints one row per line. "_fot" sorts first because "_"
  // (0x5F) comes before lowercase letters, and its origin "auto" comes from the braced attribute.
  // 42 stays integer, 1.5 real and "abc" text.
  EXPECT_EQ(shell("SELECT name, typeof(value), value, origin FROM user_attributes ORDER BY name"),
            "_fot|integer|3600000|auto\nanswer|integer|42|app\nfood|text|abc|app\nratio|real|1.5|app\n");
  // Whole-attribute equality also covers the fractional set timestamp 1700000000.5, so that value
  // must survive the round trip exactly.
  EXPECT_EQ(**db->userAttributeWithName("answer"), attribute("answer", Value(42), 1700000000.5));
  EXPECT_EQ((*db->userAttributeWithName("ratio"))->value, Value(1.5));
  EXPECT_EQ((*db->userAttributeWithName("food"))->value, Value("abc"));
  EXPECT_FALSE(db->userAttributeWithName("absent")->has_value());

  // An empty value, an empty name or an array value each give code 1, while an empty origin gives
  // code 3. The macro stops the test if any of them is accepted.
  EXPECT_MSR_ERROR(db->updateUserAttribute(attribute("empty", Value(""))), 1, "Received empty string value for user property");
  EXPECT_MSR_ERROR(db->updateUserAttribute(attribute("", Value(1))), 1,
                   "Received user property with empty name for getting dictionary representation");
  EXPECT_MSR_ERROR(db->updateUserAttribute({"", "x", Value(1), 0}), 3,
                   "Received user property with empty origin for getting dictionary representation");
  EXPECT_MSR_ERROR(db->updateUserAttribute(attribute("list", Value(Value::Array{}))), 1,
                   "Received user property with a value that cannot be stored");

  // Four attributes are stored. "_fot" is left out of the public count, giving 3, and it also
  // falls outside origin "app" because it was written with origin "auto", so that count is 3 as
  // well.
  EXPECT_EQ(*db->publicUserAttributeCount(), 3);
  EXPECT_EQ(*db->userAttributeCountForOrigin("app"), 3);
  EXPECT_TRUE(*db->containsUserAttributeWithName("_fot"));
  // An empty name is answered with an error, not with false.
  EXPECT_MSR_ERROR(db->containsUserAttributeWithName(""), 1, "Received empty user property name for exists query");
  ASSERT_TRUE(db->deleteUserAttributeWithName("_fot"));
  EXPECT_FALSE(*db->containsUserAttributeWithName("_fot"));
}

TEST_F(MeasurementDatabaseFixture, ListingsHideInternalNamesAndMatchPrefixesWithLike) {
  auto db = open();
  ASSERT_TRUE(db);
  // Every public name the engine stores under an internal one stays out of the public listing.
  for (const char* name : {"_fot", "dazozova_x", "first_open_time", "lifetime_user_engagement", "favorite_food"}) {
    ASSERT_TRUE(db->updateUserAttribute(attribute(name, Value(1))));
  }
  // Only "favorite_food" appears in the public listing, while the internal listing returns all
  // five, sorted by namesOf.
  EXPECT_EQ(namesOf(*db->userAttributesIncludingInternal(false)), (std::vector<std::string>{"favorite_food"}));
  EXPECT_EQ(namesOf(*db->userAttributesIncludingInternal(true)),
            (std::vector<std::string>{"_fot", "dazozova_x", "favorite_food", "first_open_time",
                                      "lifetime_user_engagement"}));

  // Set timestamps 10, 20, 30 and 40 fix the newest-first order checked below.
  ASSERT_TRUE(db->updateUserAttribute(attribute("_ltv_USD", Value(1.0), 10)));
  ASSERT_TRUE(db->updateUserAttribute(attribute("_ltv_EUR", Value(2.0), 20)));
  ASSERT_TRUE(db->updateUserAttribute(attribute("xltvy", Value(3.0), 30)));
  ASSERT_TRUE(db->updateUserAttribute(attribute("_LTV_GBP", Value(4.0), 40)));
  // LIKE: "_" matches any character and letter case is ignored; newest first.
  auto ltv = db->allLifetimeValueUserAttributes();
  ASSERT_TRUE(ltv.ok());
  std::vector<std::string> newestFirst;
  for (const auto& attribute : *ltv) newestFirst.push_back(attribute.name);
  // "xltvy" is listed though it has no underscores, and "_LTV_GBP" though it is upper case. None
  // of the five value-1 attributes written earlier appear. The order follows set timestamps 40,
  // 30, 20, 10.
  EXPECT_EQ(newestFirst, (std::vector<std::string>{"_LTV_GBP", "xltvy", "_ltv_EUR", "_ltv_USD"}));
}

TEST_F(MeasurementDatabaseFixture, ConditionalPropertiesRoundTripWithTheirEventsOrNulls) {
  auto db = open();
  ASSERT_TRUE(db);
  MSRDatabaseConditionalUserProperty full = conditional("vip", 1000, 60);
  full.isActive = true;
  full.triggeredTimestamp = 1010;
  full.timeToLive = 100;
  // A nested array of dictionaries, so the round trip covers nested parameter encoding.
  MSRDatabaseEvent triggered{"app", "_cupt", 1010, 0, {{"items", Value(Value::Array{Value(Value::Dict{{"id", Value("a")}})})}}};
  full.triggeredEvent = triggered;
  full.expiredEvent = MSRDatabaseEvent{"app", "_cupe", 1110, 0, {{"n", Value(1)}}};
  ASSERT_TRUE(db->updateConditionalUserProperty(full));
  MSRDatabaseConditionalUserProperty bare = conditional("plain", 1000, 60);
  // Clearing the trigger name stores NULL, not empty text, as the first output row shows ("plain"
  // sorts before "vip").
  bare.triggerEventName.clear();
  bare.value = Value("x");
  ASSERT_TRUE(db->updateConditionalUserProperty(bare));

  // For "vip" the trigger name is text and both set events are blobs, while the timed-out event,
  // never set, stays NULL.
  EXPECT_EQ(shell("SELECT typeof(trigger_event_name), typeof(timed_out_event), typeof(triggered_event), "
                  "typeof(expired_event) FROM conditional_properties ORDER BY name"),
            "null|null|null|null\ntext|null|blob|blob\n");
  // Equality is over the whole property, including both events and their nested parameters.
  EXPECT_EQ(**db->conditionalUserPropertyWithName("vip"), full);
  EXPECT_EQ(**db->conditionalUserPropertyWithName("plain"), bare);
  EXPECT_FALSE(db->conditionalUserPropertyWithName("absent")->has_value());

  MSRDatabaseConditionalUserProperty noValue = conditional("novalue", 1, 1);
  // A property whose value is unset is refused with code 3.
  noValue.value.reset();
  EXPECT_MSR_ERROR(db->updateConditionalUserProperty(noValue), 3,
                   "Received conditional user property with nil value for getting dictionary representation");

  // Event bytes that do not decode make the row, and every query that meets it, fail.
  shell("UPDATE conditional_properties SET triggered_event = x'ffff' WHERE name = 'vip'");
  // The damaged blob turns the single-row read into a code-2 error rather than an empty answer.
  EXPECT_MSR_ERROR(db->conditionalUserPropertyWithName("vip"), 2, "Failed to initialize data types from dictionaries");
  // At 5000 "vip" is past 1010 + 100 = 1110. The expired query fails while the damaged row exists
  // and succeeds once it is deleted.
  clock_.now = 5000;
  EXPECT_FALSE(db->expiredConditionalUserProperties().ok());
  ASSERT_TRUE(db->deleteConditionalUserPropertyWithName("vip"));
  EXPECT_TRUE(db->expiredConditionalUserProperties().ok());
}

TEST_F(MeasurementDatabaseFixture, ConditionalPropertyTimeWindowsHaveInclusiveTriggerBounds) {
  auto db = open();
  ASSERT_TRUE(db);
  // Inactive, created at 1000 with a 60-second timeout.
  ASSERT_TRUE(db->updateConditionalUserProperty(conditional("waiting", 1000, 60)));
  MSRDatabaseConditionalUserProperty active = conditional("active", 0, 0);
  active.isActive = true;
  active.triggeredTimestamp = 2000;
  active.timeToLive = 100;
  ASSERT_TRUE(db->updateConditionalUserProperty(active));
  // The counts at 1060 and 1061 show the timeout bound 1000 + 60 = 1060 is inclusive. The expired
  // counts at 2100 and 2100.5 show the bound 2000 + 100 = 2100 is inclusive too.
  struct Case {
    double now;
    std::size_t timedOut, triggered, expired;
  } cases[] = {// far before its trigger time the active one counts as expired too: the window is two-sided
               {1060, 0, 1, 1},
               {1061, 1, 0, 1},
               {2100, 1, 0, 0},
               {2100.5, 1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    clock_.now = c.now;
    EXPECT_EQ(db->timedOutConditionalUserProperties()->size(), c.timedOut);
    EXPECT_EQ(db->triggeredConditionalUserPropertiesWithEventName("level_up")->size(), c.triggered);
    EXPECT_EQ(db->expiredConditionalUserProperties()->size(), c.expired);
  }
  // A name no property waits for matches none, and an empty name is refused rather than matching
  // all.
  EXPECT_TRUE(db->triggeredConditionalUserPropertiesWithEventName("other")->empty());
  EXPECT_MSR_ERROR(db->triggeredConditionalUserPropertiesWithEventName(""), 1,
                   "Received nil/empty event name for querying triggered conditional user properties");
}

TEST_F(MeasurementDatabaseFixture, ConditionalPropertiesByPrefixAndOriginAreMatchedWithLike) {
  auto db = open();
  ASSERT_TRUE(db);
  // Names and origins contain "_" so the cases can show it acting as a LIKE wildcard.
  for (const auto& [name, origin] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "app"}, {"abcd", "dz"}, {"a_c", "app"}, {"xyz", "a_p"}}) {
    auto p = conditional(name, 1, 1);
    p.origin = origin;
    ASSERT_TRUE(db->updateConditionalUserProperty(p));
  }
  // An empty prefix or origin leaves that side unfiltered. "a_" matches "abc" and "abcd" as well
  // as "a_c", origin "a_p" matches "app", and upper-case patterns match lower-case rows.
  struct Case {
    const char* prefix;
    const char* origin;
    std::vector<std::string> names;
  } cases[] = {{"", "", {"a_c", "abc", "abcd", "xyz"}},
               {"abc", "", {"abc", "abcd"}},
               {"ABC", "", {"abc", "abcd"}},
               {"a_", "", {"a_c", "abc", "abcd"}},
               {"", "app", {"a_c", "abc"}},
               {"", "APP", {"a_c", "abc"}},
               {"", "a_p", {"a_c", "abc", "xyz"}},
               {"abc", "dz", {"abcd"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "/" + c.origin);
    auto found = db->conditionalUserPropertiesWithPrefix(c.prefix, c.origin);
    ASSERT_TRUE(found.ok());
    std::vector<std::string> names;
    for (const auto& p : *found) names.push_back(p.name);
    // Sorted because the query's row order is not part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

// The record: which records the controller may store (and the one reason each refusal logs), and the
// record's trip through the database file and back.
#include <cmath>
#include <functional>

#include "ConditionalPropertiesFixture.h"
#include "measurement/conditional-properties/MSRConditionalUserProperty.h"
#include "support/TempXdg.h"

using namespace cuptest;
using platform::Value;

// Each case changes one or two fields of a record that is otherwise valid, and lists the single
// code expected. Where two fields are bad, the code shows which check runs first: origin and value
// type are checked before the time-out, and the time-out before the time to live.
TEST(MSRConditionalUserProperty, ValidityChecksRunInOrderAndLogTheFirstFailureOnce) {
  // The validator's refusals (13000 to 13004) reach the process-wide monitor, this component's own the log
  // it is given; either way each refusal is logged exactly once, and the first one ends the check.
  testsupport::TempXdg xdg;
  struct Case {
    const char* what;
    std::function<void(MSRConditionalUserProperty&)> change;
    std::vector<std::int64_t> codes;  // empty: valid
  };
  // Both durations accept values from about 0.001 s to 180 days (15552000 s) inclusive, and NaN is
  // refused. A missing value is valid, while an empty string, a bool, an array or a null value is
  // not. Origin and value lengths of 32 and 36 pass, and one more character is refused.
  const Case cases[] = {
      {"plain", [](auto&) {}, {}},
      {"no value", [](auto& p) { p.value.reset(); }, {}},
      {"time-out 0", [](auto& p) { p.triggerTimeout = 0; }, {11000}},
      {"time-out 0.001", [](auto& p) { p.triggerTimeout = 0.001; }, {}},
      {"time-out 180 days", [](auto& p) { p.triggerTimeout = 15552000; }, {}},
      {"time-out 180 days + 0.5 s", [](auto& p) { p.triggerTimeout = 15552000.5; }, {11000}},
      {"time-out NaN", [](auto& p) { p.triggerTimeout = std::nan(""); }, {11000}},
      {"both durations out of range", [](auto& p) { p.triggerTimeout = 0; p.timeToLive = -1; }, {11000}},
      {"time to live 0.0009", [](auto& p) { p.timeToLive = 0.0009; }, {11001}},
      {"time to live NaN", [](auto& p) { p.timeToLive = std::nan(""); }, {11001}},
      {"time to live 180 days", [](auto& p) { p.timeToLive = 15552000; }, {}},
      {"origin with a dash, bad time-out", [](auto& p) { p.origin = "a-b"; p.triggerTimeout = 0; }, {13002}},
      {"empty origin", [](auto& p) { p.origin = ""; }, {13001}},
      {"origin of 32", [](auto& p) { p.origin = std::string(32, 'o'); }, {}},
      {"origin of 33", [](auto& p) { p.origin = std::string(33, 'o'); }, {13000}},
      {"name of 24 letters outside ASCII",
       [](auto& p) {
         // Builds the name from 24 repeats of a two-byte sequence, so 48 bytes pass a limit of 24.
         // The limit counts characters, not bytes.
         p.name.clear();
         for (int i = 0; i < 24; ++i) p.name += "\xC3\xA9";
       },
       {}},
      {"name of 25", [](auto& p) { p.name = std::string(25, 'n'); }, {13000}},
      {"name with a combining accent", [](auto& p) { p.name = "e\xCC\x81"; }, {13002}},
      {"name with ill-formed UTF-8 (not a string)", [](auto& p) { p.name = "a\xFF"; }, {13000}},
      {"value of 36", [](auto& p) { p.value = std::string(36, 'v'); }, {}},
      {"value of 37", [](auto& p) { p.value = std::string(37, 'v'); }, {13000}},
      {"empty value", [](auto& p) { p.value = ""; }, {13001}},
      {"value with ill-formed UTF-8 (not a string)", [](auto& p) { p.value = "v\xFF"; }, {13000}},
      {"integer value", [](auto& p) { p.value = Value(7); }, {}},
      {"double value", [](auto& p) { p.value = Value(0.5); }, {}},
      {"array value", [](auto& p) { p.value = Value::array({Value(1)}); }, {13005}},
      {"bool value", [](auto& p) { p.value = Value(true); }, {13005}},
      {"null value, bad time-out", [](auto& p) { p.value = Value(); p.triggerTimeout = 0; }, {13005}},
      {"triggered event without name", [](auto& p) { p.triggeredEvent = MSRConditionalUserPropertyEvent{}; }, {11021}},
      {"expired event with an empty parameter name",
       [](auto& p) { p.expiredEvent = MSRConditionalUserPropertyEvent{"", "gone", 0, 0, {{"", Value(1)}}}; }, {11021}},
  };
  for (const auto& c : cases) {
    MSRConditionalUserProperty property;
    property.name = "prop";
    property.origin = "app";
    property.value = "gold";
    property.triggerTimeout = 10;
    property.timeToLive = 60;
    // The base record is valid, so any code logged comes from this case's change alone.
    c.change(property);
    std::vector<std::int64_t> codes;
    bool valid = false;
    // Codes from the given log and from the process-wide monitor are merged, so a refusal counts
    // the same whichever route it takes. A code reaching both routes would show up twice.
    const auto monitorCodes = sharedMonitorCodesDuring([&] {
      valid = MSRIsValidConditionalUserProperty(
          property, [&](std::int64_t, std::int64_t code, std::string_view, std::vector<MSRMonitorContext>) {
            codes.push_back(code);
          });
    });
    codes.insert(codes.end(), monitorCodes.begin(), monitorCodes.end());
    // A record is valid exactly when no code was logged.
    EXPECT_EQ(valid, c.codes.empty()) << c.what;
    EXPECT_EQ(codes, c.codes) << c.what;
  }
}

class ConditionalPropertyRecordTest : public ConditionalPropertiesFixture {};

// Writes a record with every optional part set, and a bare one with none, then reads both back
// through the database conversion functions.
TEST_F(ConditionalPropertyRecordTest, RecordSurvivesTheDatabaseWithEventsTakingTheRecordsOrigin) {
  MSRConditionalUserProperty full = record("level", "level_up", Value(2.5));
  full.triggeredEvent = event("cup_on", {{"n", Value(1)}, {"s", Value("x")}});
  full.timedOutEvent = event("cup_late");
  full.expiredEvent = MSRConditionalUserPropertyEvent{"other", "cup_off", 5, 0, {{"d", Value(0.5)}}};
  full.creationTimestamp = kStart;
  full.active = true;
  full.triggeredTimestamp = kStart + 1;
  ASSERT_TRUE(database_->updateConditionalUserProperty(MSRDatabaseRecordFromConditionalUserProperty(full)).ok());
  const MSRConditionalUserProperty bare = record("bare");
  ASSERT_TRUE(database_->updateConditionalUserProperty(MSRDatabaseRecordFromConditionalUserProperty(bare)).ok());

  auto stored = database_->conditionalUserPropertyWithName("level");
  ASSERT_TRUE(stored.ok() && *stored);
  MSRConditionalUserProperty expected = full;
  // The triggered and timed-out events were built with an empty origin and come back with the
  // record's origin "app". The expired event keeps its own origin "other" and its timestamp 5.
  expected.triggeredEvent->origin = "app";
  expected.timedOutEvent->origin = "app";
  expected.expiredEvent->timestamp = 5;  // stored as it was; only name and parameters are ever used
  EXPECT_EQ(MSRConditionalUserPropertyFromDatabaseRecord(**stored), expected);
  // A record with no trigger and no events round-trips unchanged.
  EXPECT_EQ(MSRConditionalUserPropertyFromDatabaseRecord(**database_->conditionalUserPropertyWithName("bare")), bare);
  // Absent trigger names and events are stored as NULL columns, and the double value 2.5 is stored
  // as the text 2.5.
  EXPECT_EQ(shell("SELECT name, value, trigger_event_name IS NULL, triggered_event IS NULL, timed_out_event IS NULL, "
                  "expired_event IS NULL FROM conditional_properties ORDER BY name"),
            "bare|gold|1|1|1|1\nlevel|2.5|0|0|0|0\n");
}

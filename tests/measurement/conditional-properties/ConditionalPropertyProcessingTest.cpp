// What a logged event does to stored conditional user properties: the trigger, time-out and expiry windows
// on the simulated wall clock, the order of the events it produces, and the rollback of a failed processing.
#include "ConditionalPropertiesFixture.h"

using namespace cuptest;
using platform::Value;

namespace {

std::string names(const std::vector<MSRConditionalUserPropertyEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.name + "@" + Value(e.timestamp - kStart).description() + " ";
  return out;
}

}  // namespace

class ConditionalPropertyProcessingTest : public ConditionalPropertiesFixture {
 protected:
  // Empties both tables and the recorded events and log lines, so each loop case starts from no
  // stored property.
  void reset() {
    shell("DELETE FROM conditional_properties; DELETE FROM user_attributes;");
    engine_->written.clear();
    engine_->lines.clear();
  }
};

TEST_F(ConditionalPropertyProcessingTest, TriggerWindowIncludesItsEndAndTimeOutsComeFirst) {
  // With nothing stored, processing still succeeds and returns an empty list rather than nullopt.
  EXPECT_EQ(processAt(kStart, "anything"), std::vector<MSRConditionalUserPropertyEvent>{});
  struct Case {
    double at;  // seconds after creation; negative: the wall clock was set back
    const char* eventName;
    const char* state;     // "active|set time of the user property", "pending", or "gone"
    const char* written;   // by the processing itself
    const char* returned;  // for the caller to write after the logged event
  };
  // The time-out is 10 s, and the window includes its end: at 10 the trigger fires, while at 10.5
  // the record times out even when the trigger event arrives. A clock set 10.5 s back also counts
  // as outside the window.
  const Case cases[] = {
      {10, "purchase", "1|1700000010.0", "", "on@10 "},
      {10.5, "purchase", "gone", "late@10.5 ", ""},
      {10.5, "other", "gone", "late@10.5 ", ""},
      {9, "other", "pending", "", ""},
      {-10.5, "purchase", "gone", "late@-10.5 ", ""},
  };
  for (const auto& c : cases) {
    reset();
    auto property = record("vip", "purchase");
    property.triggeredEvent = event("on", {{"k", Value("v")}});
    property.timedOutEvent = event("late");
    setAt(kStart, property);
    auto returned = processAt(kStart + c.at, c.eventName);
    ASSERT_TRUE(returned) << c.at;
    const std::string active = shell("SELECT active FROM conditional_properties");
    const std::string userProperty = shell("SELECT set_timestamp FROM user_attributes");
    // Maps the shell output to a state. No row is "gone", "0\n" is "pending", and otherwise the
    // user property's set_timestamp is appended without its newline, so "1700000010.0\n" becomes
    // "1|1700000010.0".
    const std::string state = active.empty()     ? "gone"
                              : active == "0\n" ? "pending"
                                                 : "1|" + userProperty.substr(0, userProperty.size() - 1);
    EXPECT_EQ(state, c.state) << c.at << " " << c.eventName;
    EXPECT_EQ(names(engine_->written), c.written) << c.at << " " << c.eventName;
    EXPECT_EQ(names(*returned), c.returned) << c.at << " " << c.eventName;
    // Events written by the processing take the record's origin, because the events were built
    // with an empty one.
    for (const auto& e : engine_->written) EXPECT_EQ(e.origin, "app");
    if (!returned->empty()) {
      // The triggered event is handed back with the parameters it was stored with.
      EXPECT_EQ((*returned)[0].parameters, (Value::Dict{{"k", Value("v")}}));
    }
  }
}

TEST_F(ConditionalPropertyProcessingTest, TimeToLiveWindowIncludesItsEndAndExpiryRemovesTheUserProperty) {
  // With a 60 s time to live, expiry happens only past 60 s: exactly 60 keeps the record, 60.5
  // removes it, and a clock set 60.5 s back removes it too.
  const double cases[] = {60, 60.5, -60.5};  // seconds after activation
  const bool expired[] = {false, true, true};
  for (int i = 0; i < 3; ++i) {
    reset();
    auto property = record("vip");
    property.expiredEvent = event("gone");
    // A record without a trigger is active from the moment it is set, so the time to live counts
    // from kStart + 100.
    setAt(kStart + 100, property);
    auto returned = processAt(kStart + 100 + cases[i], "whatever");
    ASSERT_TRUE(returned);
    EXPECT_EQ(shell("SELECT count(*) FROM conditional_properties") + shell("SELECT count(*) FROM user_attributes"),
              expired[i] ? "0\n0\n" : "1\n1\n")
        << cases[i];
    EXPECT_EQ(names(engine_->written), expired[i] ? "gone@" + Value(100 + cases[i]).description() + " " : "")
        << cases[i];
  }
}

// At 25 s, a_late is past its 10 s time-out and b_expiring past its 20 s time to live. c and d,
// set at 15 with a 100 s time-out, are still waiting for "buy".
TEST_F(ConditionalPropertyProcessingTest, OneEventTimesOutExpiresAndTriggersInThatOrderAndTriggersOnce) {
  auto expiring = record("b_expiring");
  expiring.timeToLive = 20;
  expiring.expiredEvent = event("b_gone");
  setAt(kStart, expiring);
  auto late = record("a_late", "never");
  late.timedOutEvent = event("a_late");
  setAt(kStart, late);
  for (const char* name : {"d", "c"}) {
    auto waiting = record(name, "buy");
    waiting.triggerTimeout = 100;
    waiting.triggeredEvent = event(std::string(name) + "_on");
    setAt(kStart + 15, waiting);
  }

  auto returned = processAt(kStart + 25, "buy");
  ASSERT_TRUE(returned);
  // Time-out events are written before expiry events, and both are written by the processing.
  // Triggered events are instead returned to the caller.
  EXPECT_EQ(names(engine_->written), "a_late@25 b_gone@25 ");
  EXPECT_EQ(names(*returned), "d_on@25 c_on@25 ");  // in the order the database answers
  // Both triggered records are stamped with the processing time and write their user property at
  // the same moment.
  EXPECT_EQ(rows(), "c|app|gold|1|1700000015.0|1700000025.0\nd|app|gold|1|1700000015.0|1700000025.0\n");
  EXPECT_EQ(userProperties(), "c|app|gold|1700000025.0\nd|app|gold|1700000025.0\n");

  engine_->written.clear();
  // An active record does not trigger again. Its 60 s time to live, counted from 25, has not run
  // out by 30, so nothing is written.
  EXPECT_EQ(processAt(kStart + 30, "buy"), std::vector<MSRConditionalUserPropertyEvent>{});
  EXPECT_TRUE(engine_->written.empty());
}

TEST_F(ConditionalPropertyProcessingTest, AFailedStepRollsBackEverythingAndWritesNothing) {
  struct Case {
    const char* eventName;
    const char* fault;  // SQL run on the file before processing
    std::int64_t code;
  };
  // Each fault is a trigger that aborts one kind of write. The processing must then fail as a
  // whole, log the given code and leave both tables as they were. An empty event name fails with
  // 10008 before any database work.
  const Case cases[] = {
      {"", "", 10008},
      {"buy", "CREATE TRIGGER fault BEFORE INSERT ON conditional_properties BEGIN SELECT RAISE(ABORT, 'x'); END;",
       10011},
      {"buy", "CREATE TRIGGER fault BEFORE DELETE ON user_attributes BEGIN SELECT RAISE(ABORT, 'x'); END;", 10006},
      {"buy", "CREATE TRIGGER fault BEFORE DELETE ON conditional_properties BEGIN SELECT RAISE(ABORT, 'x'); END;",
       10003},
  };
  for (const auto& c : cases) {
    // The previous case's trigger has to go before reset, because a leftover BEFORE DELETE trigger
    // would abort reset's own DELETE statements.
    shell("DROP TRIGGER IF EXISTS fault;");
    reset();
    auto late = record("late", "never");
    late.timedOutEvent = event("late");
    // At +20 the setup makes every step happen: late times out (10 s), expiring expires (5 s) and
    // waiting triggers on "buy".
    setAt(kStart, late);
    auto expiring = record("expiring");
    expiring.timeToLive = 5;
    expiring.expiredEvent = event("gone");
    setAt(kStart, expiring);
    auto waiting = record("waiting", "buy");
    waiting.triggerTimeout = 100;
    setAt(kStart, waiting);
    const std::string before = rows() + userProperties();
    engine_->lines.clear();
    if (*c.fault) shell(c.fault);

    // nullopt signals failure, unlike the empty list returned for an event that changes nothing.
    EXPECT_FALSE(processAt(kStart + 20, c.eventName)) << c.code;
    EXPECT_TRUE(engine_->logged(c.code)) << c.code;
    EXPECT_TRUE(engine_->written.empty()) << c.code;
    EXPECT_EQ(rows() + userProperties(), before) << c.code;
  }
}

// When the user property write fails, 10009 is logged, but the record is still stored as active
// with its triggered timestamp, and the triggered event is still returned.
TEST_F(ConditionalPropertyProcessingTest, AFailedUserPropertyWriteStillActivates) {
  auto waiting = record("vip", "buy");
  waiting.triggeredEvent = event("on");
  setAt(kStart, waiting);
  engine_->failUserPropertyWrites = true;
  auto returned = processAt(kStart + 1, "buy");
  ASSERT_TRUE(returned);
  EXPECT_EQ(names(*returned), "on@1 ");
  EXPECT_TRUE(engine_->logged(10009));
  EXPECT_EQ(rows(), "vip|app|gold|1|1700000000.0|1700000001.0\n");
  EXPECT_EQ(userProperties(), "");
}

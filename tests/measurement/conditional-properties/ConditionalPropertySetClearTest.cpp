// Setting, clearing and listing conditional user properties against a real database file on the
// simulated worker queue.
#include <algorithm>

#include "ConditionalPropertiesFixture.h"

using namespace cuptest;
using platform::Value;

class ConditionalPropertySetClearTest : public ConditionalPropertiesFixture {};

TEST_F(ConditionalPropertySetClearTest, WithoutTriggerItIsActiveAtOnceWithTriggerItWaits) {
  auto now = record("vip");
  now.triggeredEvent = event("vip_on", {{"tier", Value(3)}});
  now.creationTimestamp = 5;  // the engine sets the creation time
  setAt(kStart + 1, now);
  setAt(kStart + 2, record("later", "purchase"));

  EXPECT_EQ(rows(), "later|app|gold|0|1700000002.0|0.0\nvip|app|gold|1|1700000001.0|1700000001.0\n");
  EXPECT_EQ(userProperties(), "vip|app|gold|1700000001.0\n");
  ASSERT_EQ(engine_->written.size(), 1u);
  EXPECT_EQ(engine_->written[0],
            (MSRConditionalUserPropertyEvent{"app", "vip_on", kStart + 1, 0, {{"tier", Value(3)}}}));
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11012, 11013, 11013}));
}

TEST_F(ConditionalPropertySetClearTest, SettingAgainKeepsAnActivationButReplacesAPendingRecord) {
  auto active = record("vip");
  active.triggeredEvent = event("vip_on");
  setAt(kStart, active);
  setAt(kStart, record("wait", "purchase"));
  engine_->written.clear();
  engine_->lines.clear();

  // The active record keeps origin, creation, trigger and triggered event; value and time to live are new;
  // the user property keeps its value because the request did not arrive active.
  auto again = record("vip", "open", Value(9));
  again.origin = "other";
  again.timeToLive = 120;
  again.triggeredEvent = event("never");
  setAt(kStart + 30, again);
  // A pending record is simply replaced, origin and trigger included.
  auto pending = record("wait", "checkout");
  pending.origin = "other";
  setAt(kStart + 40, pending);

  EXPECT_EQ(shell("SELECT name, origin, value, active, creation_timestamp, triggered_timestamp, "
                  "ifnull(trigger_event_name, '-'), time_to_live FROM conditional_properties ORDER BY name"),
            "vip|app|9|1|1700000000.0|1700000000.0|-|120.0\n"
            "wait|other|gold|0|1700000040.0|0.0|checkout|60.0\n");
  auto vip = database_->conditionalUserPropertyWithName("vip");
  ASSERT_TRUE(vip.ok() && *vip && (*vip)->triggeredEvent);
  EXPECT_EQ((*vip)->triggeredEvent->name, "vip_on");
  EXPECT_EQ(userProperties(), "vip|app|gold|1700000000.0\n");
  EXPECT_TRUE(engine_->written.empty());
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11010, 11013, 11010, 11013}));
}

TEST_F(ConditionalPropertySetClearTest, RemovalBySetWithoutValueOrByClear) {
  setAt(kStart, record("active_one"));
  setAt(kStart, record("pending_one", "purchase"));
  engine_->lines.clear();

  // Without value: the request's expired event is the removal event, logged with the stored origin.
  auto removal = record("active_one");
  removal.value.reset();
  removal.origin = "caller";
  removal.expiredEvent = event("removed", {{"why", Value("asked")}});
  setAt(kStart + 7, removal);
  controller_->clearConditionalUserPropertyWithClearEvent(event("cleared"), "pending_one");
  simulation_.runUntilIdle();
  controller_->clearConditionalUserPropertyWithClearEvent(event("cleared"), "nothing_here");
  simulation_.runUntilIdle();

  EXPECT_EQ(rows(), "");
  EXPECT_EQ(userProperties(), "");
  EXPECT_EQ(engine_->written,
            (std::vector<MSRConditionalUserPropertyEvent>{{"app", "removed", kStart + 7, 0, {{"why", Value("asked")}}},
                                                          {"app", "cleared", kStart + 7, 0, {}}}));
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11018}));
}

TEST_F(ConditionalPropertySetClearTest, RefusedRequestsScheduleNothingAndDisabledAnalyticsChangesNothing) {
  simulation_.runUntilIdle();
  auto invalid = record("vip");
  invalid.triggerTimeout = 0;
  // The name refusals are the validator's, which logs them to the process-wide monitor (once each).
  const auto monitorCodes = sharedMonitorCodesDuring([&] {
    controller_->setConditionalUserProperty(invalid, "vip");
    controller_->setConditionalUserProperty(record("ignored"), std::string(25, 'n'));
    controller_->clearConditionalUserPropertyWithClearEvent(std::nullopt, std::string(25, 'n'));
  });
  EXPECT_EQ(monitorCodes, (std::vector<std::int64_t>{13000, 13000}));
  simulation_.runUntilIdle();  // anything scheduled by mistake would run now and show below
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11000}));
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(userProperties(), "");
  EXPECT_TRUE(engine_->written.empty());

  setAt(kStart, record("kept"));
  engine_->lines.clear();
  engine_->enabled = false;
  setAt(kStart, record("vip"));
  controller_->clearConditionalUserPropertyWithClearEvent(event("cleared"), "kept");
  simulation_.runUntilIdle();
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix("", ""));
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11007, 11015, 11005}));
  EXPECT_EQ(rows(), "kept|app|gold|1|1700000000.0|1700000000.0\n");
}

TEST_F(ConditionalPropertySetClearTest, AFullTableRefusesNewNamesButStillActivatesWithoutTrigger) {
  shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, trigger_timeout, "
        "triggered_timestamp, time_to_live, trigger_event_name) "
        "SELECT 'seed' || i, 'app', 'v', 1700000000.0, 0, 10.0, 0.0, 60.0, 'never' FROM n");
  setAt(kStart, record("late", "purchase"));
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11014}));

  // Without trigger the user property is set and its event logged, though the record cannot be kept.
  auto now = record("now");
  now.triggeredEvent = event("now_on");
  setAt(kStart, now);
  EXPECT_EQ(userProperties(), "now|app|gold|1700000000.0\n");
  ASSERT_EQ(engine_->written.size(), 1u);
  EXPECT_EQ(engine_->written[0].name, "now_on");

  setAt(kStart, record("seed1", "other_trigger"));
  EXPECT_EQ(shell("SELECT count(*), sum(name = 'seed1' AND trigger_event_name = 'other_trigger') "
                  "FROM conditional_properties"),
            "1000|1\n");
}

TEST_F(ConditionalPropertySetClearTest, AnUnreadableStoredRecordRollsTheSetBack) {
  setAt(kStart, record("broken", "purchase"));
  shell("UPDATE conditional_properties SET triggered_event = x'FFFF'");
  engine_->lines.clear();
  auto replacement = record("broken");
  replacement.triggeredEvent = event("on");
  setAt(kStart + 1, replacement);
  EXPECT_EQ(engine_->codes(), (std::vector<std::int64_t>{11009}));
  EXPECT_TRUE(engine_->written.empty());
  EXPECT_EQ(userProperties(), "");
  EXPECT_EQ(rows(), "broken|app|gold|0|1700000000.0|0.0\n");
}

TEST_F(ConditionalPropertySetClearTest, QueryMatchesWithLikeAndNeverHangsTheWorkerQueue) {
  auto other = record("ab_x", "t");
  other.origin = "other";
  for (const auto& p : {record("abc", "t"), record("abd", "t"), record("axc", "t"), other}) setAt(kStart, p);

  auto names = [](const std::optional<std::vector<MSRConditionalUserProperty>>& found) {
    if (!found) return std::string("nothing");
    std::vector<std::string> sorted;
    for (const auto& p : *found) sorted.push_back(p.name);
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const auto& name : sorted) out += name + " ";
    return out;
  };
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("", "")), "ab_x abc abd axc ");
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("ab", "app")), "abc abd ");
  // SQL LIKE: "_" matches any one character and letter case is ignored.
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("ab_", "")), "ab_x abc abd ");
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("AB", "APP")), "abc abd ");
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("", "other")), "ab_x ");

  // From the worker queue itself the answer comes at once instead of after the 30 s wait.
  std::string onWorker;
  const double before = simulation_.now();
  scheduler_->scheduleOnWorkerQueueBlockID("test", [&] {
    onWorker = names(controller_->conditionalUserPropertiesWithNamePrefix("abd", ""));
  });
  simulation_.runUntilIdle();
  EXPECT_EQ(onWorker, "abd ");
  EXPECT_EQ(simulation_.now(), before);

  // A worker queue that does not answer in 30 s gives nothing; its late answer is dropped.
  scheduler_->workerQueue().suspend();
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("", "")), "nothing");
  EXPECT_GE(simulation_.now(), before + 30);
  scheduler_->workerQueue().resume();
  simulation_.runUntilIdle();

  shell("UPDATE conditional_properties SET expired_event = x'FFFF' WHERE name = 'axc'");
  EXPECT_EQ(names(controller_->conditionalUserPropertiesWithNamePrefix("", "")), "nothing");
  EXPECT_TRUE(engine_->logged(11006));
}

// A set made before the engine attached is held, not lost: it runs once the engine is there.
TEST_F(ConditionalPropertySetClearTest, TheSharedControllerHoldsSetsUntilTheEngineAttaches) {
  auto& shared = MSRConditionalUserPropertyController::sharedInstance();
  EXPECT_EQ(&shared, &MSRConditionalUserPropertyController::sharedInstance());
  shared.setConditionalUserProperty(record("vip"), "vip");
  EXPECT_FALSE(shared.conditionalUserPropertiesWithNamePrefix("", ""));
  simulation_.runUntilIdle();
  EXPECT_EQ(rows(), "");

  shared.setEngine(engine_);
  simulation_.runUntilIdle();
  auto found = shared.conditionalUserPropertiesWithNamePrefix("", "");
  shared.setEngine(nullptr);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "vip");
}

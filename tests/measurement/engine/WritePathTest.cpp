// The event chain and the storage transaction: what ends up in raw_events and in the daily counters.
#include "EngineFixture.h"

namespace enginetest {
namespace {

using platform::Value;

class WritePathTest : public EngineFixture {};

// Answers a fixed list of produced events for one trigger name; none (a failure) for "fail_cup".
struct FakeConditionalProperties : MSRMeasurementConditionalUserProperties {
  std::string trigger;
  std::optional<std::vector<MSREvent>> processEventOnWorkerQueue(const MSREvent& event) override {
    if (event.name() == "fail_cup") return std::nullopt;
    std::vector<MSREvent> produced;
    if (event.name() == trigger) {
      if (auto triggered = MSREvent::make("app", false, "_cup_set", event.timestamp(), 0, {})) {
        produced.push_back(*triggered);
      }
    }
    return produced;
  }
};

// Renames "rename_me", fails on "broken", and creates events beside "spawn" (one under a public name that
// has an internal form: created events keep their names).
struct FakeEditor : MSRMeasurementEventEditor {
  std::optional<MSRMeasurementEditOutcome> handleEvent(const MSRPEvent& event) override {
    MSRMeasurementEditOutcome outcome;
    if (event.name() == "broken") {
      outcome.error = platform::Error::withDescription("editing", 7, "rule failed");
    } else if (event.name() == "rename_me") {
      outcome.outputEvent = MSRPEvent("renamed", event.timestamp(), event.parameters());
    } else if (event.name() == "spawn") {
      outcome.eventsToLog.emplace_back("spawned_app", event.timestamp(), Value::Dict{});
      outcome.eventsToLog.emplace_back("spawned_custom", event.timestamp(), Value::Dict{{"_o", Value("fiam")}});
      outcome.eventsToLog.emplace_back("ad_impression", event.timestamp(), Value::Dict{});
    }
    return outcome;
  }
};

TEST_F(WritePathTest, AllowlistKeepsListedEventsMarkedAndDropsTheRest) {
  auto o = options();
  o.safelistedEvents = {"level_up"};
  auto engine = start(o);
  log(engine, "level_up");
  log(engine, "tutorial_begin");
  // Even the engine's own start-up events are held to the allowlist.
  EXPECT_EQ(rawEventNames(), "level_up\n");
  EXPECT_EQ(storedParameters(engine, "level_up").at("za_safelisted"), Value(1));
  EXPECT_TRUE(logged(23174));
}

TEST_F(WritePathTest, DuplicatesOfSubscriptionsAndFeatureRolloutsAreDropped) {
  auto engine = start();
  const MSRParameterInput subscription{{"_did", Value(77)}, {"product_id", Value("gold")}};
  log(engine, "_assc", subscription, false);
  log(engine, "_assc", subscription, false);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_assc'"), "1\n");
  EXPECT_EQ(sql("SELECT subscription_id FROM subscriptions"), "77\n");
  EXPECT_TRUE(logged(23182));
  // With the subscriptions table gone neither the check nor the trim can run; the purchase is still kept.
  sql("DROP TABLE subscriptions");
  log(engine, "_assc", {{"_did", Value(78)}}, false);
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_assc'"), "2\n");

  log(engine, "_ssr", {{"_ffr", Value("flagA")}}, false);  // new: stored and remembered
  EXPECT_EQ(persisted_->dazozovaFeatureRollouts(), "flagA");
  log(engine, "_ssr", {{"_ffr", Value("flagA")}}, false);  // the same again: dropped
  log(engine, "_ae", {}, false);                            // an app exception carries the rollouts
  log(engine, "_ssr", {{"_ffr", Value("")}}, false);        // cleared: stored, and the value goes
  EXPECT_FALSE(persisted_->dazozovaFeatureRollouts().has_value());
  log(engine, "_ssr", {}, false);  // nothing before, nothing now: dropped
  EXPECT_EQ(rawEventNames(), "_f _s _e _assc _assc _ssr _ae _ssr\n");
  EXPECT_EQ(storedParameters(engine, "_ae").at("_ffr"), Value("flagA"));
}

TEST_F(WritePathTest, SessionStartFollowerAndTriggeredEventsAreWrittenInOrder) {
  auto cup = std::make_shared<FakeConditionalProperties>();
  cup->trigger = "_s";
  peers_.conditionalUserProperties = cup;
  auto engine = start();
  persisted_->setDazozovaFeatureRollouts("flagB");
  // Past the session timeout, before the hourly engagement timer.
  simulation_.setWallTime(kStart + 2000);
  onWorker(engine, [engine] { engine->reportSessionStartOnWorkerQueueWithTimestamp(kStart + 2000, false); });
  log(engine, "fail_cup");  // the hook failing costs the event nothing
  EXPECT_EQ(rawEventNames(), "_f _s _cup_set _e _s _ssr _cup_set fail_cup\n");
  EXPECT_EQ(storedParameters(engine, "_ssr").at("_ffr"), Value("flagB"));
  EXPECT_TRUE(logged(23050));
}

TEST_F(WritePathTest, EditingRulesReplaceFailAndCreateEvents) {
  peers_.eventEditor = std::make_shared<FakeEditor>();
  auto engine = start();
  log(engine, "rename_me", {{"level", Value(3)}});
  log(engine, "broken");
  log(engine, "spawn");
  EXPECT_EQ(rawEventNames(), "_f _s _e renamed broken spawn spawned_app spawned_custom ad_impression\n");
  EXPECT_EQ(storedParameters(engine, "renamed").at("level"), Value(3));
  EXPECT_TRUE(logged(23223));
  const auto custom = engine->database()->rawEventsWithMetadataFingerprint(
      std::stoll(sql("SELECT metadata_fingerprint FROM raw_events WHERE name = 'spawned_custom'")));
  ASSERT_TRUE(custom.ok());
  std::string origin;
  for (const auto& stored : *custom) {
    if (stored.rawEvent().name == "spawned_custom") origin = stored.rawEvent().origin;
  }
  EXPECT_EQ(origin, "fiam");
}

TEST_F(WritePathTest, DailyCapsRefuseEventsButKeepTheirCounts) {
  auto engine = start();  // three start-up events counted
  engine->settings().replaceSettings({{"measurement.upload.max_public_events_per_day", "1"}});
  log(engine, "level_up");
  Value::Array items{Value(Value::Dict{{"item_id", Value("a")}}), Value(Value::Dict{{"item_id", Value("b")}}),
                     Value(Value::Dict{{"item_id", Value("c")}})};
  log(engine, "add_to_cart", {{"items", Value(items)}});
  // Refused at the public cap: no row, error event 16, and the array's items still count (in both counts).
  EXPECT_EQ(rawEventNames(), "_f _s _e level_up _err\n");
  EXPECT_EQ(storedParameters(engine, "_err").at("_err"), Value(16));
  EXPECT_EQ(sql("SELECT daily_events_count, daily_public_events_count, daily_error_events_count FROM app_metadata"),
            "8|5|1\n");

  engine->settings().replaceSettings({{"measurement.upload.max_events_per_day", "9"}});
  log(engine, "_internal_one", {}, false);
  log(engine, "_internal_two", {}, false);
  EXPECT_EQ(rawEventNames(), "_f _s _e level_up _err _internal_one\n");
  EXPECT_EQ(sql("SELECT daily_events_count FROM app_metadata"), "10\n");
  EXPECT_TRUE(logged(23055));

  // A new day starts the counters afresh (the engagement timer's "_e" arrives on the way).
  simulation_.setWallTime(kStart + 86400);
  log(engine, "_internal_two", {}, false);
  EXPECT_EQ(rawEventNames(), "_f _s _e level_up _err _internal_one _internal_two _e\n");
  EXPECT_EQ(sql("SELECT daily_events_count, daily_public_events_count FROM app_metadata"), "2|0\n");
}

TEST_F(WritePathTest, DebugModeMarksEveryEventRealtime) {
  auto engine = start();
  monitor_->setDebugModeEnabled(true);
  log(engine, "level_up");
  EXPECT_EQ(sql("SELECT is_realtime FROM raw_events WHERE name = 'level_up'"), "1\n");
  const auto parameters = storedParameters(engine, "level_up");
  EXPECT_EQ(parameters.at("_r"), Value(1));
  EXPECT_EQ(parameters.at("_dbg"), Value(1));
  EXPECT_EQ(sql("SELECT is_realtime FROM raw_events WHERE name = '_s'"), "0\n");
}

}  // namespace
}  // namespace enginetest

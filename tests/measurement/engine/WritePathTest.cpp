// The event chain and the storage transaction: what ends up in raw_events and in the daily counters.
#include <array>
#include <sstream>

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

// The caps that cost events their place or their real-time upload. A new public name past the bound on
// distinct names is refused with error event 8 and its whole transaction rolled back, while new internal
// names and known public names still pass; an error event past the daily error cap is refused (logged at the
// first refusal only) but counted; a real-time event past the real-time cap is kept, no longer real-time,
// unless its name is exempt from the cap.
TEST_F(WritePathTest, NameCardinalityErrorAndRealtimeCaps) {
  auto engine = start();
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
      "SELECT 'seeded_' || i, 1, 0, 0 FROM n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* event;
    MSRParameterInput parameters;
    bool isPublic;
    const char* written;  // the rows the event leaves, space-separated
    std::int64_t code;    // the line that says why (0: none)
    std::int64_t countedEvents, countedPublic, countedErrors;  // what the daily counters gained
    std::optional<bool> realtime;
  };
  const Case cases[] = {
      {"a new public name past 500 names", {}, "brand_new", {}, true, "_err", 23065, 1, 0, 1, std::nullopt},
      {"a new internal name", {}, "_brand_new", {}, false, "_brand_new", 0, 1, 0, 0, std::nullopt},
      {"a known public name", {}, "seeded_7", {}, true, "seeded_7", 0, 1, 1, 0, std::nullopt},
      {"an error event past the error cap",
       {{"measurement.upload.max_error_events_per_day", "1"}}, "_err", {{"_err", Value(3)}}, false, "", 23056, 0, 0,
       1, std::nullopt},
      {"a real-time event past the real-time cap",
       {{"measurement.upload.max_realtime_events_per_day", "0"}}, "_ae", {{"_r", Value(1)}}, false, "_ae", 23060, 1,
       0, 0, false},
      {"an exempt name past the real-time cap",
       {{"measurement.upload.max_realtime_events_per_day", "0"}}, "_fx", {{"_r", Value(1)}}, false, "_fx", 0, 1, 0,
       0, true},
  };
  const auto counts = [&] {
    std::istringstream row(
        sql("SELECT daily_events_count, daily_public_events_count, daily_error_events_count FROM app_metadata"));
    std::array<std::int64_t, 3> values{};
    char bar = 0;
    row >> values[0] >> bar >> values[1] >> bar >> values[2];
    return values;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->settings().replaceSettings(c.settings);
    const std::string lastRow = sql("SELECT ifnull(max(rowid), 0) FROM raw_events");
    const auto before = counts();
    logger_->codes.clear();
    log(engine, c.event, c.parameters, c.isPublic);
    EXPECT_EQ(sql("SELECT ifnull(group_concat(name, ' '), '') FROM (SELECT name FROM raw_events WHERE rowid > " +
                  lastRow.substr(0, lastRow.size() - 1) + " ORDER BY rowid)"),
              std::string(c.written) + "\n");
    const auto after = counts();
    EXPECT_EQ(after[0] - before[0], c.countedEvents);
    EXPECT_EQ(after[1] - before[1], c.countedPublic);
    EXPECT_EQ(after[2] - before[2], c.countedErrors);
    if (c.code != 0) {
      EXPECT_TRUE(logged(c.code));
    }
    if (c.realtime) {
      EXPECT_EQ(sql(std::string("SELECT is_realtime FROM raw_events WHERE name = '") + c.event + "'"),
                *c.realtime ? "1\n" : "0\n");
      EXPECT_EQ(storedParameters(engine, c.event).count("_r"), *c.realtime ? 1u : 0u);
    }
  }
  // The refused name left no trace; error event 8 says why; the error cap spoke once for two refusals.
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE name = 'brand_new'"), "0\n");
  EXPECT_EQ(storedParameters(engine, "_err").at("_err"), Value(8));
  engine->settings().replaceSettings({{"measurement.upload.max_error_events_per_day", "1"}});
  logger_->codes.clear();
  log(engine, "_err", {{"_err", Value(4)}}, false);
  EXPECT_FALSE(logged(23056));
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_err'"), "1\n");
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

// Engine start-up: first open, the next start, wipes, the collection switches, a stored campaign link and the
// order of the shared engine's publication, checked in the database file.
#include "EngineFixture.h"

namespace enginetest {
namespace {

using platform::Value;

class StartUpTest : public EngineFixture {};

// Records every URL and parameter set that start-up hands to handleOpenURLOnWorkerQueue, so the
// campaign-link test can check what was passed on; deferred deep links are refused and requesting
// one does nothing.
struct RecordingCampaigns : MSRMeasurementCampaigns {
  std::vector<std::pair<std::string, MSRParameters>> opened;
  void handleOpenURLOnWorkerQueue(const std::string& url, std::optional<std::int64_t>, double,
                                  const MSRParameters& parameters) override {
    opened.emplace_back(url, parameters);
  }
  bool shouldAllowRequestDeferredDeepLink() override { return false; }
  void requestDeferredDeepLink() override {}
};

TEST_F(StartUpTest, FirstStartWritesFirstOpenPropertiesAndEvents) {
  // The fixture's start() builds the engine and runs it through start-up, so everything below is
  // read back from the database file and the persisted state it left.
  auto engine = start();
  ASSERT_TRUE(engine->isEnabled());
  ASSERT_TRUE(engine->didInitializeComponents());

  // "_fot" is the next whole hour after the load time, which itself is a whole hour.
  EXPECT_EQ(sql("SELECT name, value, set_timestamp, origin FROM user_attributes ORDER BY name"),
            "_fi|0|1699963200.0|auto\n"
            "_fot|1699966800000|1699963200.0|auto\n"
            "_sid|1699963200|1699963200.0|auto\n"
            "_sno|1|1699963200.0|auto\n");
  // A first start writes exactly three raw events, in this order: first open, session start, then
  // engagement.
  EXPECT_EQ(rawEventNames(), "_f _s _e\n");
  // All three start-up events count toward the daily total, but none is counted as public or as an
  // error.
  EXPECT_EQ(sql("SELECT daily_events_count, daily_public_events_count, daily_error_events_count FROM app_metadata"),
            "3|0|0\n");
  // The events table keeps one row per event name; after a first start each lifetime_count is
  // still 0.
  EXPECT_EQ(sql("SELECT name, lifetime_count FROM events ORDER BY name"), "_e|0\n_f|0\n_s|0\n");

  const auto firstOpen = storedParameters(engine, "_f");
  EXPECT_EQ(firstOpen.at("_pfo"), Value(0));
  EXPECT_EQ(firstOpen.at("_uwa"), Value(1));  // "_fi" is 0 without a store receipt
  EXPECT_FALSE(firstOpen.contains("_dac"));
  const auto session = storedParameters(engine, "_s");
  EXPECT_EQ(session.at("_sid"), Value(1699963200));
  EXPECT_EQ(session.at("_sno"), Value(1));
  EXPECT_EQ(storedParameters(engine, "_e").at("_et"), Value(1));

  // The first-open count comes back as text, not as a number.
  EXPECT_EQ(engine->previousFirstOpenCount(), "1");
  // The persisted first-open time is the load time in milliseconds (1699963200 × 1000), and the
  // stored load timestamp is empty once start-up has used it.
  EXPECT_EQ(persisted_->firstOpenTimestampMilliseconds(), 1699963200000);
  EXPECT_FALSE(persisted_->loadTimestampValue().has_value());
  // The facade was told of the three start-up events in the order they were written.
  EXPECT_EQ(facade_->listened, (std::vector<std::string>{"_f", "_s", "_e"}));
  EXPECT_TRUE(logged(23012));
}

TEST_F(StartUpTest, NextStartReportsANewSessionAndTheAppUpdateOnly) {
  {
    auto engine = start();
    // Storing an older app version before the next start makes that start see an update, which it
    // reports as "_au" carrying the old version in "_pv".
    persisted_->setAppVersion("0.0.1-old");
    persisted_->synchronizeToDisk();
  }
  // A new process two hours later, reading the persisted state back from its suite.
  simulation_.setWallTime(kStart + 7200);
  // Rebuilding the persisted config from its suite stands for a new process that reads the state
  // back from disk.
  persisted_ = MSRPersistedConfig::make("com.duzeva.zez.measurement");
  facade_->load = kStart + 7200;
  auto engine = start();

  // The second start adds a session start and the update event but no second first open.
  EXPECT_EQ(rawEventNames(), "_f _s _e _s _au\n");
  EXPECT_EQ(storedParameters(engine, "_s").at("_sno"), Value(2));
  EXPECT_EQ(storedParameters(engine, "_au").at("_pv"), Value("0.0.1-old"));
  // ORDER BY name puts "_fot" first; it keeps its first-start value while "_sno" goes up to 2.
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name IN ('_sno', '_fot') ORDER BY name"),
            "1699966800000\n2\n");
}

TEST_F(StartUpTest, AFailedEarlierWipeIsRetriedAtTheNextStart) {
  {
    auto engine = start();
    log(engine, "level_up");
    ASSERT_EQ(rawEventNames(), "_f _s _e level_up\n");
    persisted_->synchronizeToDisk();
  }
  // A nonzero retry count makes the next start wipe the database; a wipe that succeeds sets the
  // count back to 0.
  facade_->retries = 2;
  auto engine = start();
  EXPECT_EQ(facade_->retries, 0);
  // The old file went with everything in it; the new one starts as a first open again.
  EXPECT_EQ(rawEventNames(), "_f _s _e\n");
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_sno'"), "1\n");
  EXPECT_TRUE(logged(23171));
}

TEST_F(StartUpTest, WipeDecisionFollowsTheAppIDs) {
  auto engine = MSRMeasurement::make(options());
  using S = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string appID;
    S zez, daDav, persistedZez, persistedDaDav;
    std::int64_t retries;
    bool wipe;
  };
  const Case cases[] = {
      {"same ZEZ ID", "a", "A", {}, "A", {}, 0, false},
      {"new ZEZ ID", "a", "B", {}, "A", {}, 0, true},
      {"ZEZ ID appears beside a stored ad-network ID", "a", "A", {}, {}, "M", 0, true},
      {"ad-network ID changed", "a", "A", "M2", {}, "M", 0, true},
      {"ZEZ ID gone, ad-network ID new", "a", {}, "M", "A", {}, 0, true},
      {"app ID differs from stored ad-network ID", "a", {}, {}, {}, "M", 0, true},
      {"app ID equals stored ad-network ID", "M", {}, {}, {}, "M", 0, false},
      {"nothing known", "a", {}, {}, {}, {}, 0, false},
      {"retry after a failed wipe", "a", {}, {}, {}, {}, 9, true},
      {"retries given up", "a", {}, {}, {}, {}, 10, false},
  };
  for (const Case& c : cases) {
    // The decision reads the retry count from the facade, so it has to be set before each call.
    facade_->retries = c.retries;
    EXPECT_EQ(engine->shouldWipeDataWithAppID(c.appID, c.zez, c.daDav, c.persistedZez, c.persistedDaDav), c.wipe)
        << c.name;
  }
  // A time that is already a whole hour still moves a full hour on, while 1 ms past the hour and 1
  // ms short of the next both round up to that next hour.
  EXPECT_EQ(MSRMeasurement::timestampMillisRoundedUpToNextHour(1699963200000), 1699966800000);
  EXPECT_EQ(MSRMeasurement::timestampMillisRoundedUpToNextHour(1699963200001), 1699966800000);
  EXPECT_EQ(MSRMeasurement::timestampMillisRoundedUpToNextHour(1699966799999), 1699966800000);
}

TEST_F(StartUpTest, SwitchesKeepTheEngineFromStarting) {
  {
    auto o = options();
    // With collection deactivated in the options, a later setEnabled(true) does not turn the
    // engine on.
    o.isAnalyticsCollectionDeactivated = true;
    auto engine = start(o);
    engine->setEnabled(true);
    simulation_.runUntilIdle();
    EXPECT_FALSE(engine->isEnabled());
    EXPECT_FALSE(engine->didInitializeComponents());
    EXPECT_TRUE(logged(23206));
  }
  // With the persisted enabled state set to 2, start-up neither initializes components nor creates
  // the database file.
  persisted_->setMeasurementEnabledState(2);
  auto engine = start();
  EXPECT_FALSE(engine->wasEnabledDuringInitialization());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_FALSE(std::filesystem::exists(databasePath()));
  // The app later switches collection on: start-up runs then.
  engine->setEnabled(true);
  simulation_.runUntilIdle();
  EXPECT_TRUE(engine->didInitializeComponents());
  EXPECT_EQ(rawEventNames(), "_f _s _e\n");
}

// The start-up's steps look for the process's engine: it is published, and handed to the caller's own
// set-up, before any work of it is queued.
TEST_F(StartUpTest, TheSharedEngineIsPublishedAndHandedOnBeforeItsFirstWorkerTask) {
  std::shared_ptr<MSRMeasurement> published;
  // The callback runs before any start-up work is queued: sharedInstance already returns this
  // engine, yet draining the queues inside the callback does not initialize it.
  MSRMeasurement::initializeSharedInstance(options(), [&](std::shared_ptr<MSRMeasurement> engine) {
    published = engine;
    facade_->engine = engine;
    EXPECT_EQ(MSRMeasurement::sharedInstance(), engine);
    simulation_.runUntilIdle();
    EXPECT_FALSE(engine->didInitializeComponents());
  });
  ASSERT_TRUE(published);
  // Only after the callback returns does draining the queues finish start-up.
  simulation_.runUntilIdle();
  EXPECT_TRUE(published->didInitializeComponents());
  EXPECT_EQ(rawEventNames(), "_f _s _e\n");
}

TEST_F(StartUpTest, ADatabaseThatCannotBeOpenedDisablesTheEngine) {
  // A folder where the file should be: both attempts to open it fail.
  std::filesystem::create_directories(databasePath());
  auto engine = start();
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_FALSE(engine->didInitializeComponents());
  EXPECT_TRUE(logged(23011));
  EXPECT_TRUE(logged(23013));
  // Nothing was wiped or half-made in its place.
  EXPECT_TRUE(std::filesystem::is_directory(databasePath()));
}

TEST_F(StartUpTest, AnExpiredStoredCampaignLinkIsReportedAsNotSetAndRemoved) {
  auto campaigns = std::make_shared<RecordingCampaigns>();
  peers_.campaigns = campaigns;
  auto o = options();
  MSRUserDefaults& defaults = *o.standardUserDefaults;
  // Storing the link 30 days before the start makes it old enough that start-up treats it as
  // expired.
  simulation_.setWallTime(kStart - 30 * 86400);
  MSRStoreDeepLink(defaults, "myapp://promo?utm_source=news");
  simulation_.setWallTime(kStart);
  auto engine = start(o);

  ASSERT_EQ(campaigns->opened.size(), 1u);
  // The expired link is passed on with "(not set)" as its URL and as its utm_source and utm_medium
  // values, plus "_cc" set to 1; the stored link is removed afterwards.
  EXPECT_EQ(campaigns->opened[0].first, "(not set)");
  const MSRParameters& parameters = campaigns->opened[0].second;
  EXPECT_EQ(parameters.at("utm_source"), MSRValue("(not set)"));
  EXPECT_EQ(parameters.at("utm_medium"), MSRValue("(not set)"));
  EXPECT_EQ(parameters.at("_cc"), MSRValue(std::int64_t{1}));
  EXPECT_FALSE(MSRHasStoredDeepLink(defaults));
}

}  // namespace
}  // namespace enginetest

// Background sessions on the worker queue, the session reporter's clock rules, and the data reset.
#include "EngineFixture.h"
#include "platform/notifications/NotificationCenter.h"

namespace enginetest {
namespace {

using platform::Value;

class SessionsAndResetTest : public EngineFixture {};

struct AppState : MSRMeasurementAppState {
  bool active = false;
  bool isAppActive() override { return active; }
  MSRParameterInput screenParameters() override { return {}; }
};

TEST_F(SessionsAndResetTest, BackgroundEventsExtendStartAndEndSessions) {
  peers_.appState = std::make_shared<AppState>();
  auto engine = start();
  const double firstActivity = persisted_->lastSessionActivityClockTime();

  // Within the session: "extend_session" 1 moves the last activity; any other value is refused.
  simulation_.setWallTime(kStart + 600);
  log(engine, "sync", {{"extend_session", Value(1)}});
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), kStart + 600);
  simulation_.setWallTime(kStart + 700);
  log(engine, "sync", {{"extend_session", Value("yes")}});
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), kStart + 600);
  EXPECT_TRUE(logged(23179));
  EXPECT_EQ(firstActivity, kStart);

  // After the timeout a plain background event removes the session properties.
  simulation_.setWallTime(kStart + 600 + 1800.5);
  log(engine, "sync");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name IN ('_sid', '_sno', '_se')"), "0\n");

  // An expired session restarted from the background is marked so.
  log(engine, "sync", {{"extend_session", Value(1)}});
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = '_s'"), "2\n");
  const auto session = storedParameters(engine, "_s");
  EXPECT_EQ(session.at("_aib"), Value(1));
  EXPECT_EQ(session.at("_sno"), Value(2));
}

TEST_F(SessionsAndResetTest, SessionExpiryIsStrictAndTimeoutsAreNeverNegative) {
  auto reporter = MSRSessionReporter::make(persisted_, {});
  reporter->updatePropertiesForNewSessionStart();  // last activity = kStart
  simulation_.setWallTime(kStart + 1800);
  EXPECT_FALSE(reporter->isSessionExpired());
  simulation_.setWallTime(kStart + 1800.001);
  EXPECT_TRUE(reporter->isSessionExpired());
  simulation_.setWallTime(kStart - 2000);  // a last activity in the future counts by its distance
  EXPECT_TRUE(reporter->isSessionExpired());
  simulation_.setWallTime(kStart);
  reporter->setTimeoutSessionInterval(-5);
  EXPECT_EQ(reporter->timeoutSessionInterval(), 0.0);
  simulation_.setWallTime(kStart + 0.001);
  EXPECT_TRUE(reporter->isSessionExpired());
}

// Records the events the reporter hands to the analytics entry, as "name et fr" lines.
struct EngagementFacade : FakeFacade {
  std::vector<std::string> lines;
  void logInternalEvent(const std::string&, const std::string& name, const MSRParameters& parameters) override {
    std::string line = name;
    for (const char* key : {"_et", "_fr"}) {
      if (auto found = parameters.find(key); found != parameters.end()) line += std::string(" ") + key + "=" + found->second.description();
    }
    lines.push_back(line);
  }
};

TEST_F(SessionsAndResetTest, EngagementIsCappedPerEventAndFreerideTimeIsReportedOnBackground) {
  struct Case {
    const char* name;
    bool efficient;
    double secondStretch;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // 4900 s in one stretch: the engagement event is capped at one hour.
      {"plain", false, 4900, {"_s", "_e _et=100000", "_e _et=3600000", "_ab"}},
      // The screen change reports a redundant part that does not move the freeride start, so the background
      // event carries all the time since the application became active.
      {"efficient", true, 50, {"_s", "_e _et=100000 _fr=1", "_e _et=150000 _fr=1", "_ab _et=150000"}},
  };
  for (const Case& c : cases) {
    auto facade = std::make_shared<EngagementFacade>();
    MSRRemoteConfigSettings settings(monitor_.get());
    settings.replaceSettings({{"measurement.session.event_user_engagement_interval", "86400000"},
                              {"measurement.collection.efficient_engagement_reporting_enabled", c.efficient ? "1" : "0"}});
    MSRSessionReporterEnvironment environment;
    environment.facade = facade;
    environment.settings = [&settings]() -> MSRRemoteConfigSettings& { return settings; };
    environment.monitor = monitor_.get();
    auto reporter = MSRSessionReporter::make(persisted_, environment);
    reporter->setReportingEnabled(true);
    reporter->handleAppDidBecomeActive();
    simulation_.advance(100);
    const MSRParameterInput home{{"_si", Value(1)}, {"_sn", Value("home")}};
    reporter->handleScreenDidChangeFromScreen(&home, MSRParameterInput{{"_si", Value(2)}});
    simulation_.advance(c.secondStretch);
    reporter->handleAppWillResignActiveWithScreen(nullptr);
    EXPECT_EQ(facade->lines, c.expected) << c.name;
    persisted_->clearValues();
  }
}

// The engagement alarm belongs to the main queue: switching reporting from the worker queue takes effect
// there, the latest switch winning; each firing posts its notification before the engagement event.
TEST_F(SessionsAndResetTest, TheEngagementTimerFollowsTheLatestSwitchAndPostsItsNotification) {
  auto facade = std::make_shared<EngagementFacade>();
  MSRRemoteConfigSettings settings(monitor_.get());
  settings.replaceSettings({{"measurement.session.event_user_engagement_interval", "600000"}});
  MSRSessionReporterEnvironment environment;
  environment.facade = facade;
  environment.settings = [&settings]() -> MSRRemoteConfigSettings& { return settings; };
  environment.monitor = monitor_.get();
  auto reporter = MSRSessionReporter::make(persisted_, environment);
  int fired = 0;
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(std::string(kMSRSessionReporterEngagementTimerDidFire), nullptr,
                                        [&](const platform::notifications::Notification&) {
                                          ++fired;
                                          facade->lines.push_back("notification");
                                        });
  const auto worker = platform::dispatch::Queue::serial("engine.test.worker");
  worker.async([reporter] {
    reporter->setReportingEnabled(true);
    reporter->setReportingEnabled(false);
  });
  simulation_.advance(1200);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(facade->lines.empty());

  worker.async([reporter] { reporter->setReportingEnabled(true); });
  simulation_.advance(601);
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(facade->lines.size(), 2u);
  EXPECT_EQ(facade->lines[0], "notification");
  EXPECT_EQ(facade->lines[1].rfind("_e _et=", 0), 0u) << facade->lines[1];
  center.removeObserver(token);
}

TEST_F(SessionsAndResetTest, ResetWipesTheFileAndReportsAFreshFirstOpen) {
  auto engine = start();
  log(engine, "level_up");
  persisted_->setDefaultEventParameters(Value::Dict{{"campaign", Value("spring")}});

  // Without an ID while analytics storage is granted nothing changes.
  EXPECT_FALSE(engine->resetAnalyticsDataWithAppInstanceID(std::nullopt));
  EXPECT_EQ(rawEventNames(), "_f _s _e level_up\n");
  EXPECT_TRUE(logged(23167));

  simulation_.setWallTime(kStart + 60);
  facade_->load = kStart + 60;
  EXPECT_TRUE(engine->resetAnalyticsDataWithAppInstanceID("NEWAPPINSTANCEID"));
  simulation_.runUntilIdle();
  EXPECT_EQ(rawEventNames(), "_f _s _e\n");
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_fot'"), "1699966800000\n");
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_sno'"), "1\n");
  EXPECT_FALSE(persisted_->defaultEventParameters().has_value());
  EXPECT_EQ(persisted_->appInstanceID(), "NEWAPPINSTANCEID");
  EXPECT_FALSE(storedParameters(engine, "_f").contains("campaign"));
}

TEST_F(SessionsAndResetTest, InternalPropertiesAreLimitedPerOrigin) {
  auto engine = start();
  bool stored = true;
  onWorker(engine, [&] {
    for (int i = 1; i <= 25; ++i) {
      auto property = MSRUserAttribute::make("fiam", "_p" + std::to_string(i), MSRValue(std::int64_t{i}), kStart);
      stored = stored && engine->setUserPropertyInDatabaseOnWorkerQueue(*property);
    }
  });
  EXPECT_TRUE(stored);
  bool extra = true, otherOrigin = false, update = false;
  onWorker(engine, [&] {
    extra = engine->setUserPropertyInDatabaseOnWorkerQueue(*MSRUserAttribute::make("fiam", "_p26", MSRValue(std::int64_t{26}), kStart));
    update = engine->setUserPropertyInDatabaseOnWorkerQueue(*MSRUserAttribute::make("fiam", "_p1", MSRValue(std::int64_t{100}), kStart));
    otherOrigin = engine->setUserPropertyInDatabaseOnWorkerQueue(*MSRUserAttribute::make("app", "_q1", MSRValue(std::int64_t{1}), kStart));
  });
  EXPECT_FALSE(extra);
  EXPECT_TRUE(update);
  EXPECT_TRUE(otherOrigin);
  EXPECT_TRUE(logged(23084));
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE origin = 'fiam'"), "25\n");
  EXPECT_EQ(storedParameters(engine, "_err").at("_err"), Value(9));
}

}  // namespace
}  // namespace enginetest

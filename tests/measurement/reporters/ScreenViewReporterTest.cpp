// Screen views turned into "_vs" events, with the dispatch simulation running the reporter's queue.
#include <gtest/gtest.h>

#include "measurement/reporters/MSRAdExposureReporter.h"
#include "measurement/reporters/MSRScreenViewReporter.h"
#include "measurement/reporters/RecordingLinks.h"
#include "measurement/core/RecordingMonitor.h"
#include "platform/dispatch/Simulation.h"

namespace {

using platform::Value;

class ScreenViewReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two reporters reach each other through lambdas capturing this. ads_ is made first and
    // only looks up reporter_ when a lambda is called, by which time the next line has set it.
    ads_ = MSRAdExposureReporter::make({links_, monitor_.monitor.get(), &center_,
                                        [this] { return reporter_->isAppActive(); },
                                        [this] { return reporter_->screenParameters(); }});
    reporter_ = MSRScreenViewReporter::make({links_, monitor_.monitor.get(), &center_, [this] { return ads_; }});
  }
  // Posting only queues work. Running the simulation lets the reporter see the app as active
  // before any screen is tracked.
  void activate() {
    center_.post(kMSRApplicationDidBecomeActiveNotification);
    simulation_.runUntilIdle();
  }
  // Runs the simulation until idle, so the "_vs" event is logged before the caller inspects it.
  void track(MSRParameterInput parameters, double timestamp = 100) {
    reporter_->trackScreenWithParameters(parameters, timestamp);
    simulation_.runUntilIdle();
  }

  platform::dispatch::Simulation simulation_;
  platform::notifications::NotificationCenter center_;
  RecordingMonitor monitor_;
  std::shared_ptr<RecordingLinks> links_ = std::make_shared<RecordingLinks>();
  std::shared_ptr<MSRAdExposureReporter> ads_;
  std::shared_ptr<MSRScreenViewReporter> reporter_;
};

TEST_F(ScreenViewReporterTest, SecondScreenViewCarriesTheFirstAsPrevious) {
  EXPECT_TRUE(reporter_->screenParameters().empty());
  activate();
  // "plan" is an ordinary parameter and is carried into the event unchanged.
  track({{"screen_name", Value("Home")}, {"screen_class", Value("HomeVC")}, {"plan", Value("gold")}}, 100);
  track({{"screen_name", Value("Cart")}, {"screen_class", Value("CartVC")}}, 101);

  ASSERT_EQ(links_->events.size(), 2u);
  const auto& first = links_->events[0].parameters;
  const auto& second = links_->events[1].parameters;
  for (const auto& event : links_->events) {
    EXPECT_EQ(event.origin, "app");
    EXPECT_EQ(event.name, "_vs");
    // The input keys are not passed through; they reappear as "_sn" and "_sc".
    EXPECT_FALSE(event.parameters.contains("screen_name"));
    EXPECT_FALSE(event.parameters.contains("screen_class"));
    EXPECT_EQ(intParam(event.parameters, "_mst"), 1);
    // No "_et", because RecordingLinks has efficient engagement reporting off by default.
    EXPECT_FALSE(event.parameters.contains("_et"));
  }
  EXPECT_EQ(links_->events[0].timestamp, 100);
  EXPECT_EQ(links_->events[1].timestamp, 101);
  EXPECT_EQ(stringParam(first, "plan"), "gold");
  EXPECT_EQ(stringParam(first, "_sn"), "Home");
  EXPECT_EQ(stringParam(first, "_sc"), "HomeVC");
  // The first screen has no previous one, so it carries no "_pi", "_pn" or "_pc".
  EXPECT_FALSE(first.contains("_pi"));
  ASSERT_TRUE(intParam(first, "_si") && intParam(second, "_si"));
  // The IDs are compared as unsigned, so a step of 1 still holds if the second ID wraps past the
  // int64 maximum.
  EXPECT_EQ(static_cast<std::uint64_t>(*intParam(second, "_si")) - static_cast<std::uint64_t>(*intParam(first, "_si")), 1u);
  EXPECT_EQ(intParam(second, "_pi"), intParam(first, "_si"));
  EXPECT_EQ(stringParam(second, "_pn"), "Home");
  EXPECT_EQ(stringParam(second, "_pc"), "HomeVC");

  auto current = reporter_->screenParameters();
  EXPECT_EQ(intParam(current, "_si"), intParam(second, "_si"));
  EXPECT_EQ(stringParam(current, "_sn"), "Cart");
  // Only one screen-change call: the first view has nothing to change from, and the second reports
  // first-to-second by instance ID.
  EXPECT_EQ(links_->sessionCalls, (std::vector<std::string>{
                                      "active", "screen " + std::to_string(*intParam(first, "_si")) + "->" +
                                                    std::to_string(*intParam(second, "_si"))}));
}

TEST_F(ScreenViewReporterTest, RequestsAreValidated) {
  struct Case {
    const char* what;
    MSRParameterInput parameters;
    std::int64_t code;
    bool logged;
  };
  // Rejected with 31027 and nothing logged: a 101-character name, an empty name, or a number as
  // name. A 101-character class is rejected with 31028. A request with neither name nor class, and
  // a 100-character name, are still logged with an "_si" and report 31014.
  const Case cases[] = {
      {"neither name nor class", {}, 31014, true},
      {"101-character name", {{"screen_name", Value(std::string(101, 'n'))}}, 31027, false},
      {"empty name", {{"screen_name", Value("")}}, 31027, false},
      {"number as name", {{"screen_name", Value(5)}}, 31027, false},
      {"101-character class", {{"screen_class", Value(std::string(101, 'c'))}}, 31028, false},
      {"100-character name", {{"screen_name", Value(std::string(100, 'n'))}}, 31014, true},
  };
  activate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    links_->events.clear();
    track(c.parameters);
    EXPECT_TRUE(contains(monitor_.take(), c.code));
    ASSERT_EQ(links_->events.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(links_->events[0].parameters.contains("_si"));
      EXPECT_EQ(intParam(links_->events[0].parameters, "_mst"), 1);
    }
  }
}

TEST_F(ScreenViewReporterTest, EngagementTimeOnlyWithEfficientReportingAndSomeEngagement) {
  struct Case {
    bool engineReady;
    bool efficient;
    std::int64_t engagement;
    std::optional<std::int64_t> et;
  };
  // Traced: "_et" is 1500 only when the engine is ready, efficient reporting is on and 1500 ms
  // were engaged. Zero engagement, efficient reporting off, or an engine that is not ready each
  // leave it out.
  const Case cases[] = {{true, true, 1500, 1500}, {true, true, 0, std::nullopt},
                        {true, false, 1500, std::nullopt}, {false, true, 1500, std::nullopt}};
  activate();
  // Tracks a first screen, so every case below is a change from one screen to another.
  track({{"screen_name", Value("First")}});
  for (const auto& c : cases) {
    links_->events.clear();
    links_->engineReady = c.engineReady;
    links_->efficientEngagement = c.efficient;
    // RecordingLinks zeroes this value whenever it is cut, so each case sets it again.
    links_->engagementMillis = c.engagement;
    track({{"screen_name", Value("Next")}});
    ASSERT_EQ(links_->events.size(), 1u);
    EXPECT_EQ(intParam(links_->events[0].parameters, "_et"), c.et);
  }
}

TEST_F(ScreenViewReporterTest, AdExposureFollowsScreenChangesAndNameSettingIsRefused) {
  activate();
  track({{"screen_name", Value("Home")}, {"screen_class", Value("HomeVC")}});
  ads_->beginAdUnitExposure("banner");
  simulation_.runUntilIdle();
  // Two seconds of exposure pass on the virtual clock before the screen changes.
  simulation_.advance(2);
  track({{"screen_name", Value("Cart")}});
  // The change reports the exposure on the screen it happened on.
  ASSERT_EQ(links_->events.size(), 4u);
  // Index 0 is the Home "_vs", followed by "_xu" tagged with Home, then "_xa", with the Cart "_vs"
  // last.
  EXPECT_EQ(links_->events[1].name, "_xu");
  EXPECT_EQ(stringParam(links_->events[1].parameters, "_sn"), "Home");
  EXPECT_EQ(links_->events[2].name, "_xa");
  EXPECT_EQ(links_->events[3].name, "_vs");

  // Setting a name directly is refused with 31000 and leaves the tracked screen as Cart.
  reporter_->setScreenName("Manual", "ManualVC");
  EXPECT_TRUE(contains(monitor_.take(), 31000));
  EXPECT_EQ(stringParam(reporter_->screenParameters(), "_sn"), "Cart");
}

}  // namespace

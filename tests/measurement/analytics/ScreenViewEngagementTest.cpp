// A screen view in the assembled engine: the change of screen reaches the session reporter, whose
// engagement and engagement alarm belong to the main queue, on the main queue, although the screen-view
// reporter does its work on a queue of its own; and the new screen's "_vs" comes after the engagement
// reported for the previous screen, with or without efficient engagement reporting.
#include <ostream>
#include <set>
#include <string_view>

#include "AnalyticsFixture.h"
#include "measurement/reporters/MSRScreenViewReporter.h"
#include "platform/notifications/NotificationCenter.h"

namespace analyticstest {
namespace {

using platform::Value;

// The application's state as the engine asks for it, noting on which queue each question is asked.
class QueueNotingAppState final : public MSRMeasurementAppState {
 public:
  explicit QueueNotingAppState(std::shared_ptr<MSRMeasurementAppState> real) : real_(std::move(real)) {}
  bool isAppActive() override {
    const auto& main = platform::dispatch::Queue::main();
    queues.insert(main.isCurrent() ? "main" : platform::dispatch::Queue::currentLabel().value_or("none"));
    return real_->isAppActive();
  }
  MSRParameterInput screenParameters() override { return real_->screenParameters(); }

  std::set<std::string> queues;

 private:
  std::shared_ptr<MSRMeasurementAppState> real_;
};

// The engine's experiments client, except that it decides the efficient engagement reporting flag: an
// experiment is what switches that setting in the assembled engine.
class EfficientEngagementExperiment final : public MSRRemoteConfigExperimentClient {
 public:
  EfficientEngagementExperiment(std::shared_ptr<MSRRemoteConfigExperimentClient> real, bool efficient)
      : real_(std::move(real)), efficient_(efficient) {}
  void registerWithDelegate(std::weak_ptr<MSRRemoteConfig> delegate) override {
    real_->registerWithDelegate(std::move(delegate));
  }
  std::optional<bool> flagValue(std::string_view flagName) override {
    if (flagName == "efficient_engagement_reporting_enabled") return efficient_;
    return real_->flagValue(flagName);
  }
  platform::Status activateLatestSnapshot() override { return real_->activateLatestSnapshot(); }
  std::vector<std::int64_t> experimentIDs() override { return real_->experimentIDs(); }
  void reset() override { real_->reset(); }

 private:
  std::shared_ptr<MSRRemoteConfigExperimentClient> real_;
  bool efficient_;
};

struct EngagementRow {
  const char* name;
  bool efficient;
  std::optional<std::int64_t> freeride;  // the change's "_e" "_fr"
  bool screenViewEngagement;             // the new screen's "_vs" carries the time on the previous one
};
void PrintTo(const EngagementRow& row, std::ostream* os) { *os << row.name; }

const EngagementRow kEngagementRows[] = {
    // The change reports the engagement since the last report; the new screen's view carries none.
    {"Plain", false, std::nullopt, false},
    // The change's engagement is redundant and leaves the freeride start alone, so the new screen's view
    // carries the same time, cut from the freeride start only after the change was handled.
    {"Efficient", true, 1, true},
};

class ScreenViewEngagementTest : public AnalyticsFixture, public ::testing::WithParamInterface<EngagementRow> {
 protected:
  // The assembled engine, its application state noted, efficient engagement reporting as the row has it.
  void startNoting() {
    MSRAnalytics::setEngineOptionsFactory([this](const std::string& appID, bool enabled, bool deactivated,
                                                 std::optional<platform::Value::Array> safelist) {
      MSRUploadPeerHooks hooks;
      hooks.isNetworkConnected = [] { return false; };
      auto options = MSRMakeAssembledEngineOptions(appID, enabled, deactivated, safelist, hooks);
      appState_ = std::make_shared<QueueNotingAppState>(options.peers.appState);
      options.peers.appState = appState_;
      options.experimentClient =
          std::make_shared<EfficientEngagementExperiment>(options.experimentClient, GetParam().efficient);
      return options;
    });
    MSRAnalytics::startWithAppID(kAppID, "dz", startOptions());
    simulation_.runUntilIdle();
  }
  static void post(const char* name) { platform::notifications::NotificationCenter::defaultCenter().post(name); }
  void screenView(const char* name) {
    MSRAnalytics::logEventWithName("screen_view", MSRParameterInputFromDict({{"screen_name", Value(name)}}));
    simulation_.runUntilIdle();
  }
  // The place in the raw events of the newest event of that name (0: none).
  std::int64_t newestRow(const std::string& name) {
    const std::string row = sql("SELECT ifnull(max(rowid), 0) FROM raw_events WHERE name = '" + name + "'");
    return row.empty() ? 0 : std::stoll(row);
  }

  std::shared_ptr<QueueNotingAppState> appState_;
};

TEST_P(ScreenViewEngagementTest, AChangeOfScreenEngagesTheSessionOnTheMainQueue) {
  const EngagementRow& row = GetParam();
  post(kMSRMeasurementAppDidFinishLaunchingNotification);
  startNoting();
  ASSERT_TRUE(appState_);
  ASSERT_EQ(MSRMeasurement::remoteConfig()->settings().efficientEngagementReportingEnabled(), row.efficient);
  post(kMSRMeasurementAppDidBecomeActiveNotification);
  simulation_.runUntilIdle();

  screenView("Home");
  simulation_.advance(5);  // five seconds on the first screen
  appState_->queues.clear();
  // The main thread is busy while the screen-view reporter's queue takes the change, as it may be in the
  // application: the session reporter hears of the change only afterwards.
  const auto main = platform::dispatch::Queue::main();
  main.suspend();
  screenView("Cart");
  main.resume();
  simulation_.runUntilIdle();

  // The engagement on the first screen is reported when the screen changes.
  const auto engagement = storedParameters("_e");
  ASSERT_TRUE(engagement.count("_sn")) << rawEventNames();
  EXPECT_EQ(engagement.at("_sn"), Value("Home"));
  ASSERT_TRUE(engagement.count("_et"));
  EXPECT_GE(engagement.at("_et").integerValue(), 5000);
  EXPECT_EQ(engagement.count("_fr") ? std::optional(engagement.at("_fr").integerValue()) : std::nullopt,
            row.freeride);
  // The new screen's view comes after that engagement.
  const auto view = storedParameters("_vs");
  ASSERT_TRUE(view.count("_sn"));
  EXPECT_EQ(view.at("_sn"), Value("Cart"));
  EXPECT_LT(newestRow("_e"), newestRow("_vs")) << rawEventNames();
  ASSERT_EQ(view.count("_et"), row.screenViewEngagement ? 1u : 0u);
  if (row.screenViewEngagement) {
    EXPECT_GE(view.at("_et").integerValue(), 5000);
  }
  // The session reporter asked for the application's state from the main queue, never from the
  // screen-view reporter's.
  EXPECT_TRUE(appState_->queues.count("main")) << ::testing::PrintToString(appState_->queues);
  EXPECT_FALSE(appState_->queues.count(kMSRScreenViewReporterQueueLabel))
      << ::testing::PrintToString(appState_->queues);
}

INSTANTIATE_TEST_SUITE_P(Engagement, ScreenViewEngagementTest, ::testing::ValuesIn(kEngagementRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace analyticstest

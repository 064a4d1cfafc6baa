// A screen view in the assembled engine: the change of screen reaches the session reporter, whose
// engagement and engagement alarm belong to the main queue, on the main queue, although the screen-view
// reporter does its work on a queue of its own.
#include <set>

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

class ScreenViewEngagementTest : public AnalyticsFixture {
 protected:
  // The assembled engine, its application state noted.
  void startNoting() {
    MSRAnalytics::setEngineOptionsFactory([this](const std::string& appID, bool enabled, bool deactivated,
                                                 std::optional<platform::Value::Array> safelist) {
      MSRUploadPeerHooks hooks;
      hooks.isNetworkConnected = [] { return false; };
      auto options = MSRMakeAssembledEngineOptions(appID, enabled, deactivated, safelist, hooks);
      appState_ = std::make_shared<QueueNotingAppState>(options.peers.appState);
      options.peers.appState = appState_;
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

  std::shared_ptr<QueueNotingAppState> appState_;
};

TEST_F(ScreenViewEngagementTest, AChangeOfScreenEngagesTheSessionOnTheMainQueue) {
  post(kMSRMeasurementAppDidFinishLaunchingNotification);
  startNoting();
  ASSERT_TRUE(appState_);
  post(kMSRMeasurementAppDidBecomeActiveNotification);
  simulation_.runUntilIdle();

  screenView("Home");
  simulation_.advance(5);  // five seconds on the first screen
  appState_->queues.clear();
  screenView("Cart");

  // The engagement on the first screen is reported when the screen changes.
  const auto engagement = storedParameters("_e");
  ASSERT_TRUE(engagement.count("_sn")) << rawEventNames();
  EXPECT_EQ(engagement.at("_sn"), Value("Home"));
  ASSERT_TRUE(engagement.count("_et"));
  EXPECT_GE(engagement.at("_et").integerValue(), 5000);
  // The session reporter asked for the application's state from the main queue, never from the
  // screen-view reporter's.
  EXPECT_TRUE(appState_->queues.count("main")) << ::testing::PrintToString(appState_->queues);
  EXPECT_FALSE(appState_->queues.count(kMSRScreenViewReporterQueueLabel))
      << ::testing::PrintToString(appState_->queues);
}

}  // namespace
}  // namespace analyticstest

// The application's launch as the assembled engine meets it: every component registered, the shell's
// did-finish-launching notification, the default app configured, the real engine uploading to an HTTPS
// stand-in of the measurement service, whose batches are read by their schema with protoc. No event is
// logged through the public entry: what is uploaded comes from the launch alone.

#include "TlsServiceFixture.h"
#include "components/RegisterAllComponents.h"
#include "measurement/core/MSRConfigStore.h"
#include "measurement/reporters/MSRDeepLinkHandler.h"
#include "platform/notifications/NotificationCenter.h"

namespace analyticstest {
namespace {

using platform::Value;
using testsupport::HttpResponse;

constexpr const char* kLaunchLink = "mirelonx://open?utm_source=newsletter&utm_medium=email&utm_campaign=spring";

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class LaunchEndToEndTest : public TlsServiceFixture {
 protected:
  LaunchEndToEndTest() {
    registerAllComponents();
    // No configuration is published; every batch is taken.
    server_.setHandler([](const testsupport::HttpRequest& request) {
      return request.path == "/a" ? HttpResponse::text(204, "") : HttpResponse::text(404, "");
    });
  }

  static void post(const char* name, Value::Dict userInfo = {}) {
    platform::notifications::NotificationCenter::defaultCenter().post(name, nullptr, std::move(userInfo));
  }
  // The shell's launch, opened by the link.
  static void launchByLink() {
    post(kMSRMeasurementAppDidFinishLaunchingNotification, {{kMSRLaunchURLKey, Value(kLaunchLink)}});
  }
};

// The shell's order: the launch is posted before the default app is configured, and the window may take
// the focus before the engine has started. The screen-view reporter, made at the launch, sees that first
// activation, so leaving the front reports the engagement and the backgrounding; and the launch link is
// reported as a campaign by the start-up.
TEST_F(LaunchEndToEndTest, ALaunchBeforeTheStartHasItsActivationAndItsLinkReported) {
  launchByLink();
  post(kMSRMeasurementAppDidBecomeActiveNotification);
  configureApp();
  simulation_.advance(30);  // the user stays a while
  post(kMSRMeasurementAppWillResignActiveNotification);

  const std::string batches = batchesWithEvents({"_cmp", "_ab"});
  const auto campaign = lastEventNamed(batches, "_cmp");
  ASSERT_TRUE(campaign) << batches;
  for (const char* lines : {"params {\n  name: \"source\"\n  string_value: \"newsletter\"",
                            "params {\n  name: \"medium\"\n  string_value: \"email\"",
                            "params {\n  name: \"campaign\"\n  string_value: \"spring\""}) {
    EXPECT_TRUE(hasLines(campaign->text, lines)) << lines << "\n" << campaign->text;
  }
  EXPECT_TRUE(lastEventNamed(batches, "_ab")) << batches;
  // The link is reported once, and is no longer kept.
  EXPECT_EQ(occurrences(batches, "\"_cmp\""), 1) << batches;
  EXPECT_FALSE(MSRUserDefaults::standardUserDefaults()->objectForKey(kMSRDeepLinkKey));
}

// The first half of the next test, run as a child process in the same folders: the engine has started
// when the launch is posted, so the link is kept for the next start-up.
TEST_F(LaunchEndToEndTest, DISABLED_ChildLaunchedAfterItsStart) {
  configureApp();
  ASSERT_TRUE(MSRMeasurement::hasSharedInstance() && MSRMeasurement::sharedInstance()->didInitializeComponents());
  launchByLink();
  simulation_.runUntilIdle();
  MSRUserDefaults::standardUserDefaults()->synchronize();
}

// The other order: the engine has started before the launch is posted (its start-up has looked for a
// link already). The link is kept, and the next start-up reports it.
TEST_F(LaunchEndToEndTest, ALaunchAfterTheStartHasItsLinkReportedByTheNextStart) {
  testsupport::ProcessOptions options;
  options.env = {{"ANALYTICS_TEST_KEEP_XDG", "1"}};
  const auto first = testsupport::runProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=LaunchEndToEndTest.DISABLED_ChildLaunchedAfterItsStart"},
                                             options);
  ASSERT_TRUE(first.exitedWith(0)) << first.describe();
  EXPECT_EQ(MSRUserDefaults::standardUserDefaults()->stringForKey(kMSRDeepLinkKey), std::string(kLaunchLink));
  EXPECT_TRUE(MSRUserDefaults::standardUserDefaults()->objectForKey(kMSRDeepLinkTimestampKey));

  configureApp();
  const std::string batches = batchesWithEvents({"_cmp"});
  const auto campaign = lastEventNamed(batches, "_cmp");
  ASSERT_TRUE(campaign) << batches;
  EXPECT_TRUE(hasLines(campaign->text, "params {\n  name: \"source\"\n  string_value: \"newsletter\""))
      << campaign->text;
  EXPECT_FALSE(MSRUserDefaults::standardUserDefaults()->objectForKey(kMSRDeepLinkKey));
}

}  // namespace
}  // namespace analyticstest

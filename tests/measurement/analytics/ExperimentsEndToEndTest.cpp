// The engine's own experiments in the running engine: its remote configuration registers the SDK
// "rov_eravaruzodo", whose entry the experiments request to "/sdk-exp" carries (read by its schema with
// protoc); the service's snapshot, gzip-compressed and encoded by protoc, waits until the upload path
// activates it, and then decides a setting that an experiment flag controls.
#include <regex>

#include "TlsServiceFixture.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/RIZOderozuri.h"
#include "measurement/experiments/MSRESDKProperty.h"
#include "support/ExperimentsAnswer.h"
#include "support/Wait.h"

namespace analyticstest {
namespace {

using platform::Value;
using testsupport::HttpResponse;

class ExperimentsEndToEndTest : public TlsServiceFixture {};

TEST_F(ExperimentsEndToEndTest, TheEnginesSDKIsFetchedAndItsActivatedSnapshotDecidesAFlaggedSetting) {
  const std::string answer =
      testsupport::encodedExperimentsAnswer(7, {{"efficient_engagement_reporting_enabled", true}});
  // One snapshot; later fetches hear there is nothing new.
  server_.enqueue("/sdk-exp", HttpResponse::text(200, answer, "application/x-protobuf"));
  server_.setHandler([](const testsupport::HttpRequest& request) {
    return request.path == "/a" || request.path == "/sdk-exp" ? HttpResponse::text(204, "")
                                                                : HttpResponse::text(404, "");
  });
  configureApp();
  ASSERT_TRUE(MSRMeasurement::hasSharedInstance());
  auto settings = [] { return MSRMeasurement::remoteConfig()->settings().efficientEngagementReportingEnabled(); };
  EXPECT_FALSE(settings());

  // The first fetch goes out ten seconds after the start, although the experiments worker scheduled it before
  // the engine's SDK registered: virtual time stands still from then on.
  simulation_.advance(10);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    simulation_.runUntilIdle();
    return !requestsTo("/sdk-exp").empty();
  }, 60)) << server_.requestCount();
  const auto request = requestsTo("/sdk-exp").front();
  EXPECT_EQ(request.method, "POST");
  const auto decoded = testsupport::decodedProtobufBody(request, testsupport::schema::kExperimentRequest);
  ASSERT_TRUE(decoded);
  // The SDK's entry: its name, "<diversion key>-<name>" and the library version.
  EXPECT_TRUE(std::regex_search(*decoded, std::regex("(^|\n)client_properties \\{\n"
                                                     "  sdk_name: \"rov_eravaruzodo\"\n"
                                                     "  client_id: \"[0-9A-F]{5}-rov_eravaruzodo\"\n"
                                                     "  sdk_version: 90600\n")))
      << *decoded;

  // The snapshot waits for the upload path, which activates it once it has nothing left to send.
  EXPECT_FALSE(settings());
  RIZOderozuri::logEventWithName("level_up", Value::Dict{{"level", Value(1)}});
  EXPECT_TRUE(waitUntil(settings));
  EXPECT_EQ(MSRMeasurement::remoteConfig()->experimentIDs(), std::vector<std::int64_t>{7});

  // Resetting the analytics data resets the experiments manager too: the flag falls back to its default,
  // and with its fetch times gone the next fetch goes out at once instead of four hours later.
  ASSERT_TRUE(
      MSRMeasurement::sharedInstance()->resetAnalyticsDataWithAppInstanceID("0123456789ABCDEF0123456789ABCDEF"));
  int minutes = 0;
  EXPECT_TRUE(waitUntil([&] {
    ++minutes;
    return !settings() && MSRMeasurement::remoteConfig()->experimentIDs().empty() &&
           requestsTo("/sdk-exp").size() == 2;
  }));
  EXPECT_LT(minutes, 60);

  // The experiments client's own lines reach the measurement monitor and its sampled diagnostics.
  simulation_.runUntilIdle();
  MSRMeasurementMonitor().clearMonitoringData();
  EXPECT_FALSE(MSRESDKProperty::initWithName(""));
  EXPECT_EQ(MSRMeasurementMonitor().monitoringDataForDispatchWithSamplePeriod(-1, 0),
            "1:1E_90600:Cannot init SDK property with invalid name");
}

}  // namespace
}  // namespace analyticstest

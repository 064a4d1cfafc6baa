// One event from the application's public entry to the network: the app configuration starts the engine by
// name, the event is logged through the public entry, stored in the measurement database (read back with
// the sqlite3 shell) and uploaded to a real HTTP server on 127.0.0.1, whose log holds the gunzipped batch
// (read by its schema with protoc). Time is the simulation's; real time only bounds the wait for the network.
#include <chrono>
#include <thread>

#include "AnalyticsFixture.h"
#include "app-configuration/DZOApp.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/core/RIZOderozuri.h"
#include "measurement/reporters/MSRReporterEngineLinks.h"
#include "platform/notifications/NotificationCenter.h"
#include "support/LoopbackHttpServer.h"

namespace analyticstest {
namespace {

using platform::Value;
using testsupport::HttpResponse;

class EndToEndTest : public AnalyticsFixture {
 protected:
  bool batchReceived() const {
    for (const auto& request : server_.requests()) {
      if (request.path == "/a") return true;
    }
    return false;
  }

  // The assembled engine against a service that takes batches and publishes no configuration, with
  // the application's "level_up" stored.
  void startWithALoggedEvent(Value::Dict parameters) {
    server_.setHandler([](const testsupport::HttpRequest& request) {
      return request.path == "/a" ? HttpResponse::text(204, "") : HttpResponse::text(404, "");
    });
    useAssembledEngineAt(server_.origin());
    DZOApp::configureWithOptions(appOptions());
    RIZOderozuri::logEventWithName("level_up", std::move(parameters));
    simulation_.runUntilIdle();
  }

  testsupport::LoopbackHttpServer server_;
};

TEST_F(EndToEndTest, AnEventLoggedByTheApplicationIsStoredAndUploaded) {
  // No measurement configuration is published: the engine keeps its defaults.
  startWithALoggedEvent(Value::Dict{{"level", Value(7)}, {"character", Value("wizard")}});

  ASSERT_TRUE(MSRMeasurement::hasSharedInstance());
  EXPECT_NE(rawEventNames().find("level_up"), std::string::npos) << rawEventNames();
  const auto parameters = storedParameters("level_up");
  ASSERT_TRUE(parameters.count("level"));
  EXPECT_EQ(parameters.at("level").integerValue(), 7);
  EXPECT_EQ(parameters.count("character") ? parameters.at("character") : Value(), Value("wizard"));
  // The day's counts include the application's event beside the automatic ones.
  const std::string counts = sql("SELECT daily_events_count, daily_public_events_count FROM app_metadata");
  const auto bar = counts.find('|');
  ASSERT_NE(bar, std::string::npos) << counts;
  EXPECT_GE(std::stoi(counts.substr(0, bar)), 2) << counts;
  EXPECT_GE(std::stoi(counts.substr(bar + 1)), 1) << counts;

  ASSERT_TRUE(waitUntil([&] { return batchReceived(); }));
  std::optional<testsupport::HttpRequest> batch;
  for (const auto& request : server_.requests()) {
    if (request.path == "/a") batch = request;
  }
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->method, "POST");
  const auto decoded = testsupport::decodedProtobufBody(*batch, testsupport::schema::kMeasurementBatch);
  ASSERT_TRUE(decoded);
  const auto levelUp = lastEventNamed(*decoded, "level_up");
  ASSERT_TRUE(levelUp) << *decoded;
  EXPECT_TRUE(hasLines(levelUp->text, "params {\n  name: \"character\"\n  string_value: \"wizard\"\n}")) << *decoded;

  // Delivered rows leave the queue once the server took them.
  for (int i = 0; i < 100 && sql("SELECT count(*) FROM queue") != "0\n"; ++i) {
    simulation_.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM queue"), "0\n");
}

// Leaving the front sends what is stored at once, without waiting for the upload alarm: no virtual time
// passes here.
TEST_F(EndToEndTest, TheApplicationLeavingTheFrontUploadsAtOnce) {
  startWithALoggedEvent(Value::Dict{{"level", Value(7)}});
  ASSERT_NE(rawEventNames().find("level_up"), std::string::npos) << rawEventNames();
  ASSERT_FALSE(batchReceived());

  platform::notifications::NotificationCenter::defaultCenter().post(
      std::string(kMSRMeasurementAppWillResignActiveNotification));
  bool received = false;
  for (int i = 0; i < 3000 && !received; ++i) {
    simulation_.runUntilIdle();
    received = batchReceived();
    if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(received);
}

// The deferred deep link's request, the engine's one request outside the upload, is pending in the upload
// while it is in flight (so no batch is started beside it), and the upload goes on once it has ended.
TEST_F(EndToEndTest, TheDeferredDeepLinkRequestInFlightIsPendingInTheUpload) {
  startWithALoggedEvent(Value::Dict{{"level", Value(7)}});
  const auto engine = MSRMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  // What the deep-link handler tells the engine around its request, on the worker queue.
  auto requestInFlight = [&](bool inFlight) {
    engine->scheduler().scheduleOnWorkerQueueBlockID(
        "test", [inFlight] { MSRReporterLinks()->setNetworkRequestPending(inFlight); });
    simulation_.runUntilIdle();
  };
  requestInFlight(true);
  EXPECT_TRUE(engine->isNetworkRequestPending());
  requestInFlight(false);
  EXPECT_FALSE(engine->isNetworkRequestPending());

  platform::notifications::NotificationCenter::defaultCenter().post(
      std::string(kMSRMeasurementAppWillResignActiveNotification));
  EXPECT_TRUE(waitUntil([&] { return batchReceived(); }));
}

}  // namespace
}  // namespace analyticstest

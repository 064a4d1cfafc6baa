// The engine's services as the application reaches them: every component registered, the default app
// configured, the real engine uploading to an HTTPS stand-in of the measurement service, whose batches are
// decoded with protoc. An audience on a public event name evaluates on the engine's internal name; the
// public entry's operations reach the engine; an ecommerce event whose item list is empty is uploaded, and
// event times on the wire are whole milliseconds, truncated; an on-device conversion query and the upload
// wait for each other.
#include <atomic>
#include <mutex>

#include "TlsServiceFixture.h"
#include "app-configuration/DZOApp.h"
#include "components/RegisterAllComponents.h"
#include "measurement/analytics/MSRAdSignalsPeer.h"
#include "measurement/core/EncodedConfig.h"
#include "measurement/purchases/MSRAdSignals.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/Runtime.h"

namespace analyticstest {
namespace {

using platform::Value;
using testsupport::HttpResponse;

// A measurement configuration of this app, encoded by protoc.
std::string configurationBytes(const std::string& body) {
  return measurementtest::encodeConfigText(std::string("version: 5\napp_id: \"") + kAppID + "\"\n" + body);
}

// The set-membership client an application would link, scripted: it queries "/psm" on the stand-in
// service and takes the answer's body as the matched value. This program links none, so only this test
// registers one.
std::string& setMembershipOrigin() {
  static auto* origin = new std::string();
  return *origin;
}
class ScriptedSetMembershipClient : public MSRPrivateSetMembershipClient {
 public:
  void initWithEmailAddress(const std::string&, const std::string&) override {}
  std::optional<std::string> PSMRequestURLWithRetryCount(std::int32_t retryCount) override {
    return setMembershipOrigin() + "/psm?retry=" + std::to_string(retryCount);
  }
  std::optional<std::string> parsedPSMValueFromResponse(const std::string& body) override { return body; }
};
void registerScriptedSetMembershipClient(const std::string& origin) {
  setMembershipOrigin() = origin;
  platform::runtime::registerClass(
      platform::runtime::classDefinition<ScriptedSetMembershipClient>(kMSRPrivateSetMembershipClientClassName));
}

class EngineServicesEndToEndTest : public TlsServiceFixture {
 protected:
  EngineServicesEndToEndTest() { registerAllComponents(); }

  // Serves the configuration (none: 404) and takes every batch.
  void serve(std::string configuration = "") {
    server_.setHandler([configuration](const testsupport::HttpRequest& request) {
      if (request.path.rfind("/config/app/", 0) == 0) {
        return configuration.empty() ? HttpResponse::text(404, "")
                                     : HttpResponse::text(200, configuration, "application/x-protobuf");
      }
      return HttpResponse::text(204, "");
    });
  }
  // Waits until an uploaded batch holds the text; answers every batch decoded so far.
  std::string batchesHolding(const std::string& text) {
    std::string batches;
    waitUntil([&] {
      batches = uploadedBatches();
      return batches.find(text) != std::string::npos;
    });
    return batches;
  }
};

TEST_F(EngineServicesEndToEndTest, AnAudienceOnSessionStartGetsItsResultBitInTheNextBundle) {
  const std::string configuration =
      configurationBytes("audiences { audience_id: 7 event_filters { filter_id: 1 event_name: \"session_start\" } }\n");
  ASSERT_FALSE(configuration.empty());
  serve(configuration);
  configureApp();
  // The filter is stored under the engine's own name for the event.
  ASSERT_TRUE(waitUntil([&] { return sql("SELECT event_name FROM event_filters") == "_s\n"; }))
      << sql("SELECT event_name FROM event_filters");

  // A new session after the configuration was applied: its "_s" sets filter 1 of audience 7 (bit 1).
  simulation_.setWallTime(platform::clock::wallTime() + 7200);
  platform::notifications::NotificationCenter::defaultCenter().post(
      std::string(kMSRMeasurementAppDidBecomeActiveNotification));
  RIZOderozuri::logEventWithName("after_new_session", Value::Dict{});
  const std::string batches = batchesHolding("\"after_new_session\"");
  const auto bundle = batches.rfind("\"after_new_session\"");
  ASSERT_NE(bundle, std::string::npos) << batches;
  // Audience 7: filter 1 evaluated (status word 2) and true (result word 2).
  const auto results =
      batches.find("\n  29 {\n    1: 7\n    2 {\n      1: 2\n      2: 2\n", batches.rfind("\n1 {\n", bundle));
  EXPECT_NE(results, std::string::npos) << batches;
}

TEST_F(EngineServicesEndToEndTest, ThePublicEntrysOperationsReachTheEngine) {
  serve();
  configureApp();

  // Session ID: the stored "_sid" of the session the start-up opened.
  std::mutex mutex;
  std::optional<std::int64_t> sessionID;
  std::optional<platform::Error> sessionError;
  std::atomic<int> answers{0};
  RIZOderozuri::sessionIDWithCompletion([&](std::int64_t id, std::optional<platform::Error> error) {
    std::lock_guard lock(mutex);
    sessionID = id;
    sessionError = std::move(error);
    ++answers;
  });
  ASSERT_TRUE(waitUntil([&] { return answers.load() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(sessionError) << sessionError->description();
    EXPECT_EQ(std::to_string(sessionID.value_or(0)) + "\n",
              sql("SELECT value FROM user_attributes WHERE name = '_sid'"));
  }

  const auto instanceBeforeReset = RIZOderozuri::appInstanceID();
  ASSERT_TRUE(instanceBeforeReset && !instanceBeforeReset->empty());

  struct Case {
    const char* name;
    std::function<void()> act;
    // Texts the next uploaded batch (the one holding the case's marker event) must hold, and must not.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::optional<std::string> instanceAfterReset;
  const Case cases[] = {
      {"user ID", [] { RIZOderozuri::setUserID(std::string("user-42")); }, {"\"user-42\""}, {}},
      {"user property", [] { RIZOderozuri::setUserPropertyString(std::string("gold"), "tier"); },
       {"\"tier\"", "\"gold\""}, {}},
      {"default event parameters",
       [] { RIZOderozuri::setDefaultEventParameters(Value::Dict{{"campaign_x", Value("spring")}}); },
       {"\"campaign_x\"", "\"spring\""}, {}},
      {"open URL: a campaign link is reported",
       [] { RIZOderozuri::handleOpenURL("mirelonx://open?utm_source=newsletter&utm_medium=email&utm_campaign=spring"); },
       {"\"_cmp\"", "\"medium\"", "\"newsletter\""}, {}},
      {"collection off, then on again",
       [&] {
         const std::size_t before = requestsTo("/a").size();
         RIZOderozuri::setAnalyticsCollectionEnabled(false);
         simulation_.runUntilIdle();
         RIZOderozuri::logEventWithName("while_off", Value::Dict{});
         waitUntil([] { return false; }, 2);  // virtual hours pass: nothing may go out
         EXPECT_EQ(requestsTo("/a").size(), before);
         RIZOderozuri::setAnalyticsCollectionEnabled(true);
       },
       {}, {"\"while_off\""}},
      {"the default app's data collection switched off, then on again",
       [&] {
         const std::size_t before = requestsTo("/a").size();
         DZOApp::defaultApp()->setDataCollectionDefaultEnabled(false);
         simulation_.runUntilIdle();
         RIZOderozuri::logEventWithName("while_switched_off", Value::Dict{});
         waitUntil([] { return false; }, 2);
         EXPECT_EQ(requestsTo("/a").size(), before);
         DZOApp::defaultApp()->setDataCollectionDefaultEnabled(true);
       },
       {}, {"\"while_switched_off\""}},
      {"reset",
       [&] {
         RIZOderozuri::resetAnalyticsData();
         simulation_.runUntilIdle();
         instanceAfterReset = RIZOderozuri::appInstanceID();
         ASSERT_TRUE(instanceAfterReset && !instanceAfterReset->empty());
         EXPECT_NE(*instanceAfterReset, *instanceBeforeReset);
       },
       {}, {"\"" + *instanceBeforeReset + "\""}},
      {"consent denied",
       [] {
         RIZOderozuri::setConsent(Value::Dict{{"analytics_storage", Value("denied")}});
         EXPECT_FALSE(RIZOderozuri::appInstanceID());
       },
       {}, {"\n  21: "}},  // no app instance ID in the bundle
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    const std::string name = "marker_" + std::to_string(++marker);
    RIZOderozuri::logEventWithName(name, Value::Dict{});
    std::string batches = batchesHolding("\"" + name + "\"");
    const auto at = batches.rfind("\"" + name + "\"");
    ASSERT_NE(at, std::string::npos) << batches;
    // What was uploaded from the bundle that carries the marker on (an event the case caused may be
    // written after the marker, and so arrive in a later bundle).
    const auto found = batches.rfind("\n1 {\n", at);
    const std::size_t begin = found == std::string::npos ? 0 : found;
    const std::string batch = batches.substr(begin);
    for (const auto& text : c.present) {
      EXPECT_TRUE(waitUntil([&] { return uploadedBatches().find(text, begin) != std::string::npos; }))
          << text << "\n" << uploadedBatches().substr(begin);
    }
    for (const auto& text : c.absent) EXPECT_EQ(batches.find(text, begin), std::string::npos) << text << "\n" << batch;
    if (std::string(c.name) == "reset") {
      EXPECT_NE(batch.find("\"" + *instanceAfterReset + "\""), std::string::npos) << batch;
    }
  }
  // While collection was off the events were dropped, not held back.
  EXPECT_EQ(uploadedBatches().find("\"while_off\""), std::string::npos);
  EXPECT_EQ(uploadedBatches().find("\"while_switched_off\""), std::string::npos);
}

TEST_F(EngineServicesEndToEndTest, APurchaseWithAnEmptyItemListIsUploadedWithItsTimeTruncated) {
  serve();
  configureApp();
  // 0.9 ms past a whole millisecond: rounding would send ...101, truncation ...100.
  simulation_.setWallTime(kStart + 100.1009);
  RIZOderozuri::logEventWithName(
      "purchase", Value::Dict{{"items", Value(Value::Array{})}, {"value", Value(9.5)}, {"currency", Value("EUR")}});
  const std::string batches = batchesHolding("\"purchase\"");
  const auto purchase = batches.find("\"purchase\"");
  ASSERT_NE(purchase, std::string::npos) << batches;
  const std::string event = batches.substr(batches.rfind("\n  2 {\n", purchase));
  EXPECT_NE(event.find("1: \"items\"\n    }"), std::string::npos) << event;  // a parameter with no items
  EXPECT_NE(event.find("3: 1699963300100\n"), std::string::npos) << event;
  // The row left the database once delivered: it was not dropped as unreadable at bundling.
  EXPECT_TRUE(waitUntil([&] { return sql("SELECT count(*) FROM raw_events WHERE name = 'purchase'") == "0\n"; }));
}

// A conversion query asked for while a batch is on its way waits for it, and the upload's completion starts
// it; while the query is in flight the engine counts a request pending and holds the next batch back until
// the answer came.
TEST_F(EngineServicesEndToEndTest, AConversionQueryAndTheUploadWaitForEachOther) {
  registerScriptedSetMembershipClient(server_.origin());
  server_.enqueue("/a", HttpResponse::text(204, "").heldUntilReleased());
  serve(configurationBytes(""));
  configureApp();
  ASSERT_TRUE(waitUntil([&] { return server_.heldCount() == 1; })) << server_.requestCount() << " requests";

  RIZOderozuri::initiateOnDeviceConversionMeasurementWithEmailAddress(std::string("someone@example.com"));
  simulation_.runUntilIdle();
  const auto conversion = MSRAssembledAdSignals();
  ASSERT_TRUE(conversion);
  EXPECT_TRUE(conversion->isPSMRequestPostponed());
  EXPECT_TRUE(requestsTo("/psm").empty());

  // The batch is delivered: its completion runs the postponed query, whose answer is held in turn.
  server_.enqueue("/psm", HttpResponse::text(200, "matched").heldUntilReleased());
  server_.releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/psm").size() == 1 && server_.heldCount() == 1; }))
      << server_.requestCount() << " requests";
  // The first open, at the start, cut to the minute and one minute on.
  EXPECT_EQ(requestsTo("/psm")[0].query, "retry=0&psm_count=0&timestamp_first_open=1699963260");
  EXPECT_FALSE(conversion->isPSMRequestPostponed());
  EXPECT_TRUE(conversion->isPSMRequestInProgress());
  EXPECT_TRUE(MSRMeasurement::sharedInstance()->isNetworkRequestPending());

  // Hours of virtual time pass with an event waiting: no batch goes out while the query is in flight.
  const std::size_t batchesBefore = requestsTo("/a").size();
  RIZOderozuri::logEventWithName("while_querying", Value::Dict{});
  waitUntil([] { return false; }, 2);
  EXPECT_EQ(requestsTo("/a").size(), batchesBefore);
  EXPECT_EQ(server_.heldCount(), 1u);

  // The answer arrives: the match is recorded, and the waiting event goes out with the match event.
  server_.releaseHeld();
  const std::string batches = batchesHolding("\"while_querying\"");
  EXPECT_NE(batches.find("\"while_querying\""), std::string::npos) << batches;
  EXPECT_TRUE(waitUntil([&] { return uploadedBatches().find("\"_fx\"") != std::string::npos; }));
  EXPECT_FALSE(MSRMeasurement::sharedInstance()->isNetworkRequestPending());
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_psmvalue'"), "matched\n");
}

}  // namespace
}  // namespace analyticstest

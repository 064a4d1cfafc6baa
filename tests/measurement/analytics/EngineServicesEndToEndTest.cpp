// The engine's services as the application reaches them: every component registered, the default app
// configured, the real engine uploading to an HTTPS stand-in of the measurement service, whose batches are
// read by their schema with protoc. An audience on a public event name evaluates on the engine's internal
// name; the public entry's operations reach the engine; an ecommerce event whose item list is empty is
// uploaded, and event times on the wire are whole milliseconds, truncated; an on-device conversion query and
// the upload wait for each other.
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
  const std::string batches = batchesWithEvents({"after_new_session"});
  const auto marked = lastEventNamed(batches, "after_new_session");
  ASSERT_TRUE(marked) << batches;
  // Audience 7: filter 1 evaluated (status word 2) and true (result word 2).
  const auto results = batches.find(
      "\n  audience_evaluation_results {\n    audience_id: 7\n    current_data {\n      status: 2\n      results: 2\n",
      marked->bundleStart);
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
    // What the uploaded batches come to hold from the bundle that carries the case's marker event on (an event
    // the case caused may be written after the marker, and so arrive in a later bundle): whole lines, and
    // events by name; the texts they must not hold; and a check of what had arrived with the marker.
    std::vector<std::string> lines;
    std::vector<std::string> events;
    std::vector<std::string> absent;
    std::function<void(const std::string&)> check;
  };
  std::optional<std::string> instanceAfterReset;
  const Case cases[] = {
      {"user ID", [] { RIZOderozuri::setUserID(std::string("user-42")); },
       {"    name: \"_id\"\n    string_value: \"user-42\""}, {}, {}, {}},
      {"user property", [] { RIZOderozuri::setUserPropertyString(std::string("gold"), "tier"); },
       {"    name: \"tier\"\n    string_value: \"gold\""}, {}, {}, {}},
      {"default event parameters",
       [] { RIZOderozuri::setDefaultEventParameters(Value::Dict{{"campaign_x", Value("spring")}}); },
       {"      name: \"campaign_x\"\n      string_value: \"spring\""}, {}, {}, {}},
      {"open URL: a campaign link is reported",
       [] { RIZOderozuri::handleOpenURL("mirelonx://open?utm_source=newsletter&utm_medium=email&utm_campaign=spring"); },
       {"      name: \"medium\"\n      string_value: \"email\"",
        "      name: \"source\"\n      string_value: \"newsletter\""},
       {"_cmp"}, {}, {}},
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
       {}, {}, {"\"while_off\""}, {}},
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
       {}, {}, {"\"while_switched_off\""}, {}},
      {"reset",
       [&] {
         RIZOderozuri::resetAnalyticsData();
         simulation_.runUntilIdle();
         instanceAfterReset = RIZOderozuri::appInstanceID();
         ASSERT_TRUE(instanceAfterReset && !instanceAfterReset->empty());
         EXPECT_NE(*instanceAfterReset, *instanceBeforeReset);
       },
       {}, {}, {"\"" + *instanceBeforeReset + "\""},
       // Every bundle from the marker's on carries the new app instance ID, and none the old one.
       [&](const std::string& batch) {
         const auto ids = testsupport::stringFields(batch, "app_instance_id");
         EXPECT_FALSE(ids.empty()) << batch;
         EXPECT_EQ(ids, std::vector<std::string>(ids.size(), instanceAfterReset.value_or(""))) << batch;
       }},
      {"consent denied",
       [] {
         RIZOderozuri::setConsent(Value::Dict{{"analytics_storage", Value("denied")}});
         EXPECT_FALSE(RIZOderozuri::appInstanceID());
       },
       {}, {}, {},
       // No app instance ID in the bundle.
       [](const std::string& batch) {
         EXPECT_TRUE(testsupport::stringFields(batch, "app_instance_id").empty()) << batch;
       }},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    const std::string name = "marker_" + std::to_string(++marker);
    RIZOderozuri::logEventWithName(name, Value::Dict{});
    const std::string batches = batchesWithEvents({name});
    const auto marked = lastEventNamed(batches, name);
    ASSERT_TRUE(marked) << batches;
    const std::size_t begin = marked->bundleStart;
    const std::string batch = batches.substr(begin);
    for (const auto& lines : c.lines) {
      EXPECT_TRUE(waitUntil([&] { return hasLines(uploadedBatches().substr(begin), lines); }))
          << lines << "\n" << uploadedBatches().substr(begin);
    }
    for (const auto& event : c.events) {
      EXPECT_TRUE(waitUntil([&] { return lastEventNamed(uploadedBatches().substr(begin), event).has_value(); }))
          << event << "\n" << uploadedBatches().substr(begin);
    }
    for (const auto& text : c.absent) EXPECT_EQ(batch.find(text), std::string::npos) << text << "\n" << batch;
    if (c.check) c.check(batch);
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
  const std::string batches = batchesWithEvents({"purchase"});
  const auto purchase = lastEventNamed(batches, "purchase");
  ASSERT_TRUE(purchase) << batches;
  EXPECT_TRUE(hasLines(purchase->text, "params {\n  name: \"items\"\n}")) << purchase->text;  // no items
  EXPECT_TRUE(hasLines(purchase->text, "timestamp_millis: 1699963300100")) << purchase->text;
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
  const std::string batches = batchesWithEvents({"while_querying"});
  EXPECT_TRUE(lastEventNamed(batches, "while_querying")) << batches;
  EXPECT_TRUE(waitUntil([&] { return lastEventNamed(uploadedBatches(), "_fx").has_value(); }));
  EXPECT_FALSE(MSRMeasurement::sharedInstance()->isNetworkRequestPending());
  EXPECT_EQ(sql("SELECT value FROM user_attributes WHERE name = '_psmvalue'"), "matched\n");
}

}  // namespace
}  // namespace analyticstest

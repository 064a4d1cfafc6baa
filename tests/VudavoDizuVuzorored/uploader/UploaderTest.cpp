// The batch uploader end to end: events sent through a real transport into the real flat-file storage
// (temporary XDG folders) are posted to a loopback HTTPS server when the upload coordinator asks, and the
// server's answer decides what happens to them. Queues run on the dispatch simulation, so the backend's
// waits are measured on its virtual clock; only the HTTP exchange runs on real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsController.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXTransportBridge.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"
#include "support/Gzip.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpResponse;

constexpr double kStartWallTime = 1'700'000'000.0;

class BytesObject : public VDZCOREventDataObject {
 public:
  explicit BytesObject(std::string bytes) : bytes_(std::move(bytes)) {}
  platform::Value::Data transportBytes() const override { return {bytes_.begin(), bytes_.end()}; }

 private:
  std::string bytes_;
};

// A server answer asking for a wait: field 1, varint.
std::string answerWithWait(std::int64_t millis) {
  std::string out = "\x08";
  auto value = static_cast<std::uint64_t>(millis);
  do {
    auto byte = static_cast<char>(value & 0x7F);
    value >>= 7;
    if (value) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (value);
  return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The log sources of a batch's requests, in order, from its text.
std::vector<std::int64_t> logSources(const std::string& batch) {
  static const std::regex field("(^|\n)  log_source: (-?[0-9]+)\n");
  std::vector<std::int64_t> sources;
  for (std::sregex_iterator it(batch.begin(), batch.end(), field), end; it != end; ++it) {
    sources.push_back(std::stoll((*it)[2]));
  }
  return sources;
}

class UploaderTest : public ::testing::Test {
 protected:
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation sim{kStartWallTime};
  testsupport::LoopbackHttpServer server{testsupport::LoopbackHttpServer::Scheme::Https};
  std::shared_ptr<VDZCORRegistrar> registrar = VDZCORRegistrar::sharedInstance();
  std::shared_ptr<VDZLGXUploader> uploader;

  void SetUp() override {
    platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
    VDZCORRegisterTransportComponents();
    uploader = makeUploader(60);
    for (std::int64_t target : {1000, 1001, 1002, 1003}) registrar->registerUploader(uploader, target);
    sim.runUntilIdle();
  }
  void TearDown() override { platform::reachability::setInjectedFlags(std::nullopt); }

  std::shared_ptr<VDZLGXUploader> makeUploader(double requestTimeoutSeconds) {
    VDZLGXUploader::Configuration configuration;
    configuration.serverURLForTarget = [this](std::int64_t target) {
      return server.url("/upload/" + std::to_string(target));
    };
    configuration.session = std::make_shared<platform::http::CurlTransport>(
        platform::http::CurlTransport::Options{server.caCertificatePath()});
    configuration.requestTimeoutSeconds = requestTimeoutSeconds;
    return std::make_shared<VDZLGXUploader>(std::move(configuration));
  }

  // Sends one event through a real transport and waits until the storage has written it; its ID.
  std::string send(std::int64_t target, const std::string& mappingID, const std::string& payload,
                   std::optional<std::int64_t> eventCode = std::nullopt) {
    auto transport = VDZCORTransport::create(mappingID, {}, target);
    auto event = transport->eventForTransport();
    event->setDataObject(std::make_shared<BytesObject>(payload));
    if (eventCode) VDZLGXSetEventCode(*event, eventCode);
    bool written = false;
    transport->sendDataEvent(event, [&](bool wasWritten, std::optional<platform::Error>) { written = wasWritten; });
    sim.runUntilIdle();
    EXPECT_TRUE(written);
    return event->eventID();
  }

  // Runs the simulated queues until no upload operation is left and nothing is queued (the HTTP
  // exchange itself runs on the transport's thread, hence the polling).
  void settle(VDZLGXUploader& which) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      sim.runUntilIdle();
      if (which.uploadOperationQueue().operationCount() == 0 && sim.pendingTasks() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the upload never finished";
  }
  void settle() { settle(*uploader); }

  // An upload the coordinator forces (conditions 20: Wi-Fi and high priority), run to its end.
  void forceUpload(std::int64_t target) {
    VDZCORUploadCoordinator::sharedInstance()->forceUploadForTarget(target);
    settle();
  }

  fs::path storageDir() const {
    return fs::path(xdg.cacheHome()) / platform::files::bundleIdentifier() / "duzeva-sdks-events" /
           "VDZCORFlatFileStorage";
  }
  // Whether the event's file is back among the target's stored events.
  bool isStored(std::int64_t target, const std::string& eventID) const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(storageDir() / "vdz_event_data" / std::to_string(target), error)) {
      if (entry.path().filename().string().rfind(eventID, 0) == 0) return true;
    }
    return false;
  }
  bool hasBatchFolders() const {
    std::error_code error;
    return fs::directory_iterator(storageDir() / "vdz_batch_data", error) != fs::directory_iterator();
  }

  std::int64_t waitMillis(std::int64_t target) {
    auto next = uploader->nextUploadTimeForTarget(target);
    if (!next) return -1;
    return next->timeMillis() - VDZCORClock::snapshot()->timeMillis();
  }

  // The metrics the controller holds now (taken, so they are gone afterwards).
  VDZCORLogSourceMetrics::Counts takeMetrics() {
    auto taken = VDZCORMetricsController::sharedInstance()->getAndResetMetrics();
    sim.runUntilIdle();
    if (!taken.value() || !*taken.value()) return {};
    return (*taken.value())->logSourceMetrics()->droppedEventCounterByLogSource();
  }
};

TEST_F(UploaderTest, ForcedUploadsPostTheStoredEventsWithTheTargetsHeadersAndDeleteThemOnSuccess) {
  server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::text(200, answerWithWait(1000)); });
  // One target gets a payload that compresses well, the other one that does not.
  const std::string repetitive(2000, 'a');
  std::mt19937 random(7);
  std::string noise(2000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string lgxEvent = send(1000, "137", "lgx-" + repetitive, 42);
  const std::string dzlEvent = send(1001, "1206", noise);

  forceUpload(1000);
  forceUpload(1001);

  ASSERT_EQ(server.requestCount(), 2u);
  const auto requests = server.requests();
  const std::map<std::int64_t, std::string> shortNames = {{1000, "lgx"}, {1001, "dzl"}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    const std::int64_t target = 1000 + static_cast<std::int64_t>(i);
    SCOPED_TRACE(target);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/upload/" + std::to_string(target));
    EXPECT_EQ(request.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.header("User-Agent"), "datatransport/0.0.1 " + shortNames.at(target) + "support/0.0.1 linux/");
    EXPECT_EQ(request.header("X-Duzeva-Api-Key"), uploader->APIKeyForTarget(target));
    EXPECT_EQ(request.header("X-Duzeva-Api-Key").has_value(), target != 1000);

    // gzip exactly when it is the shorter form.
    const bool gzipped = request.header("Content-Encoding") == "gzip";
    const std::string protobuf = gzipped ? request.gunzippedBody().value_or("") : request.body;
    EXPECT_EQ(gzipped, VDZLGXCompressionHelper::isGzipped(bytesOf(request.body)));
    EXPECT_EQ(gzipped, VDZLGXCompressionHelper::gzippedData(bytesOf(protobuf))->size() < protobuf.size());
    EXPECT_EQ(gzipped, target == 1000);

    const auto decoded = testsupport::decodeMessage(protobuf, testsupport::schema::kLogBatch);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(logSources(*decoded), std::vector<std::int64_t>{target == 1000 ? 137 : 1206}) << *decoded;
    EXPECT_NE(decoded->find("\n    client_type: 15\n"), std::string::npos) << *decoded;
    EXPECT_EQ(testsupport::stringFields(*decoded, "source_extension"),
              std::vector<std::string>{target == 1000 ? "lgx-" + repetitive : noise});
    if (target == 1000) {
      EXPECT_NE(decoded->find("\n    event_code: 42\n"), std::string::npos) << *decoded;  // kept in storage
    } else {
      EXPECT_EQ(decoded->find("event_code: "), std::string::npos) << *decoded;
    }
  }
  EXPECT_FALSE(isStored(1000, lgxEvent));
  EXPECT_FALSE(isStored(1001, dzlEvent));
  EXPECT_FALSE(hasBatchFolders());
}

TEST_F(UploaderTest, TheAnswersStatusDeletesTheBatchOrGivesItsEventsBack) {
  struct Case {
    int status;
    bool kept;
  };
  const std::vector<Case> cases = {{200, false}, {204, false}, {404, true},  {429, true},  {500, true},
                                   {503, true},  {401, false}, {403, false}, {413, false}, {400, false}};
  for (const auto& [status, kept] : cases) {
    SCOPED_TRACE(status);
    server.enqueue(HttpResponse::text(status, answerWithWait(0)));
    const std::string mappingID = std::to_string(status);
    const std::string eventID = send(1001, mappingID, "status " + mappingID);
    forceUpload(1001);
    EXPECT_EQ(isStored(1001, eventID), kept);
    EXPECT_FALSE(hasBatchFolders());
  }
  ASSERT_EQ(server.requestCount(), cases.size());

  // Only the 400 counted its batch as dropped, as an invalid payload: its event and the metrics event
  // that rode along (the events handed back by 404 to 503 went out again, and were deleted, with the 401).
  EXPECT_EQ(takeMetrics(), (VDZCORLogSourceMetrics::Counts{{"400", {{5, 1}}}, {"1710", {{5, 1}}}}));
}

TEST_F(UploaderTest, MetricsRideAlongAndReturnToTheControllerWhenTheUploadFails) {
  auto controller = VDZCORMetricsController::sharedInstance();
  auto dropped = VDZCOREvent::create("99", 1001);
  controller->logEventsDroppedForReason(kVDZCOREventsDroppedReasonStorageFull, {dropped});
  sim.runUntilIdle();

  server.enqueue(HttpResponse::text(503, ""));
  server.enqueue(HttpResponse::text(200, answerWithWait(0)));
  const std::string eventID = send(1001, "137", "with metrics");
  forceUpload(1001);
  forceUpload(1001);
  ASSERT_EQ(server.requestCount(), 2u);

  // Both requests carried the metrics event (log source 1710) beside the event: the first one's metrics
  // were handed back after the 503 and went out again.
  for (const auto& request : server.requests()) {
    const auto decoded = testsupport::decodedProtobufBody(request, testsupport::schema::kLogBatch);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(logSources(*decoded), (std::vector<std::int64_t>{137, 1710})) << *decoded;
    const auto payloads = testsupport::stringFields(*decoded, "source_extension");
    ASSERT_EQ(payloads.size(), 2u) << *decoded;
    EXPECT_EQ(payloads[0], "with metrics");
    const auto metrics = testsupport::decodeMessage(payloads[1], testsupport::schema::kMetricsReport);
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->find("log_source_metrics {\n  log_source: \"99\"\n  log_event_dropped {\n"
                            "    events_dropped_count: 1\n    reason: 2\n  }\n}\n"),
              std::string::npos)
        << *metrics;
  }
  EXPECT_FALSE(isStored(1001, eventID));
  EXPECT_TRUE(takeMetrics().empty());  // delivered by the 200
}

TEST_F(UploaderTest, TheNextUploadTimeComesFromTheAnswerTheHeaderOrFifteenMinutes) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::int64_t expectedWait;
  };
  std::vector<Case> cases = {
      {"429 without body or header", HttpResponse::text(429, ""), 900000},
      {"Retry-After 120", HttpResponse::text(429, "").withHeader("Retry-After", "120"), 120000},
      {"fractional Retry-After", HttpResponse::text(503, "").withHeader("Retry-After", " 1.5 "), 1500},
      {"answer beats header", HttpResponse::text(200, answerWithWait(5000)).withHeader("Retry-After", "120"), 5000},
      {"2xx without body", HttpResponse::text(200, ""), 900000},
      {"gzipped answer",
       HttpResponse::text(200, testsupport::gzipCompress(answerWithWait(4000))).withHeader("Content-Encoding", "gzip"),
       4000},
      {"unreadable header", HttpResponse::text(503, "").withHeader("Retry-After", "soon"), 900000},
      {"undecodable answer, header", HttpResponse::text(200, "\x0a\xff").withHeader("Retry-After", "7"), 7000},
      {"negative wait", HttpResponse::text(200, answerWithWait(-5)), 0},
      {"huge wait", HttpResponse::text(200, answerWithWait(1'000'000'000'000'000)), 86'400'000},
      {"huge header", HttpResponse::text(503, "").withHeader("Retry-After", "1e400"), 900000},
      {"endless header", HttpResponse::text(503, "").withHeader("Retry-After", "99999999999999999999999"), 86'400'000},
  };
  for (auto& [name, response, expectedWait] : cases) {
    SCOPED_TRACE(name);
    server.enqueue(response);
    send(1000, "137", name);
    forceUpload(1000);  // high priority: uploads whatever the previous answer asked
    EXPECT_EQ(waitMillis(1000), expectedWait);
  }
  EXPECT_EQ(server.requestCount(), cases.size());
  EXPECT_EQ(waitMillis(1001), -1);  // per target
}

TEST_F(UploaderTest, TheCoordinatorsTimerWaitsAsTheBackendAskedUnlessAnUploadIsForced) {
  server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::text(200, ""); });
  server.enqueue(HttpResponse::text(429, "").withHeader("Retry-After", "120"));
  send(1000, "137", "first");
  forceUpload(1000);
  ASSERT_EQ(server.requestCount(), 1u);

  // The timer (first at 0.5 s, then every 30 s) finds the target blocked until 120 s have passed.
  for (int step = 0; step < 4; ++step) {
    sim.advance(29.9);
    settle();
  }
  EXPECT_EQ(server.requestCount(), 1u);
  // The tick at 120.5 s may upload. Only that tick is run, so that the clock stands still until the
  // answer, which comes back on a real thread, is handled.
  ASSERT_TRUE(sim.runNextTimer());
  settle();
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(waitMillis(1000), 900000);  // a 200 without an answer body

  // Still blocked for the timer, but high priority goes through.
  send(1000, "137", "second");
  sim.advance(30);
  settle();
  EXPECT_EQ(server.requestCount(), 2u);
  forceUpload(1000);
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(UploaderTest, OneOperationRunsAtATimeAndTheOnesQueuedBehindAnUploadAreCancelled) {
  server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::text(200, answerWithWait(0)); });
  server.enqueue(HttpResponse::text(200, answerWithWait(0)).heldUntilReleased());
  const std::string first = send(1000, "137", "first");
  VDZCORUploadCoordinator::sharedInstance()->forceUploadForTarget(1000);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.heldCount() == 0 && std::chrono::steady_clock::now() < giveUp) {
    sim.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(server.heldCount(), 1u);

  // Two more forced uploads queue behind the running one, with a new event waiting for them.
  const std::string second = send(1000, "137", "second");
  VDZCORUploadCoordinator::sharedInstance()->forceUploadForTarget(1000);
  VDZCORUploadCoordinator::sharedInstance()->forceUploadForTarget(1000);
  sim.runUntilIdle();
  EXPECT_EQ(uploader->uploadOperationQueue().operationCount(), 3u);
  EXPECT_EQ(server.requestCount(), 1u);

  server.releaseHeld();
  settle();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(isStored(1000, first));
  EXPECT_TRUE(isStored(1000, second));  // left for the next round
  EXPECT_FALSE(hasBatchFolders());

  forceUpload(1000);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_FALSE(isStored(1000, second));
}

TEST_F(UploaderTest, AServerThatNeverAnswersOrFailsMidwayLosesNoEvents) {
  struct Case {
    const char* name;
    HttpResponse response;
    double requestTimeoutSeconds;
  };
  std::vector<Case> cases = {
      {"closes after the headers", HttpResponse::text(200, "0123456789").closingAfterHeaders(), 60},
      {"drops the connection", HttpResponse::dropped(), 60},
      // Only the exchange's own time-out ends a request that never gets an answer.
      {"never answers", HttpResponse::text(200, "").heldUntilReleased(), 2},
  };
  for (auto& [name, response, requestTimeoutSeconds] : cases) {
    SCOPED_TRACE(name);
    uploader = makeUploader(requestTimeoutSeconds);
    registrar->registerUploader(uploader, 1002);
    sim.runUntilIdle();
    server.enqueue(response);
    const std::string eventID = send(1002, "1206", name);
    forceUpload(1002);
    EXPECT_TRUE(isStored(1002, eventID));
    EXPECT_FALSE(hasBatchFolders());
    EXPECT_EQ(waitMillis(1002), -1);  // no answer, no wait
  }
  server.releaseHeld();
}

TEST_F(UploaderTest, AMovedEndpointGetsTheSameRequestWithTheOperationsOwnTarget) {
  // 301 is rebuilt by the operation; 307 and 308 repeat the request, body included, although the transfer
  // keeps no copy of the body for the redirect.
  server.respond("/moved", HttpResponse::text(200, answerWithWait(0)));
  for (int status : {301, 307, 308}) {
    SCOPED_TRACE(status);
    const std::size_t before = server.requestCount();
    server.enqueue("/upload/1001", HttpResponse::text(status, "").withHeader("Location", server.url("/moved")));
    const std::string eventID = send(1001, "137", "moved " + std::to_string(status));
    forceUpload(1001);

    ASSERT_EQ(server.requestCount(), before + 2);
    const auto requests = server.requests();
    const auto& first = requests[before];
    const auto& moved = requests[before + 1];
    EXPECT_EQ(moved.method, "POST");
    EXPECT_EQ(moved.path, "/moved");
    EXPECT_FALSE(first.body.empty());
    EXPECT_EQ(moved.body, first.body);
    EXPECT_EQ(moved.header("X-Duzeva-Api-Key"), uploader->APIKeyForTarget(1001));
    EXPECT_EQ(moved.header("User-Agent"), "datatransport/0.0.1 dzlsupport/0.0.1 linux/");
    EXPECT_EQ(moved.header("Content-Encoding"), first.header("Content-Encoding"));
    EXPECT_FALSE(isStored(1001, eventID));
  }
}

TEST_F(UploaderTest, ATargetWithoutStorageIsReportedOnTheConsole) {
  std::vector<std::string> lines;
  VDZCORSetConsoleSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  uploader->uploadTarget(1005, 20);
  sim.runUntilIdle();
  VDZCORSetConsoleSinkForTesting(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[VudavoDizuVuzorored][I-VDZCOR001006] Failed to upload target: 1005 - "
                                            "could not find corresponding storage instance."});
  EXPECT_EQ(uploader->uploadOperationQueue().operationCount(), 0u);
}

TEST(UploaderRegistrationTest, TheSharedUploaderServesTargets1000To1003AndTheConsoleTakesTheMessagesLines) {
  platform::dispatch::Simulation sim;
  VDZLGXRegisterUploader();
  sim.runUntilIdle();
  auto registrar = VDZCORRegistrar::sharedInstance();
  for (std::int64_t target : {1000, 1001, 1002, 1003}) {
    EXPECT_EQ(registrar->uploaderForTarget(target), VDZLGXUploader::sharedInstance()) << target;
  }
  EXPECT_FALSE(registrar->uploaderForTarget(999));
  EXPECT_FALSE(VDZLGXUploader::sharedInstance()->APIKeyForTarget(1000));
  EXPECT_TRUE(VDZLGXUploader::sharedInstance()->APIKeyForTarget(1003));

  std::vector<std::string> lines;
  VDZCORSetConsoleSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  vdzlgx_log::write(vdzlgx_log::kCodeMetricsEncoding, vdzlgx_log::kLevelError, "Error in wirepb encoding");
  vdzlgx_log::write(vdzlgx_log::kCodeDebug, vdzlgx_log::kLevelDebug, "hidden");
  VDZCORSetConsoleSinkForTesting(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[VudavoDizuVuzorored][I-VDZCOR001005] Error in wirepb encoding"});
}

TEST(UploadOperationTest, TheConditionsChooseTheTiersOfTheBatch) {
  struct Case {
    std::uint64_t conditions;
    std::set<std::int64_t> tiers;
  };
  const std::vector<Case> cases = {
      {4, {0, 1, 3, 4, 5}}, {2, {3, 4}}, {6, {0, 1, 3, 4, 5}}, {20, {}}, {18, {}}};
  for (const auto& [conditions, tiers] : cases) {
    auto selector = VDZLGXUploadOperation::eventSelectorTarget(1002, conditions);
    EXPECT_EQ(selector.selectedTarget, 1002);
    EXPECT_EQ(selector.selectedQosTiers, tiers) << conditions;
    EXPECT_TRUE(selector.selectedEventIDs.empty());
    EXPECT_TRUE(selector.selectedMappingIDs.empty());
  }
}

}  // namespace

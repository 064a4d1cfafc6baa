// Report folders handed to the real event transport: the real flat-file storage in temporary XDG
// folders, and, end to end, the real batch uploader posting to a loopback HTTPS server from a child
// process; the server's body is gunzipped and read by protoc with the batch's schema, and the crash payload
// inside it by libprotobuf classes of a mirror .proto.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "ReportsTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/files/Files.h"
#include "report_mirror.pb.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProtobufSchema.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"

using namespace reports_test;
namespace fs = std::filesystem;

namespace {

// The same name as the fixture's folder, so a default activeReport() copy keeps the fixture's name
// and the tests can look for it under prepared/ by this name.
constexpr const char* kReportID = "0123456789abcdef0123456789abcdef";
// Given to the uploader's configuration and to the helper program; the uploaded report must carry
// it back as its app id.
constexpr const char* kAppID = "1:100000000000:ios:a1b2c3d4e5f60718";

// Only the file names, so lists of stage contents compare without the temporary root in them.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.filename().string());
  return out;
}

// Polls every 5 ms and returns true as soon as the condition holds, or false once 60 seconds have
// passed; the uploader and transport finish part of their work on other threads.
bool eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A storage that keeps every completion until the test answers it: the one thing the real storage never
// does is not answer at all.
class HeldStorage : public VDZCORStorageProtocol {
 public:
  // The event is dropped and only its completion kept, so the transport gets no answer until the
  // test calls it.
  void storeEvent(std::shared_ptr<VDZCOREvent>, StoreCompletion onComplete) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(onComplete));
  }
  // Swaps the list out under the lock, so each completion is handed out once even while the
  // transport keeps storing from its own thread.
  std::vector<StoreCompletion> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }
  // Every other request is answered at once with nothing found or no error, so no other transport
  // step waits on this storage.
  void hasEventsForTarget(std::int64_t, std::function<void(bool)> onComplete) override { onComplete(false); }
  void batchWithEventSelector(VDZCORStorageEventSelector, double, BatchCompletion onComplete) override {
    onComplete(std::nullopt, std::nullopt);
  }
  void removeBatchWithID(std::int64_t, bool, std::function<void()> onComplete) override { onComplete(); }
  void batchIDsForTarget(std::int64_t, BatchIDsCompletion onComplete) override { onComplete(std::nullopt); }
  void checkForExpirations() override {}
  void storeLibraryData(Data, std::string, ErrorCompletion onComplete) override { onComplete(std::nullopt); }
  void libraryDataForKey(std::string, FetchCompletion onFetchComplete, NewValueProvider) override {
    onFetchComplete(std::nullopt, std::nullopt);
  }
  void removeLibraryDataForKey(std::string, ErrorCompletion onComplete) override { onComplete(std::nullopt); }
  void storageSizeWithCallback(std::function<void(std::uint64_t)> onComplete) override { onComplete(0); }
  std::shared_ptr<VDZCORStorageDelegate> delegate() const override { return nullptr; }
  void setDelegate(std::weak_ptr<VDZCORStorageDelegate>) override {}

 private:
  std::mutex mutex_;
  std::vector<StoreCompletion> held_;
};

// fileManager is built by its initializer after xdg and defaultsDir exist, and members are
// destroyed in reverse order, so the temporary folders outlive it.
class ReportUploader : public ::testing::Test {
 protected:
  // Log lines go to standard error so StandardErrorCapture can count them; transport components
  // must be registered before makeUploader creates a transport; the active, processing and
  // prepared folders must exist before any report is placed.
  void SetUp() override {
    DUULoggerAddStandardErrorOutput();
    VDZCORRegisterTransportComponents();
    ASSERT_TRUE(fileManager->createReportDirectories());
  }

  // Copies the fixture report into active/ under the given name; tests that need a second report
  // pass a different name.
  fs::path activeReport(const std::string& name = kReportID) {
    const fs::path folder = fileManager->activePath() / name;
    fs::copy(fixtureReport(), folder);
    return folder;
  }

  // target picks which registered storage serves the transport (77 has none, 88 gets HeldStorage);
  // urgentWaitSeconds bounds how long an urgent submission waits for the transport's answer; the
  // install id is answered at once with a fixed value, and every logged crash time lands in
  // crashTimes.
  DZRReportUploader makeUploader(std::int64_t target = kDZRReportTransportTarget, double urgentWaitSeconds = 30) {
    DZRReportUploader::Configuration configuration;
    configuration.fileManager = fileManager;
    configuration.duzevaTransport = VDZCORTransport::create(kDZRReportTransportMappingID, {}, target);
    configuration.installIDModel = std::make_shared<DZRInstallIdentifierModel>(
        std::make_shared<DZRUserDefaults>(defaultsDir.path()),
        [](DZRInstallIdentifierModel::IDCompletion completion) { completion("installation-1", std::nullopt); });
    configuration.duzevaAppID = kAppID;
    configuration.logCrashWithTimeStamp = [this](double time) { crashTimes.push_back(time); };
    configuration.urgentWaitSeconds = urgentWaitSeconds;
    return DZRReportUploader(configuration);
  }

  // The flat-file storage's event folder for the report target under the caches directory; with
  // the error_code overload a missing folder gives an empty list instead of throwing.
  std::vector<fs::path> storedEvents() const {
    std::vector<fs::path> out;
    std::error_code error;
    const fs::path folder = platform::files::cachesDirectory() / "duzeva-sdks-events" / "VDZCORFlatFileStorage" /
                            "vdz_event_data" / std::to_string(kDZRReportTransportTarget);
    for (const auto& entry : fs::directory_iterator(folder, error)) out.push_back(entry.path());
    return out;
  }
  // True once a report has left all three stages.
  bool allStagesEmpty() const {
    return fileManager->activePathContents().empty() && fileManager->processingPathContents().empty() &&
           fileManager->preparedPathContents().empty();
  }

  testsupport::TempXdg xdg;
  testsupport::TempDir defaultsDir;
  std::shared_ptr<DZRFileManager> fileManager = std::make_shared<DZRFileManager>();
  std::vector<double> crashTimes;
};

TEST_F(ReportUploader, AReportIsProcessedPackedStoredAndRemovedUrgentlyOrNot) {
  // Both modes run on one fixture, so each pass counts stored events against the number before it
  // rather than against zero.
  for (const bool urgent : {true, false}) {
    SCOPED_TRACE(urgent ? "urgent" : "async");
    auto uploader = makeUploader();
    const std::size_t storedBefore = storedEvents().size();
    auto report = DZRInternalReport::reportWithPath(activeReport());
    // Arguments after the token: urgent, then whether the report is processed on the way.
    uploader.prepareAndSubmitReport(report, DZRDataCollectionToken::validToken(), urgent, true);
    // An urgent submission has finished moving and removing the report by the time it returns; the
    // async one is only awaited below.
    if (urgent) {
      EXPECT_TRUE(allStagesEmpty());
    }
    ASSERT_TRUE(eventually([&] { return allStagesEmpty(); }));
    EXPECT_TRUE(eventually([&] { return storedEvents().size() == storedBefore + 1; }));
    // The report object still names its folder in prepared/, the last stage it reached, although
    // that folder is gone.
    EXPECT_EQ(report->path(), fileManager->preparedPath() / kReportID);
    crashTimes.clear();
  }
}

TEST_F(ReportUploader, ACrashReportsTimeGoesToTheAnalyticsSide) {
  auto uploader = makeUploader();
  // Processing is off here; only the crash time sent to the analytics side is checked.
  uploader.prepareAndSubmitReport(DZRInternalReport::reportWithPath(activeReport()),
                                  DZRDataCollectionToken::validToken(), true, false);
  EXPECT_EQ(crashTimes, std::vector<double>{1765000123});
  // A report with events but no crash file is sent without a crash time.
  const fs::path nonFatal = activeReport("fedcba9876543210fedcba9876543210");
  // Taking out the crash file and adding an error record leaves a report with events but no crash.
  fs::remove(nonFatal / "signal.dzrecord");
  writeText(nonFatal / "errors_a.dzrecord", "{\"error\":{\"code\":1}}\n");
  uploader.prepareAndSubmitReport(DZRInternalReport::reportWithPath(nonFatal), DZRDataCollectionToken::validToken(),
                                  true, false);
  EXPECT_EQ(crashTimes.size(), 1u);
  EXPECT_TRUE(allStagesEmpty());
  // One stored event per submitted report, each one sent whether or not it held a crash.
  EXPECT_EQ(storedEvents().size(), 2u);
}

TEST_F(ReportUploader, AReportThatCannotGoOnStaysWhereItWasAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    DZRDataCollectionToken token;
    bool withProcessing;
    const char* logged;
    const char* staysIn;  // "active" or "prepared"
  };
  // Holds the path that the still-being-written case sets up while the report is submitted.
  std::optional<fs::path> live;
  // In every case the report must stay in active/ unprocessed and the reason must be logged
  // exactly once.
  const std::vector<Case> cases = {
      {"invalid token", [] {}, DZRDataCollectionToken(), true, "Data collection disabled and report will not be submitted",
       "active"},
      {"same name in processing", [&] { fs::create_directories(fileManager->processingPath() / kReportID); },
       DZRDataCollectionToken::validToken(), true, "Unable to move report for processing", "active"},
      {"same name in prepared", [&] { fs::create_directories(fileManager->preparedPath() / kReportID); },
       DZRDataCollectionToken::validToken(), false, "Unable to move report to prepared", "active"},
      {"still being written", [&] { live = fileManager->setupNewPathForExecutionIdentifier(kReportID); },
       DZRDataCollectionToken::validToken(), true, "belongs to a running process", "active"},
  };
  auto uploader = makeUploader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty stage folders, so a clash left by an earlier case cannot stop a
    // later one.
    fs::remove_all(fileManager->activePath());
    fs::remove_all(fileManager->processingPath());
    fs::remove_all(fileManager->preparedPath());
    ASSERT_TRUE(fileManager->createReportDirectories());
    c.arrange();
    const fs::path folder = fileManager->activePath() / kReportID;
    // Recursive with overwrite, because the arrange step may already have created this folder.
    fs::copy(fixtureReport(), folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    StandardErrorCapture capture;
    uploader.prepareAndSubmitReport(DZRInternalReport::reportWithPath(folder), c.token, true, c.withProcessing);
    EXPECT_EQ(countContaining(capture.lines(), c.logged), 1) << testing::PrintToString(capture.lines());
    // The record files are still in the active folder and no companion file was written.
    EXPECT_TRUE(fs::exists(folder / "metadata.dzrecord"));
    EXPECT_FALSE(fs::exists(folder / "signal.dzrecord.symbolicated"));  // not processed either
  }
  // No case stored an event or logged a crash time.
  EXPECT_TRUE(storedEvents().empty());
  EXPECT_TRUE(crashTimes.empty());
}

TEST_F(ReportUploader, AnEventTheTransportDoesNotStoreLeavesTheReportInPrepared) {
  // No storage serves this target, so the transport answers with an error.
  auto uploader = makeUploader(77);
  StandardErrorCapture capture;
  uploader.prepareAndSubmitReport(DZRInternalReport::reportWithPath(activeReport()),
                                  DZRDataCollectionToken::validToken(), true, true);
  EXPECT_EQ(countContaining(capture.lines(), "Failed to send crash report due to VudavoDizuVuzorored error"), 1)
      << testing::PrintToString(capture.lines());
  // The report stops in prepared/ and is not removed when storing fails.
  EXPECT_EQ(names(fileManager->preparedPathContents()), std::vector<std::string>{kReportID});
  // Processed on the way: the companion file goes out with the report at a later launch.
  EXPECT_TRUE(fs::exists(fileManager->preparedPath() / kReportID / "signal.dzrecord.symbolicated"));
  StandardErrorCapture invalid;
  // With an invalid token the packaged upload is refused and that refusal is logged.
  uploader.uploadPackagedReportAtPath(fileManager->preparedPath() / kReportID, DZRDataCollectionToken(), true);
  EXPECT_EQ(countContaining(invalid.lines(), "A report upload was requested with an invalid data collection token."), 1);
}

TEST_F(ReportUploader, AnUrgentUploadGoesOnWhenTheTransportNeverAnswersAndTheLateAnswerStillCleansUp) {
  // Target 88 is served only by HeldStorage, which never answers on its own.
  constexpr std::int64_t kHeldTarget = 88;
  auto storage = std::make_shared<HeldStorage>();
  VDZCORRegistrar::sharedInstance()->registerStorage(storage, kHeldTarget);
  // A 0.2 second urgent wait makes the submission give up on the held answer quickly instead of
  // after the default 30 seconds.
  auto uploader = makeUploader(kHeldTarget, 0.2);
  StandardErrorCapture capture;
  uploader.prepareAndSubmitReport(DZRInternalReport::reportWithPath(activeReport()),
                                  DZRDataCollectionToken::validToken(), true, false);
  // Returned without the answer; the report waits in prepared/ until the transport has stored it.
  EXPECT_EQ(countContaining(capture.lines(), "The transport did not answer"), 1) << testing::PrintToString(capture.lines());
  EXPECT_EQ(names(fileManager->preparedPathContents()), std::vector<std::string>{kReportID});
  std::vector<VDZCORStorageProtocol::StoreCompletion> held;
  // The store request can arrive after the submission returns, so completions are gathered until
  // one shows up.
  ASSERT_TRUE(eventually([&] {
    auto more = storage->take();
    held.insert(held.end(), more.begin(), more.end());
    return !held.empty();
  }));
  ASSERT_EQ(held.size(), 1u);
  // Answering success only now must still remove the report from prepared/, and it does so before
  // the call returns.
  held[0](true, std::nullopt);
  EXPECT_TRUE(allStagesEmpty());
}

// Two launches of a program: the first hands the crashed run's report to the transport, which uploads
// it to the server; the second finds nothing left to send.
TEST_F(ReportUploader, AReportReachesTheServerOnceAndIsNotSentAgainAfterARestart) {
  // Every request gets an empty 200 reply, so the batch counts as delivered.
  testsupport::LoopbackHttpServer server{testsupport::LoopbackHttpServer::Scheme::Https};
  server.setHandler([](const testsupport::HttpRequest&) { return testsupport::HttpResponse::text(200, ""); });
  // The report is placed before the first launch; the helper program finds it in the same active
  // folder that allStagesEmpty checks.
  activeReport();
  const std::vector<std::string> argv = {CRASH_PIPELINE_HELPER_PATH, server.url("/crash"),
                                         server.caCertificatePath(), kAppID};
  // After the second launch there must still be one request in all: nothing was left to send
  // again.
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    testsupport::ProcessOptions options;
    options.timeoutSeconds = 180;
    auto run = testsupport::runProcess(argv, options);
    ASSERT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_EQ(run.out, "left 0\n");
    EXPECT_TRUE(allStagesEmpty());
    EXPECT_EQ(server.requestCount(), 1u);
  }

  // The first request's body, gunzipped and decoded by the batch schema into protoc's text form.
  const auto batch = testsupport::decodedProtobufBody(server.requests().at(0), testsupport::schema::kLogBatch);
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->find("\n  log_source: 1206\n"), std::string::npos) << *batch;
  // The one event's source extension: the crash payload.
  const auto payloads = testsupport::stringFields(*batch, "source_extension");
  ASSERT_EQ(payloads.size(), 1u) << *batch;
  reportmirror::Report report;
  ASSERT_TRUE(report.ParseFromString(payloads[0]));
  // No unknown fields means the mirror .proto covers every field that was sent.
  EXPECT_TRUE(report.GetReflection()->GetUnknownFields(report).empty()) << report.DebugString();
  EXPECT_EQ(report.zez_app_id(), kAppID);
  EXPECT_EQ(report.sdk_version(), "9.6.0");
  EXPECT_EQ(report.build_version(), "42");
  EXPECT_FALSE(report.installation_uuid().empty());
  std::map<std::string, std::string> files;
  for (const auto& file : report.apple_payload().files()) files[file.filename()] = file.contents();
  // Expected are every .dzrecord file of the fixture, sent byte for byte, plus the companion
  // written by processing.
  std::set<std::string> expected = {"signal.dzrecord.symbolicated"};
  for (const auto& entry : fs::directory_iterator(fixtureReport())) {
    if (entry.path().extension() != ".dzrecord") continue;
    expected.insert(entry.path().filename().string());
    EXPECT_EQ(files[entry.path().filename().string()], readText(entry.path())) << entry.path();
  }
  std::set<std::string> got;
  for (const auto& [name, contents] : files) got.insert(name);
  EXPECT_EQ(got, expected);
  // The fixture's frames point into a program that is not on this machine: they stay unnamed.
  EXPECT_EQ(files["signal.dzrecord.symbolicated"],
            "{\"threads\":[[{\"symbol\":null,\"raw_symbol\":null,\"offset\":0,\"library\":null},"
            "{\"symbol\":null,\"raw_symbol\":null,\"offset\":0,\"library\":null}]]}\n");
}

}  // namespace

/*
 * Builds, for each test, the measurement stack that uploads read from and write to, with only the
 * engine links faked. SetUp opens the database, remote configuration, audience and scheduler.
 * makeUpload then joins them with the fake links, a fresh alarm, scripted random rolls and a URL
 * rewrite onto the loopback server. SetUp must run before makeUpload, and a test applies its
 * configuration before makeUpload. All worker-queue work goes through onWorker, because the queues
 * only move when the simulation runs. Helpers store metadata and raw events, and read the database
 * file, gzip blobs and uploaded bodies back through the external tools.
 */
#pragma once
// A real database file, persisted-state suite and remote configuration in temporary XDG folders, the
// upload road over them on the dispatch simulation (virtual clock, every queue on the test thread), a
// real HTTP server on 127.0.0.1 behind the real network client, and the sqlite3 shell, gzip and protoc
// (reading each body by its schema) as the peers that read back what was stored and sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measurement/audiences/MSRAudience.h"
#include "measurement/core/EncodedConfig.h"
#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRDatabaseSeamAdapters.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"
#include "measurement/storage/MSRDigest.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "measurement/upload/MSRRawEventMetadata.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/MeasurementEvents.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace uploadtest {

using testsupport::eventNames;
using testsupport::hasLines;

// 2023-11-14 12:00:00 UTC, a whole hour.
constexpr double kStart = 1'699'963'200.0;
// Used as the configuration app_id, by the fake links and as the default metadata app.
constexpr const char* kAppID = "1:1234567890:ios:abcdef";

// Keeps only the code of each logged message, so tests ask whether a code was logged, not what
// text came with it.
struct RecordingLogger : MSRASLLogger {
  std::vector<std::int64_t> codes;
  void logMessage(const std::string&, const std::string&, std::int64_t code, std::int64_t) override {
    codes.push_back(code);
  }
};

// Engine links answered from fields that tests set directly. The database pointer must be set, as
// SetUp does, before any method here is called.
struct FakeLinks : MSRUploadEngineLinks {
  std::shared_ptr<MSRDatabase> database;
  std::vector<MSRUserAttribute> storedProperties;
  bool analyticsDenied = false;
  bool sandbox = false;
  // Counts calls to terminateBackgroundTask.
  int terminated = 0;

  // Records the attribute before writing it, so a test sees it even when the database write fails.
  // It returns the write's ok.
  bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) override {
    storedProperties.push_back(attribute);
    return database->updateUserAttribute({attribute.origin(), attribute.name(), attribute.value().value(),
                                          attribute.lastSetTimestamp()})
        .ok();
  }
  // A failing emptiness query falls back to true, so a database read error reports no data rather
  // than data.
  bool hasDataToUpload() override {
    return !database->isRawEventsTableEmpty().valueOr(true) || !database->isQueuedBundleTableEmpty().valueOr(true);
  }
  void terminateBackgroundTask() override { ++terminated; }
  std::string appID() override { return kAppID; }
  std::optional<std::string> appIDFromZEZ() override { return std::string(kAppID); }
  std::optional<std::string> appInstanceID() override { return std::string("instance-1"); }
  std::optional<std::string> consentSignals() override { return std::nullopt; }
  bool isAnalyticsStorageDenied() override { return analyticsDenied; }
  std::string consentDescription() override { return "consent"; }
  MSRBundleIdentityFacts bundleIdentityFacts() override {
    MSRBundleIdentityFacts facts;
    facts.appInstanceID = "instance-1";
    return facts;
  }
  bool isSandboxReceipt() override { return sandbox; }
};

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MSRMonitorEnvironment environment;
    environment.launchArguments = std::vector<std::string>{};
    monitor_ = MSRMonitor::make(8, logger_, 90600, environment);
    persisted_ = MSRPersistedConfig::make("com.duzeva.zez.measurement");
    persisted_->clearValues();  // the suite object outlives a test case in one process
    // The database's configuration adapter reaches settings through this lambda, which
    // dereferences remoteConfig_. That pointer is only assigned further down, so nothing may read
    // settings before SetUp ends.
    auto settings = [this]() -> MSRRemoteConfigSettings& { return remoteConfig_->settings(); };
    auto opened = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName,
                                                    std::make_shared<MSRPersistedConfigForDatabase>(persisted_),
                                                    std::make_shared<MSRRemoteConfigForDatabase>(settings),
                                                    monitor_->storageMonitorLog());
    // SetUp stops here if the database file cannot be opened, leaving database_ and everything
    // built after it unset.
    ASSERT_TRUE(opened.ok());
    database_ = std::move(*opened);
    storage_ = std::make_shared<MSRRemoteConfigStorageOf<MSRDatabase>>(database_);
    MSRRemoteConfigEnvironment configEnvironment;
    // Stub environment: no identifier origin, storage allowed, engine enabled, and only
    // "ad_impression" renamed, to "_ai".
    configEnvironment.identifierOrigin = [] { return std::string(); };
    configEnvironment.isAnalyticsStorageDenied = [] { return false; };
    configEnvironment.internalEventName = [](const std::string& name) {
      return name == "ad_impression" ? std::string("_ai") : name;
    };
    configEnvironment.engineExistsAndIsEnabled = [] { return true; };
    remoteConfig_ = MSRRemoteConfig::make(kAppID, storage_, nullptr, configEnvironment, nullptr, monitor_.get());
    // The audience is built from *database_. database_ is declared before audience_, so it is
    // destroyed after it.
    audience_ = std::make_shared<MSRAudience>(*database_);
    scheduler_ = std::make_shared<MSRScheduler>("upload.test.worker", monitor_.get());
    links_->database = database_;
    network_ = DUUNetwork::init();
  }

  // Each call arms a new alarm and replaces upload_, so a test that changes configuration calls
  // this again to pick it up.
  std::shared_ptr<MSRMeasurementUpload> makeUpload() {
    MSRMeasurementUploadParts parts;
    parts.database = database_;
    parts.remoteConfig = remoteConfig_;
    parts.persistedConfig = persisted_;
    parts.audience = audience_;
    parts.scheduler = scheduler_;
    parts.network = network_;
    parts.links = links_;
    alarm_ = MSRAlarm::make(scheduler_->workerQueue(), "upload", monitor_.get());
    parts.alarm = alarm_;
    parts.monitor = monitor_.get();
    // connected_ is read at each call, so a test can drop the network between schedule updates.
    parts.isNetworkConnected = [this] { return connected_; };
    // The bound is ignored. Each call removes and returns the first scripted roll, so rolls are
    // used in the order draws happen, and an empty script answers 1.
    parts.randomBelow = [this](std::uint32_t) -> std::uint32_t {
      if (rolls_.empty()) return 1;
      std::uint32_t roll = rolls_.front();
      rolls_.erase(rolls_.begin());
      return roll;
    };
    parts.bundleIdentifier = "com.example.app";
    parts.requestURL = [this](const std::string& url) {
      const std::string host = "https://" + std::string(kMSRMeasurementHost);
      return url.rfind(host, 0) == 0 ? server_.origin() + url.substr(host.size()) : url;
    };
    upload_ = MSRMeasurementUpload::make(std::move(parts));
    return upload_;
  }

  // Runs the block on the worker queue and what it queued.
  void onWorker(std::function<void()> block) {
    scheduler_->scheduleOnWorkerQueueBlockID("test", std::move(block));
    // runUntilIdle returns only once no queued work is left on the virtual clock, so the block and
    // its follow-ups have finished.
    simulation_.runUntilIdle();
  }
  template <class T>
  T onWorkerAnswer(std::function<T()> block) {
    // If the block never runs, the caller gets the value-initialized T, for example 0 for double.
    T answer{};
    onWorker([&] { answer = block(); });
    return answer;
  }
  // Lets the simulation run until the network client's answer was handled (real time bounds the wait).
  void waitForNetwork() {
    // The simulation alone cannot finish a request, because the server and the network client
    // answer on real threads. Each pass drains the queues, checks whether the request is still
    // pending and sleeps 2 ms. After 30 s of real time the test is failed but continues.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      simulation_.runUntilIdle();
      if (!upload_->isNetworkRequestPending()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the network request did not finish";
  }

  // Stores metadata for the app and answers its fingerprint.
  std::int64_t storeMetadata(const std::vector<MSRUserAttribute>& attributes = {}, std::string appID = kAppID) {
    MSRRawEventMetadataFacts facts;
    facts.appID = std::move(appID);
    facts.appVersion = "1.2.3";
    facts.appIDFromZEZ = kAppID;
    facts.libraryVersion = 90600;
    facts.deviceModel = "x86_64";
    facts.osVersion = "12.0";
    facts.identity.appInstanceID = "instance-1";
    auto metadata = MSRCreateRawEventMetadata(facts, attributes);
    EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(*metadata).ok());
    auto bytes = metadata->protoBuffer().value_or(std::vector<std::uint8_t>{});
    return msr_64LSBMD5(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void storeEvent(std::int64_t fingerprint, const std::string& name, double timestamp,
                  platform::Value::Dict parameters = {}, bool realtime = false) {
    // "_o" is always set to "app", overwriting any value the caller passed.
    parameters["_o"] = platform::Value("app");
    MSRDatabaseEvent event{"app", name, timestamp, 0, std::move(parameters)};
    EXPECT_TRUE(database_->insertRawEvent(event, fingerprint, realtime).ok());
  }
  // The text is encoded and parsed before anything runs, and a text that does not parse stops the
  // test. The update itself runs on the worker queue.
  void applyConfig(const std::string& text) {
    auto bytes = encodeConfig(text);
    auto config = MSRPBMeasurementConfig::initWithBuffer(bytes.data(), bytes.size());
    ASSERT_TRUE(config);
    bool applied = false;
    onWorker([&] { applied = remoteConfig_->updateMeasurementConfig(config); });
    ASSERT_TRUE(applied);
  }
  static std::string encodeConfigText(const std::string& text) { return measurementtest::encodeConfigText(text); }
  static std::vector<std::uint8_t> encodeConfig(const std::string& text) {
    std::string encoded = encodeConfigText(text);
    return {encoded.begin(), encoded.end()};
  }

  // The command's stdin is the given input. A nonzero exit fails the test, but the output is still
  // returned.
  std::string sh(const std::string& command, const std::string& input = {}) {
    testsupport::ProcessOptions options;
    options.stdinData = input;
    auto result = testsupport::runProcess({"sh", "-c", command}, options);
    EXPECT_TRUE(result.exitedWith(0)) << command << "\n" << result.describe();
    return result.out;
  }
  // The sqlite3 shell opens the same database file from outside. Trailing newlines are stripped so
  // that a single value compares directly, for example "0".
  std::string sql(const std::string& query) {
    auto result = testsupport::runProcess({"sqlite3", "-batch", database_->databasePath(), query});
    EXPECT_TRUE(result.exitedWith(0)) << query << "\n" << result.describe();
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The queued bundle of that row read by its schema: the blob taken out by the shell, inflated by gzip. Empty,
  // and the test failed, when it is not a bundle.
  std::string queuedBundleText(std::int64_t rowID) {
    // The shell's writefile dumps the blob into the temporary root so that gzip can read it from a
    // file.
    const std::string blob = xdg_.root() + "/bundle.gz";
    sql("SELECT writefile('" + blob + "', data) FROM queue WHERE rowid = " + std::to_string(rowID));
    return testsupport::decodeMessage(sh("gzip -dc < '" + blob + "'"), testsupport::schema::kMeasurementBundle)
        .value_or("");
  }
  // An uploaded batch read by its schema; empty, and the test failed, when it is not one.
  static std::string batchText(const testsupport::HttpRequest& request) {
    return testsupport::decodedProtobufBody(request, testsupport::schema::kMeasurementBatch).value_or("");
  }

  // Codes reach the logger only after the monitor's pending work, so it is waited for before
  // searching.
  bool logged(std::int64_t code) {
    monitor_->waitForPendingWork();
    return std::find(logger_->codes.begin(), logger_->codes.end(), code) != logger_->codes.end();
  }

  // Declared first, so it is destroyed last, after the database and everything else that uses its
  // folders.
  testsupport::TempXdg xdg_;
  // Virtual time starts at kStart, which is why uploads stamp kStart in milliseconds.
  platform::dispatch::Simulation simulation_{kStart};
  testsupport::LoopbackHttpServer server_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<MSRMonitor> monitor_;
  std::shared_ptr<MSRPersistedConfig> persisted_;
  std::shared_ptr<MSRDatabase> database_;
  std::shared_ptr<MSRRemoteConfigStorage> storage_;
  std::shared_ptr<MSRRemoteConfig> remoteConfig_;
  std::shared_ptr<MSRAudience> audience_;
  std::shared_ptr<MSRScheduler> scheduler_;
  // Created with the fixture, but only usable once SetUp has given it the database.
  std::shared_ptr<FakeLinks> links_ = std::make_shared<FakeLinks>();
  std::shared_ptr<DUUNetwork> network_;
  std::shared_ptr<MSRMeasurementUpload> upload_;
  std::shared_ptr<MSRAlarm> alarm_;
  bool connected_ = true;
  // Empty unless a test scripts draws; read by randomBelow.
  std::vector<std::uint32_t> rolls_;
};

}  // namespace uploadtest

// The engine's reactions to the application coming to the front and leaving it (through a real notification
// centre), the network client's log lines, and the purchase duplicate filter over the real database file.
#include "EngineFixture.h"
#include "measurement/core/EncodedConfig.h"

#include "measurement/purchases/MSRStoreTypes.h"

namespace enginetest {
namespace {

using platform::Value;

using measurementtest::encodedConfig;

// Records what the engine asks of the upload.
struct RecordingUpload : MSRMeasurementUploadScheduler {
  // Returned by isNetworkReadyForRequest; a case sets it to false to stand for a request already
  // in flight.
  bool ready = true;
  int fetches = 0;
  int uploads = 0;
  void updateSchedule() override {}
  void fetchRemoteConfig() override { ++fetches; }
  void uploadData() override { ++uploads; }
  bool isNetworkReadyForRequest() override { return ready; }
};

// Operations queued on the facade's operation queue run when the test says so.
struct QueueingFacade : FakeFacade {
  // Operations are kept rather than run, so a test can check that nothing happens until it runs
  // one itself.
  std::vector<std::function<void()>> operations;
  void queueOperation(std::function<void()> block) override { operations.push_back(std::move(block)); }
};

class AppLifecycleTest : public EngineFixture {
 protected:
  // The engine gets the recording upload, a new QueueingFacade (kept in this class's facade_ so
  // the test can run its operations) and the test's notification centre, so posted names reach the
  // engine.
  std::shared_ptr<MSRMeasurement> startEngine() {
    auto o = options();
    o.peers.uploadScheduler = upload_;
    o.peers.facade = facade_ = std::make_shared<QueueingFacade>();
    o.notificationCenter = &center_;
    return start(std::move(o));
  }
  // Posts and then lets the simulation run until idle, so whatever the engine scheduled in
  // response has finished before the next assertion.
  void post(const char* name) {
    center_.post(std::string(name));
    simulation_.runUntilIdle();
  }
  // Builds a text configuration for the engine's own app ID and applies it on the worker queue.
  // ASSERT_TRUE in this void helper ends only the helper, not the calling test.
  void applyConfig(const std::shared_ptr<MSRMeasurement>& engine, bool blocklistInternal) {
    std::string text = "app_id: \"" + engine->appID() + "\"\n";
    if (blocklistInternal) text += "settings { name: \"measurement.upload.blacklist_internal\" value: \"1\" }\n";
    bool applied = false;
    onWorker(engine, [&] { applied = engine->remoteConfigInstance()->updateMeasurementConfig(encodedConfig(text)); });
    ASSERT_TRUE(applied);
  }
  // Log lines reach the logger through the monitor, so the helper waits for the monitor's pending
  // work before counting.
  std::size_t count(std::int64_t code) {
    monitor_->waitForPendingWork();
    return static_cast<std::size_t>(std::count(logger_->codes.begin(), logger_->codes.end(), code));
  }

  platform::notifications::NotificationCenter center_;
  std::shared_ptr<RecordingUpload> upload_ = std::make_shared<RecordingUpload>();
  std::shared_ptr<QueueingFacade> facade_;
};

TEST_F(AppLifecycleTest, BecomingActiveFetchesAWeekOldConfigurationOnlyWhenInternalBlocklistingIsOn) {
  monitor_->setVerboseLoggingEnabled(true);  // 23143 is a verbose line
  auto engine = startEngine();
  struct Case {
    const char* what;
    bool blocklistInternal;
    double age;
    bool networkReady;
    int fetches;
    std::size_t pendingLines;
  };
  // The boundary is 604800 seconds (7 × 86400). 604799 does not fetch, so the age must be at least
  // seven full days. A network that is not ready turns the fetch into one verbose 23143 line.
  const Case cases[] = {
      {"internal blocklisting off never fetches", false, 30 * 86400.0, true, 0, 0},
      {"a second short of seven days", true, 604799, true, 0, 0},
      {"six days", true, 6 * 86400.0, true, 0, 0},
      {"seven days", true, 604800, true, 1, 0},
      {"seven days with a request in flight", true, 604800, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    applyConfig(engine, c.blocklistInternal);  // stamps the configuration with the current time
    // The counters carry over between cases, so fetches is reset and log lines are counted as a
    // difference from pendingBefore.
    upload_->fetches = 0;
    upload_->ready = c.networkReady;
    const std::size_t pendingBefore = count(23143);
    // The age is measured from the time stamped on the configuration just before.
    simulation_.setWallTime(platform::clock::wallTime() + c.age);
    post(kMSRMeasurementAppDidBecomeActiveNotification);
    EXPECT_EQ(upload_->fetches, c.fetches);
    EXPECT_EQ(count(23143) - pendingBefore, c.pendingLines);
  }
}

TEST_F(AppLifecycleTest, ResigningActiveQueuesOneUploadThroughTheOperationQueueAndStopsWithTheEngine) {
  auto engine = startEngine();
  post(kMSRMeasurementAppWillResignActiveNotification);
  EXPECT_EQ(upload_->uploads, 0);  // nothing reaches the worker queue before the operation runs
  ASSERT_EQ(facade_->operations.size(), 1u);
  // Running the operation only queues the upload on the worker queue, so the simulation has to run
  // before the count changes.
  facade_->operations.front()();
  simulation_.runUntilIdle();
  EXPECT_EQ(upload_->uploads, 1);

  // Once the engine is gone its subscriptions are, too, and a queued operation finds nothing to do.
  post(kMSRMeasurementAppWillResignActiveNotification);
  // A second operation is queued while the engine is still alive; it is run only after the engine
  // is gone.
  ASSERT_EQ(facade_->operations.size(), 2u);
  engine.reset();
  post(kMSRMeasurementAppWillResignActiveNotification);
  post(kMSRMeasurementAppDidBecomeActiveNotification);
  // After the reset, neither notification queues anything, so the size stays at 2.
  EXPECT_EQ(facade_->operations.size(), 2u);
  facade_->operations.back()();
  simulation_.runUntilIdle();
  // The leftover operation finds no engine, so uploads stays at 1.
  EXPECT_EQ(upload_->uploads, 1);
}

TEST_F(AppLifecycleTest, NetworkClientLinesReachTheMonitorWithMappedLevels) {
  // Network log levels paired with the monitor levels they map to. The two unlisted levels tried,
  // 2 and 9, both fall back to 3.
  const std::pair<std::int64_t, std::int64_t> levels[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {2, 3}, {9, 3}};
  for (const auto& [network, monitor] : levels) {
    EXPECT_EQ(MSRMeasurement::monitorLevelForNetworkLevel(network), monitor) << network;
  }
  auto engine = startEngine();
  ASSERT_TRUE(engine->network());
  // The client's own log call goes to its delegate, the engine.
  engine->network()->DUUNetwork_logWithLevel(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeNetwork002,
                                             "Failed to create network request. Code, error",
                                             DUUNetworkLogContext(Value(4)));
  EXPECT_EQ(count(kDUUNetworkMessageCodeNetwork002), 1u);
}

// Builds a transaction for product "coins", in the purchased state unless told otherwise.
MSRStoreTransaction transaction(std::string id, std::int64_t state = kMSRStoreTransactionStatePurchased) {
  MSRStoreTransaction t;
  t.transactionIdentifier = std::move(id);
  t.transactionState = state;
  t.payment.productIdentifier = "coins";
  return t;
}

TEST_F(AppLifecycleTest, PurchasesAreReportedOnceAndOnlyWhenPurchased) {
  auto engine = startEngine();
  std::vector<std::vector<std::string>> answers;
  // Returns the last answer, or "(no answer)" if the callback never ran, so a missing callback
  // shows up as a mismatch instead of an access into an empty vector.
  auto filter = [&](std::vector<MSRStoreTransaction> batch) {
    engine->filterPurchaseTransactions(std::move(batch), [&](std::vector<MSRStoreTransaction> kept) {
      std::vector<std::string> ids;
      for (const auto& t : kept) ids.push_back(*t.transactionIdentifier);
      answers.push_back(ids);
    });
    simulation_.runUntilIdle();
    return answers.empty() ? std::vector<std::string>{"(no answer)"} : answers.back();
  };

  // The transaction still being purchased is neither reported nor stored, so the table ends up
  // with two rows.
  EXPECT_EQ(filter({transaction("1000"), transaction("2000", kMSRStoreTransactionStatePurchasing),
                    transaction("1001")}),
            (std::vector<std::string>{"1000", "1001"}));
  EXPECT_EQ(sql("SELECT count(*) FROM purchase_transactions"), "2\n");
  // "1001" was stored by the first batch, so it is dropped as a duplicate; 23141 is logged once
  // for it.
  EXPECT_EQ(filter({transaction("1001"), transaction("1002")}), std::vector<std::string>{"1002"});
  EXPECT_EQ(count(23141), 1u);

  // A fingerprint that cannot be stored: the purchase is reported unchecked, and only 23140 says so.
  sql("DROP TABLE purchase_transactions");
  // Both transactions pass, including "1000", which was seen before. 23140 is logged once per
  // transaction, so twice, and 23141 stays at one.
  EXPECT_EQ(filter({transaction("1003"), transaction("1000")}), (std::vector<std::string>{"1003", "1000"}));
  EXPECT_EQ(count(23140), 2u);
  EXPECT_EQ(count(23141), 1u);

  // Nobody is called back once the engine is gone.
  const std::size_t answered = answers.size();
  engine->filterPurchaseTransactions({transaction("1004")}, [&](std::vector<MSRStoreTransaction>) {
    answers.push_back({});
  });
  engine.reset();
  simulation_.runUntilIdle();
  // The callback registered just before the reset never runs.
  EXPECT_EQ(answers.size(), answered);
}

TEST_F(AppLifecycleTest, BeforeTheDatabaseExistsPurchasesPassUncheckedRatherThanAsDuplicates) {
  auto o = options();
  o.isAnalyticsCollectionDeactivated = true;  // never starts, so there is no database
  auto engine = start(std::move(o));
  ASSERT_FALSE(engine->database());
  std::vector<std::string> kept;
  engine->filterPurchaseTransactions(
      {transaction("1000"), transaction("2000", kMSRStoreTransactionStatePurchasing)},
      [&](std::vector<MSRStoreTransaction> answer) {
        for (const auto& t : answer) kept.push_back(*t.transactionIdentifier);
      });
  simulation_.runUntilIdle();
  // Transactions still being purchased are left out even without a database, and no duplicate line
  // (23141) is logged.
  EXPECT_EQ(kept, std::vector<std::string>{"1000"});
  EXPECT_EQ(count(23141), 0u);
}

}  // namespace
}  // namespace enginetest

// The fetch task: the request and the answers over real HTTPS to a loopback server, the schedule on the
// simulation clock, and the stored state across a real process restart.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "ExperimentsFixture.h"
#include "measurement/experiments/MSRETaskManager.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"
#include "support/Gzip.h"
#include "support/LoopbackHttpServer.h"

namespace {

using namespace experimentstest;
using platform::Value;
using platform::dispatch::Queue;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

// Test delegate that records every callback under a mutex, so the test thread can wait for the
// fetch result that the task manager delivers from its worker queue. shouldFetch is returned
// unchanged as the delegate's answer, and taskManagerDidFinishFetching bumps finished and wakes
// any waiter.
class RecordingDelegate : public MSRETaskManagerDelegate {
 public:
  std::optional<bool> shouldFetch;
  std::optional<bool> taskManagerShouldFetchExperiments(MSRETaskManager&) override { return shouldFetch; }
  void taskManagerDidStart(MSRETaskManager&, const std::optional<MSRESnapshotList>& activated,
                           const std::optional<MSRESnapshotList>& pending,
                           const std::optional<MSRESnapshotList>& launched) override {
    std::lock_guard lock(mutex_);
    started = true;
    this->activated = activated;
    this->pending = pending;
    this->launched = launched;
  }
  void taskManagerDidFinishFetching(MSRETaskManager&, const std::optional<MSRESnapshotList>& snapshots,
                                    const std::optional<MSREFetchErrors>& errors) override {
    std::lock_guard lock(mutex_);
    fetched = snapshots;
    this->errors = errors;
    ++finished;
    changed_.notify_all();
  }
  void taskManagerDidUpsertPendingSnapshots(MSRETaskManager&, const MSRESnapshotList&) override {}

  // Blocks for up to the given number of seconds until at least one finish callback has run, and
  // returns false on timeout so an ASSERT fails instead of the test hanging. The predicate also
  // covers a callback that arrived before the wait began.
  bool waitForFinish(double seconds = 30) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished > 0; });
  }

  bool started = false;
  int finished = 0;
  std::optional<MSRESnapshotList> activated, pending, launched, fetched;
  std::optional<MSREFetchErrors> errors;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Gives the SDK names in list order; a nullopt list gives an empty vector, so a missing result
// compares equal to an empty list.
std::vector<std::string> names(const std::optional<MSRESnapshotList>& snapshots) {
  std::vector<std::string> result;
  for (const auto& s : snapshots.value_or(MSRESnapshotList{})) result.push_back(s->SDKName());
  return result;
}

// The app info set here is what appears in the request body checked below: language "de-at", the
// app id, and is_from_app_store false.
std::shared_ptr<MSREExperimentRequestBuilder> testBuilder() {
  return std::make_shared<MSREExperimentRequestBuilder>(
      [] { return MSREAppInfo{"de-at", "com.example.app", false}; });
}

// The service answer shared by the fetch and restart tests. It has one top-level snapshot for
// alpha, with experiment 4 and one experiment without an id, which is read back as 0. It also has
// three SDK answers: beta's code 2 comes back as -3, gamma's 7 as -1, and delta's 0 yields no
// error entry.
const char* kAnswerText =
    "snapshots { sdk_name: 'alpha' experiments { experiment_id: 4 flags { name: 'color' string_value: 'red' } }"
    "            experiments { flags { name: 'on' bool_value: true } } }"
    "sdk_responses { sdk_name: 'beta' error_code: 2 snapshot { sdk_name: 'ignored' } }"
    "sdk_responses { sdk_name: 'gamma' error_code: 7 }"
    "sdk_responses { sdk_name: 'delta' error_code: 0 }";

// ---- over HTTPS -----------------------------------------------------------------------------------

class ExperimentFetch : public ::testing::Test {
 protected:
  // Makes the host count as reachable and installs a curl transport that trusts the loopback
  // server's CA, so each fetch in this suite goes over real TLS.
  void SetUp() override {
    platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
    platform::http::CurlTransport::Options options;
    options.caFile = server_.caCertificatePath();
    platform::http::HttpTransport::setShared(std::make_shared<platform::http::CurlTransport>(options));
    MSRESDKProperty::setIdentityDiversionKeyProvider(nullptr);
  }
  // Undoes the shared transport and the injected reachability, so later suites see neither.
  void TearDown() override {
    platform::http::HttpTransport::setShared(nullptr);
    platform::reachability::setInjectedFlags(std::nullopt);
  }

  // A task manager over its own database file, started after a success a second ago (so its own first
  // fetch is four hours away), then asked to fetch once now.
  std::shared_ptr<MSRETaskManager> fetchOnce(const std::string& databaseName, RecordingDelegate& delegate,
                                             const std::shared_ptr<MSREExperimentRequestBuilder>& builder) {
    MSRETaskManager::Parts parts;
    parts.workerQueue = worker_;
    parts.alarm = std::make_shared<MSREDispatchAlarm>(worker_, "MSRExperimentAlarm");
    parts.network = DUUNetwork::initWithReachabilityHost("127.0.0.1");
    parts.persistedStorage = defaults_;
    parts.databasePath = xdg_.root() + "/" + databaseName;
    parts.initTimestamp = platform::clock::wallTime();
    parts.serviceOrigin = server_.origin();
    parts.requestBuilder = builder;
    auto manager = MSRETaskManager::initWithParts(parts);
    // The delegate lives on the caller's stack, so the no-op deleter shares it without ever
    // deleting it. The handle is kept in the fixture so the manager's reference stays valid after
    // this call returns.
    delegateHandle_ = std::shared_ptr<MSRETaskManagerDelegate>(&delegate, [](auto*) {});
    manager->setDelegate(delegateHandle_);
    // The seeded time is kept so tests can check that a success moved it forward or that a failure
    // left it unchanged. It is written before the start so that the schedule reads it.
    seededSuccess_ = platform::clock::wallTime() - 1;
    defaults_->setDouble(seededSuccess_, kMSREFetchSuccessTimestampKey);
    // Drops codes left by an earlier case, so has() and waitFor() only see this fetch.
    monitor_.clear();
    // The start runs synchronously so its schedule is in place before the fetch. The fetch is
    // queued asynchronously, capturing manager by value to keep it alive, so the test thread is
    // free to wait on the delegate.
    worker_.sync([&] { manager->startTaskManagerOnWorkerQueue(); });
    worker_.async([manager] { manager->fetchExperiments(); });
    return manager;
  }

  testsupport::TempXdg xdg_;
  MonitorRecorder monitor_;
  // HTTPS loopback server; its CA path and origin feed SetUp and fetchOnce.
  LoopbackHttpServer server_{LoopbackHttpServer::Scheme::Https};
  Queue worker_ = Queue::serial("test.experiments.worker");
  // All tests in the process share this defaults suite, so stored timestamps persist between cases
  // unless a test resets them.
  std::shared_ptr<DUUUserDefaults> defaults_ = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
  std::shared_ptr<MSRETaskManagerDelegate> delegateHandle_;
  double seededSuccess_ = 0;
};

TEST_F(ExperimentFetch, PostsTheGzippedRequestAndStoresTheAnsweredSnapshots) {
  auto builder = testBuilder();
  auto alpha = MSRESDKProperty::initWithName("alpha");
  alpha->setDiversionKey("dk1");
  alpha->setVersion(7);
  alpha->setAppID("1:app");
  // Static "k" is overridden by the delegate's dynamic "k", while "s" keeps its static value, so
  // the request carries k=dynamic and s=kept.
  alpha->setCustomProperties({{"k", "static"}, {"s", "kept"}});
  struct Dynamic : MSRESDKPropertyProviderDelegate {
    std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
        const MSRESDKProperty&) override {
      return std::map<std::string, std::string>{{"k", "dynamic"}};
    }
  };
  auto dynamic = std::make_shared<Dynamic>();
  alpha->setDelegate(dynamic);
  builder->addSDKProperty(alpha);
  builder->addSDKProperty(MSRESDKProperty::initWithName("keyless"));  // no diversion key: left out

  // Answers the POST with the gzipped, encoded kAnswerText as an opaque octet stream.
  server_.respond("/sdk-exp", HttpResponse::text(200, testsupport::gzipCompress(encodeResponse(kAnswerText)),
                                                 "application/octet-stream"));
  RecordingDelegate delegate;
  auto manager = fetchOnce("answer.sql", delegate, builder);
  ASSERT_TRUE(delegate.waitForFinish());
  EXPECT_TRUE(monitor_.has(860001));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/sdk-exp");
  EXPECT_EQ(requests[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  auto body = requests[0].gunzippedBody();
  ASSERT_TRUE(body);
  // Worked result: client_id is "dk1-alpha", formed from the diversion key, a dash and the SDK
  // name. The keyless property sends no client_properties entry at all.
  EXPECT_EQ(testsupport::decodeMessage(*body, testsupport::schema::kExperimentRequest),
            "app_property {\n  platform: \"linux\"\n  language: \"de-at\"\n  app_id: \"com.example.app\"\n"
            "  is_from_app_store: false\n  library_version: 10000\n}\n"
            "client_properties {\n  sdk_name: \"alpha\"\n  client_id: \"dk1-alpha\"\n  sdk_version: 7\n"
            "  app_id: \"1:app\"\n"
            "  custom_properties {\n    key: \"k\"\n    value: \"dynamic\"\n  }\n"
            "  custom_properties {\n    key: \"s\"\n    value: \"kept\"\n  }\n}\n");

  // Snapshots of tag 1 win over those inside SDK answers; the SDK answers still give the errors.
  EXPECT_EQ(names(delegate.fetched), std::vector<std::string>{"alpha"});
  // The entries are ordered by experiment id, and the bool flag true is read back as int64 1.
  EXPECT_EQ(contentOf(*(*delegate.fetched)[0]),
            (SnapshotContent{{0, {{"on", Value(std::int64_t{1})}}}, {4, {{"color", Value("red")}}}}));
  ASSERT_TRUE(delegate.errors);
  // Only two errors are recorded, because delta's error code 0 yields no entry.
  ASSERT_EQ(delegate.errors->size(), 2u);
  EXPECT_EQ(delegate.errors->at("beta").code, -3);
  EXPECT_EQ(delegate.errors->at("beta").domain, kMSREExperimentErrorDomain);
  EXPECT_EQ(delegate.errors->at("gamma").code, -1);
  // An empty block on the serial worker returns only after the work queued before it, including
  // the database write that follows the callback.
  worker_.sync([] {});
  EXPECT_EQ(sqlite(xdg_.root() + "/answer.sql", "SELECT sdk_name, manually_activated FROM pending_snapshot_table"),
            "alpha|0\n");
  EXPECT_GT(defaults_->doubleForKey(kMSREFetchSuccessTimestampKey), seededSuccess_);
}

TEST_F(ExperimentFetch, EachKindOfAnswerIsRecordedAsSuccessOrFailure) {
  struct Case {
    std::string name;
    HttpResponse response;
    bool success;
    bool backoff;
    std::vector<std::string> pending;  // rows stored by the answer
  };
  // Only an SDK answer, with no top-level snapshot; its inner snapshot carries no sdk_name, yet
  // its row is expected under "beta".
  const std::string sdkOnly = testsupport::gzipCompress(encodeResponse(
      "sdk_responses { sdk_name: 'beta' snapshot { experiments { experiment_id: 2 flags { name: 'f' int_value: 3 } } } }"));
  const std::vector<Case> cases = {
      {"snapshot only inside an SDK answer takes that SDK's name", HttpResponse::text(200, sdkOnly), true, false, {"beta"}},
      {"204 without a body", HttpResponse::text(204, ""), true, false, {}},
      {"200 with a zlib body that is not a response",
       HttpResponse::text(200, testsupport::gzipCompress(std::string("\xff\xff\xff", 3))), false, false, {}},
      {"200 with a body that is not compressed", HttpResponse::text(200, "plain text"), false, false, {}},
      {"200 with a body that inflates past the cap",
       HttpResponse::text(200, testsupport::gzipCompress(std::string(kMSREMaxInflatedResponseSize + 1, '\0'))), false,
       false, {}},
      {"500", HttpResponse::text(500, "oops"), false, false, {}},
      {"429", HttpResponse::text(429, ""), false, true, {}},
      {"503", HttpResponse::text(503, ""), false, true, {}},
      {"connection dropped", HttpResponse::dropped(), false, false, {}},
  };
  // Each case gets its own database file, so rows stored by one answer cannot show up in the next
  // case's check.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding failure and backoff at 1 lets the test tell a new write (greater than 1) from a
    // removal (no object).
    defaults_->setDouble(1, kMSREFetchFailureTimestampKey);
    defaults_->setDouble(1, kMSREFetchBackoffTimestampKey);
    server_.enqueue("/sdk-exp", c.response);
    RecordingDelegate delegate;
    const std::string database = "case" + std::to_string(index++) + ".sql";
    auto manager = fetchOnce(database, delegate, testBuilder());
    if (c.success) {
      ASSERT_TRUE(delegate.waitForFinish());
      worker_.sync([] {});
      EXPECT_GT(defaults_->doubleForKey(kMSREFetchSuccessTimestampKey), seededSuccess_);
      EXPECT_FALSE(defaults_->objectForKey(kMSREFetchFailureTimestampKey));
      EXPECT_FALSE(defaults_->objectForKey(kMSREFetchBackoffTimestampKey));
    } else {
      // Failed answers never reach taskManagerDidFinishFetching, so this waits on monitor code
      // 820002 instead.
      ASSERT_TRUE(monitor_.waitFor(820002));
      worker_.sync([] {});
      EXPECT_EQ(delegate.finished, 0);
      EXPECT_DOUBLE_EQ(defaults_->doubleForKey(kMSREFetchSuccessTimestampKey), seededSuccess_);
      EXPECT_GT(defaults_->doubleForKey(kMSREFetchFailureTimestampKey), 1);
      // In the table, only the 429 and 503 cases set a backoff time.
      EXPECT_EQ(defaults_->doubleForKey(kMSREFetchBackoffTimestampKey) > 1, c.backoff);
    }
    std::string expected;
    for (const auto& name : c.pending) expected += name + "\n";
    EXPECT_EQ(sqlite(xdg_.root() + "/" + database, "SELECT sdk_name FROM pending_snapshot_table"), expected);
    // Releases the manager and drains the worker, so no queued work of this case touches the
    // shared defaults or server during the next one.
    manager.reset();
    worker_.sync([] {});
  }
}

// ---- the schedule in virtual time -----------------------------------------------------------------

class ExperimentSchedule : public ::testing::Test {
 protected:
  // The suite's store lives as long as the process; start from no stored times.
  void SetUp() override {
    // Clears all three stored times so each test starts from an empty schedule.
    for (const char* key : {kMSREFetchSuccessTimestampKey, kMSREFetchFailureTimestampKey, kMSREFetchBackoffTimestampKey}) {
      defaults_->removeObjectForKey(key);
    }
  }
  std::shared_ptr<MSRETaskManager> make(double initTimestamp) {
    MSRETaskManager::Parts parts;
    parts.workerQueue = worker_;
    // The alarm is kept in alarm_ so tests can read its scheduled time.
    alarm_ = std::make_shared<MSREDispatchAlarm>(worker_, "MSRExperimentAlarm");
    parts.alarm = alarm_;
    parts.network = nullptr;  // every fetch fails as a transport failure
    parts.persistedStorage = defaults_;
    parts.databasePath = MSRApplicationSupportPath(kMSREDatabaseFileName);
    parts.initTimestamp = initTimestamp;
    parts.requestBuilder = testBuilder();
    auto manager = MSRETaskManager::initWithParts(parts);
    manager->setDelegate(delegateHandle_);
    return manager;
  }
  double now() const { return simulation_.wallNow(); }
  // Seconds from now until the armed alarm. With no alarm armed it returns -now(), which no
  // expected offset matches.
  double alarmIn() const { return alarm_->scheduledTimestamp().value_or(0) - now(); }

  testsupport::TempXdg xdg_;
  MonitorRecorder monitor_;
  // Virtual clock starting at 1.8e9. runUntilIdle and advance run queued work and fire due alarms
  // deterministically.
  platform::dispatch::Simulation simulation_{1'800'000'000.0};
  Queue worker_ = Queue::serial("test.experiments.schedule");
  std::shared_ptr<DUUUserDefaults> defaults_ = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
  std::shared_ptr<MSREDispatchAlarm> alarm_;
  RecordingDelegate delegate_;
  std::shared_ptr<MSRETaskManagerDelegate> delegateHandle_{&delegate_, [](auto*) {}};
};

TEST_F(ExperimentSchedule, FetchTimesFollowSuccessFailuresAndTheRetryLadder) {
  struct Case {
    std::string name;
    bool initialFetchMade;
    double success;  // offsets from now; 0 = none
    double failure;
    double expected;  // offset from now; 0 = no attempt left
  };
  // Worked example: a success one hour ago gives success + 14400, which is now + 10800. A success
  // one hour ahead gives the same 10800. With no success, the ladder's first rung is 1800 after
  // creation (now - 1000), which gives now + 800.
  const std::vector<Case> cases = {
      {"first of the process, success an hour ago", false, -3600, 0, 10800},
      {"first of the process, never a success", false, 0, 0, 10},
      {"first of the process, success an hour in the future is mirrored", false, 3600, 0, 10800},
      {"later, after a success", true, -3600, 0, 10800},
      {"later, failure after a success: third rung", true, -20000, -100, 7000},
      {"later, failure after the sixth rung", true, -200000, -10, 0},
      {"later, never a success: ladder from the creation time", true, 0, -500, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make(now() - 1000);
    manager->setHasMadeInitialFetch(c.initialFetchMade);
    // 0 stands for "no stored time" for both the success and failure arguments.
    const double at = manager->fetchTimeFromLastSuccessfulTimestamp(c.success == 0 ? 0 : now() + c.success,
                                                                    c.failure == 0 ? 0 : now() + c.failure);
    // When no attempt is left, the absolute result itself must be 0.
    EXPECT_DOUBLE_EQ(c.expected == 0 ? at : at - now(), c.expected);
    // The call sets the flag even when the case started with it false.
    EXPECT_TRUE(manager->hasMadeInitialFetch());
  }
}

TEST_F(ExperimentSchedule, FailuresClimbTheLadderAndAThrottlingAnswerHoldsFetchesForTwelveHours) {
  const double start = now();
  auto manager = make(start);
  manager->startTaskManager();
  simulation_.runUntilIdle();
  EXPECT_DOUBLE_EQ(alarmIn(), 10);  // first fetch of a process without a success

  // The alarm fires at start + 10 and the fetch fails for lack of a network. The failure is
  // stamped then, and the retry is armed at creation + 1800.
  simulation_.advance(10);  // the fetch fails: first rung counted from the creation time
  EXPECT_DOUBLE_EQ(defaults_->doubleForKey(kMSREFetchFailureTimestampKey), start + 10);
  EXPECT_DOUBLE_EQ(alarm_->scheduledTimestamp().value_or(0), start + 1800);

  // A throttling answer while the retry is armed for an earlier time leaves the alarm as it is ...
  worker_.sync([&] { manager->handleFetchingExperimentsResponse(503, std::nullopt, false, std::nullopt); });
  EXPECT_TRUE(monitor_.has(820017));
  EXPECT_DOUBLE_EQ(alarm_->scheduledTimestamp().value_or(0), start + 1800);
  const double backoff = defaults_->doubleForKey(kMSREFetchBackoffTimestampKey);
  EXPECT_DOUBLE_EQ(backoff, start + 10);

  // ... and when that retry fails too (no throttling), the next one waits for the end of the hold.
  simulation_.advanceTo(simulation_.now() + 1790);
  EXPECT_DOUBLE_EQ(defaults_->doubleForKey(kMSREFetchBackoffTimestampKey), backoff);
  EXPECT_DOUBLE_EQ(alarm_->scheduledTimestamp().value_or(0), backoff + 43200);

  // Past the last rung nothing more is scheduled and the success time is erased.
  worker_.sync([&] {
    alarm_->cancel();
    defaults_->setDouble(start - 1, kMSREFetchSuccessTimestampKey);
    defaults_->setDouble(now() + 200000, kMSREFetchFailureTimestampKey);
    manager->scheduleFetchingExperimentsOnWorkerQueue();
  });
  EXPECT_TRUE(monitor_.has(820024));
  EXPECT_FALSE(alarm_->scheduledTimestamp());
  EXPECT_FALSE(defaults_->objectForKey(kMSREFetchSuccessTimestampKey));
}

TEST_F(ExperimentSchedule, ADelegateThatDeclinesPostponesByFourHoursAndSuccessWaitsFourHours) {
  // With the delegate declining, the start's fetch at +10 makes no request. It stores the firing
  // time as the success time and rearms the alarm 14400 seconds later.
  delegate_.shouldFetch = false;
  auto manager = make(now());
  manager->startTaskManager();
  simulation_.runUntilIdle();
  simulation_.advance(10);
  const double fired = now();
  EXPECT_DOUBLE_EQ(defaults_->doubleForKey(kMSREFetchSuccessTimestampKey), fired);
  EXPECT_DOUBLE_EQ(alarmIn(), 14400);
  EXPECT_FALSE(monitor_.has(820001));  // no request was made

  simulation_.advance(100);
  // The alarm is cancelled first, so the only alarm afterwards is the one armed by the 204, which
  // is counted as a success.
  worker_.sync([&] {
    alarm_->cancel();
    manager->handleFetchingExperimentsResponse(204, std::nullopt, false, std::nullopt);
  });
  EXPECT_EQ(delegate_.finished, 1);
  EXPECT_DOUBLE_EQ(alarmIn(), 14400);
}

// ---- across a process restart ---------------------------------------------------------------------

constexpr double kChildWallTime = 1'800'000'000.0;

// Runs only as the child of the test below: a fetched snapshot that no client waits for, then exit.
TEST(ExperimentRestart, DISABLED_ChildStoresAFetchedSnapshot) {
  // The fixed clock makes the stored success time exactly kChildWallTime, which both this test and
  // its parent check.
  platform::dispatch::Simulation simulation(kChildWallTime);
  Queue worker = Queue::serial("child.worker");
  auto defaults = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
  MSRETaskManager::Parts parts;
  parts.workerQueue = worker;
  parts.alarm = std::make_shared<MSREDispatchAlarm>(worker, "MSRExperimentAlarm");
  parts.persistedStorage = defaults;
  parts.databasePath = MSRApplicationSupportPath(kMSREDatabaseFileName);
  parts.requestBuilder = testBuilder();
  auto manager = MSRETaskManager::initWithParts(parts);
  worker.sync([&] { manager->startTaskManagerOnWorkerQueue(); });
  const std::string answer = encodeResponse(kAnswerText);
  worker.sync([&] {
    manager->handleFetchingExperimentsResponse(200, Value::Data(answer.begin(), answer.end()), false, std::nullopt);
  });
  // Flushes the suite to disk before the process exits, so the parent can read it.
  defaults->synchronize();
  ASSERT_DOUBLE_EQ(defaults->doubleForKey(kMSREFetchSuccessTimestampKey), kChildWallTime);
}

// Reads what the child wrote, so it must be the first user of the suite in its process (as under ctest).
class ExperimentRestartParent : public ExperimentSchedule {
 protected:
  // Empty on purpose: the inherited SetUp would erase the success time that the child stored.
  void SetUp() override {}
};

TEST_F(ExperimentRestartParent, AStoredSnapshotAndTheSuccessTimeSurviveARestart) {
  // Runs this same test binary again, filtered to the disabled child test alone.
  auto child = testsupport::runProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ExperimentRestart.DISABLED_ChildStoresAFetchedSnapshot"});
  ASSERT_TRUE(child.exitedWith(0)) << child.describe();
  defaults_->synchronize();  // this process read the suite before the child wrote it
  EXPECT_EQ(sqlite(MSRApplicationSupportPath(kMSREDatabaseFileName), "SELECT sdk_name FROM pending_snapshot_table"),
            "alpha\n");

  // This process starts an hour later: the waiting snapshot is activated (experiment 0 launched) and the
  // next fetch is four hours after the child's success.
  simulation_.setWallTime(kChildWallTime + 3600);
  auto manager = make(now());
  manager->startTaskManager();
  simulation_.runUntilIdle();
  ASSERT_TRUE(delegate_.started);
  EXPECT_EQ(names(delegate_.activated), std::vector<std::string>{"alpha"});
  // The child's snapshot is split: experiment 4 is activated and experiment 0 is launched, and the
  // pending table then holds nothing.
  EXPECT_EQ(contentOf(*(*delegate_.activated)[0]), (SnapshotContent{{4, {{"color", Value("red")}}}}));
  EXPECT_EQ(contentOf(*(*delegate_.launched)[0]), (SnapshotContent{{0, {{"on", Value(std::int64_t{1})}}}}));
  EXPECT_TRUE(delegate_.pending->empty());
  // Four hours after the child's success, which is three hours after this start.
  EXPECT_DOUBLE_EQ(alarm_->scheduledTimestamp().value_or(0), kChildWallTime + 14400);
}

}  // namespace

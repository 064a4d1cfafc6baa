// The experiments manager and its clients over a real task manager and database, in virtual time.
#include <gtest/gtest.h>

#include <filesystem>

#include "ExperimentsFixture.h"
#include "measurement/experiments/MSREDatabase.h"
#include "measurement/experiments/MSREManager.h"
#include "measurement/experiments/MSRESDKProperty.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"

namespace {

using namespace experimentstest;
using platform::Value;
using platform::dispatch::Queue;

struct Observer : MSREExperimentObserverDelegate {
  bool handlesNewSnapshots() const override { return true; }
  void clientDidReceiveNewSnapshot(MSREClient& client) override {
    notices.push_back(client.SDKName());
    onMainQueue = Queue::currentLabel() == Queue::main().label();
  }
  // Runs on the manager's serial queue: a flag read from here must answer, not wait for itself.
  void clientDidReceiveFetchError(MSREClient& client, const platform::Error& error) override {
    errors.push_back(error.code);
    readDuringError = client.valueForFlag("b");
  }
  std::optional<Value> readDuringError;
  std::vector<std::string> notices;
  std::vector<std::int64_t> errors;
  bool onMainQueue = false;
};

class ExperimentManager : public ::testing::Test {
 protected:
  void start() {
    MSRETaskManager::Parts parts;
    parts.workerQueue = worker_;
    parts.alarm = std::make_shared<MSREDispatchAlarm>(worker_, "MSRExperimentAlarm");
    parts.persistedStorage = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
    parts.databasePath = MSRApplicationSupportPath(kMSREDatabaseFileName);
    parts.initTimestamp = platform::clock::wallTime();
    auto builder = std::make_shared<MSREExperimentRequestBuilder>([] { return MSREAppInfo{}; });
    parts.requestBuilder = builder;
    taskManager_ = MSRETaskManager::initWithParts(parts);
    manager_ = MSREManager::initWithTaskManager(taskManager_, builder);
    manager_->startTaskManager();
    simulation_.runUntilIdle();
  }
  std::shared_ptr<MSREClient> registerSDK(const std::string& name, const Value::Dict& defaults,
                                          std::optional<std::string> diversionKey = std::nullopt) {
    auto property = MSRESDKProperty::initWithName(name);
    property->setDiversionKey(diversionKey);
    return manager_->registerSDKProperty(property, defaults);
  }
  // The service's answer, handled by the task manager as a real fetch would be.
  void answer(const std::string& text) {
    const std::string bytes = encodeResponse(text);
    worker_.sync([&] {
      taskManager_->handleFetchingExperimentsResponse(200, Value::Data(bytes.begin(), bytes.end()), false, std::nullopt);
    });
    simulation_.runUntilIdle();
  }
  std::string shell(const std::string& sql) { return sqlite(MSRApplicationSupportPath(kMSREDatabaseFileName), sql); }

  testsupport::TempXdg xdg_;
  MonitorRecorder monitor_;
  platform::dispatch::Simulation simulation_{1'800'000'000.0};
  Queue worker_ = Queue::serial("test.experiments.manager.worker");
  std::shared_ptr<MSRETaskManager> taskManager_;
  std::shared_ptr<MSREManager> manager_;
};

using Reads = std::vector<std::pair<std::string, std::optional<Value>>>;

void expectReads(const MSREClient& client, const Reads& reads) {
  for (const auto& [flag, expected] : reads) EXPECT_EQ(client.valueForFlag(flag), expected) << flag;
}

TEST_F(ExperimentManager, FlagsComeFromActivatedThenLaunchedThenDefaultsThroughTheWholeLifeCycle) {
  start();
  auto client = registerSDK("sdk", {{"a", Value(std::int64_t{1})}, {"b", Value("x")}, {"c", Value(0.5)}});
  auto keyed = registerSDK("keyed", {{"k", Value(std::int64_t{0})}}, "dk");
  auto observer = std::make_shared<Observer>();
  client->setDelegate(observer);
  const Value one(std::int64_t{1});
  expectReads(*client, {{"a", one}, {"b", Value("x")}, {"c", Value(0.5)}, {"z", std::nullopt}});

  answer("snapshots { sdk_name: 'sdk' experiments { experiment_id: 0 flags { name: 'a' int_value: 10 } }"
         "  experiments { experiment_id: 12 flags { name: 'd' string_value: 'twelve' } }"
         "  experiments { experiment_id: 5 flags { name: 'b' string_value: 'five' } flags { name: 'z' int_value: 9 } } }"
         "snapshots { sdk_name: 'keyed' experiments { experiment_id: 7 flags { name: 'k' int_value: 3 } } }"
         "snapshots { sdk_name: 'orphan' experiments { experiment_id: 3 } }"
         "sdk_responses { sdk_name: 'sdk' error_code: 2 }");
  // The observed SDK waits for its client; the others are activated at the next start.
  EXPECT_EQ(observer->notices, std::vector<std::string>{"sdk"});
  EXPECT_TRUE(observer->onMainQueue);
  EXPECT_EQ(observer->errors, std::vector<std::int64_t>{-3});
  EXPECT_EQ(observer->readDuringError, Value("x"));
  EXPECT_EQ(shell("SELECT sdk_name, manually_activated FROM pending_snapshot_table ORDER BY sdk_name"),
            "keyed|0\norphan|0\nsdk|1\n");
  expectReads(*client, {{"b", Value("x")}});

  ASSERT_TRUE(client->activateLatestSnapshot().value());
  EXPECT_FALSE(client->activateLatestSnapshot().value());
  EXPECT_TRUE(monitor_.has(800023));
  ASSERT_TRUE(keyed->activateLatestSnapshot().value());
  simulation_.runUntilIdle();
  expectReads(*client, {{"a", Value(std::int64_t{10})}, {"b", Value("five")}, {"c", Value(0.5)}, {"z", std::nullopt}});
  EXPECT_EQ(keyed->valueForFlag("k"), Value(std::int64_t{3}));
  EXPECT_EQ(manager_->experimentIDs(), (std::vector<std::int32_t>{5, 12}));  // the keyed SDK is left out
  EXPECT_EQ(shell("SELECT sdk_name FROM activated_snapshot_table ORDER BY sdk_name"), "keyed\nsdk\n");
  EXPECT_EQ(shell("SELECT sdk_name FROM pending_snapshot_table"), "orphan\n");

  EXPECT_FALSE(client->hasStaleSnapshot());
  simulation_.setWallTime(1'800'000'000.0 + 259201);
  EXPECT_TRUE(client->hasStaleSnapshot());

  client->resetToDefaults();
  simulation_.runUntilIdle();
  expectReads(*client, {{"a", Value(std::int64_t{10})}, {"b", Value("x")}});
  EXPECT_EQ(shell("SELECT sdk_name FROM activated_snapshot_table"), "keyed\n");

  // A snapshot with only the launched experiment empties the activated one in memory, while the stored
  // activated row keeps its experiments: after a restart their flags are read again.
  answer("snapshots { sdk_name: 'sdk' experiments { experiment_id: 5 flags { name: 'b' string_value: 'again' } } }");
  ASSERT_TRUE(client->activateLatestSnapshot().value());
  answer("snapshots { sdk_name: 'sdk' experiments { flags { name: 'a' int_value: 20 } } }");
  ASSERT_TRUE(client->activateLatestSnapshot().value());
  simulation_.runUntilIdle();
  const Reads afterZeroOnly = {{"a", Value(std::int64_t{20})}, {"b", Value("x")}};
  expectReads(*client, afterZeroOnly);

  start();
  auto again = registerSDK("sdk", {{"a", Value(std::int64_t{1})}, {"b", Value("x")}});
  expectReads(*again, {{"a", Value(std::int64_t{20})}, {"b", Value("again")}});
  // The start dropped the keyed SDK's activated row, three days old by now, activated the orphan and kept
  // the SDK's row of experiment 5.
  EXPECT_EQ(shell("SELECT sdk_name FROM activated_snapshot_table ORDER BY sdk_name"), "orphan\nsdk\n");
  EXPECT_EQ(shell("SELECT count(*) FROM pending_snapshot_table"), "0\n");
}

// The shared manager starts its task manager before any SDK can register, so the start's fetch is scheduled
// while no client is there to want it. The first registration has that decided again, for the same time: a
// client that wants the fetch (or leaves it to the manager) gets it ten seconds after the start; one that
// declines, as the engine's client does while the engine is disabled, still has it postponed four hours.
TEST_F(ExperimentManager, TheFirstRegistrationDecidesAgainWhetherTheStartsFetchRuns) {
  struct Answering : MSREExperimentObserverDelegate {
    explicit Answering(bool answer) : answer(answer) {}
    std::optional<bool> shouldFetchExperimentsForClient(MSREClient&) override { return answer; }
    bool answer;
  };
  struct Case {
    std::string name;
    std::optional<bool> answer;  // the client's delegate's; none: the client has no delegate
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"no delegate", std::nullopt, true},
      {"a delegate that wants the fetch", true, true},
      {"a delegate that declines", false, false},
  };
  auto defaults = std::make_shared<DUUUserDefaults>(kMSREExperimentSuiteName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : {kMSREFetchSuccessTimestampKey, kMSREFetchFailureTimestampKey}) {
      defaults->removeObjectForKey(key);
    }
    monitor_.clear();
    start();
    const double started = platform::clock::wallTime();
    auto client = registerSDK("sdk", {});
    auto delegate = std::make_shared<Answering>(c.answer.value_or(true));
    if (c.answer) client->setDelegate(delegate);
    simulation_.runUntilIdle();
    simulation_.advance(9);
    EXPECT_FALSE(monitor_.has(820001));
    simulation_.advance(1);
    EXPECT_EQ(monitor_.has(820001), c.fetched);  // the request; without a network it fails
    EXPECT_DOUBLE_EQ(defaults->doubleForKey(kMSREFetchSuccessTimestampKey), c.fetched ? 0 : started + 10);
  }
}

TEST_F(ExperimentManager, BadRegistrationsAndReadsAnswerNothingAndAreLogged) {
  start();
  EXPECT_FALSE(manager_->registerSDKProperty(nullptr, {}));
  EXPECT_FALSE(registerSDK("sdk", {{"bad", Value::array({Value(std::int64_t{1})})}}));
  EXPECT_FALSE(manager_->clientForSDKName("sdk"));  // nothing was registered
  auto client = registerSDK("sdk", {{"a", Value(std::int64_t{1})}});
  EXPECT_EQ(manager_->clientForSDKName("sdk"), client);

  struct Case {
    std::string name;
    std::function<bool()> call;  // true when the call answered nothing
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"nil property", [] { return true; }, 800000},
      {"flag value of another kind", [] { return true; }, 800002},
      {"unregistered SDK", [&] { return !manager_->flagValueForFlagName("a", "other"); }, 800012},
      {"empty SDK name", [&] { return !manager_->flagValueForFlagName("a", ""); }, 800010},
      {"empty flag name", [&] { return !client->valueForFlag(""); }, 830002},
      {"flag without a default", [&] { return !client->valueForFlag("b"); }, 800014},
      {"activation of nothing", [&] { return !client->activateLatestSnapshot().value(); }, 800023},
      {"activation for an empty name", [&] { return !manager_->activateSnapshotOfSDK("").ok(); }, 800022},
      {"status of an unregistered SDK", [&] { return manager_->activatedSnapshotStatusOfSDKName("other") == -1; }, 0},
      {"status without an activated snapshot", [&] { return manager_->activatedSnapshotStatusOfSDKName("sdk") == -2; }, 0},
      {"reset without an activated snapshot", [&] { manager_->resetToDefaultsOfSDKName("sdk"); return true; }, 800026},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    if (c.code != 0) {
      EXPECT_TRUE(monitor_.has(c.code));
    }
  }
  // Fetch results with nothing in them are not passed on.
  worker_.sync([&] { manager_->taskManagerDidFinishFetching(*taskManager_, MSRESnapshotList{}, MSREFetchErrors{}); });
  EXPECT_TRUE(monitor_.has(800020));
}


// ---- the start of a later run ----------------------------------------------------------------------

// What an earlier run left in the experiments database, and what the next start shows of it when it goes as
// the program's does: the shared manager is made, an SDK registers, and it at once activates its latest
// snapshot or reads a flag, with nothing run in between.
struct EarlierRun {
  std::string name;
  std::function<void(const std::string& databasePath, double now)> store;
  bool readFirst;  // a flag read comes before the activation
  bool activates;
  Reads reads;
  std::string tables;  // after the start settled; empty: not looked at
  std::int64_t logged;
};

void PrintTo(const EarlierRun& run, std::ostream* out) { *out << run.name; }

void storeSnapshots(const std::string& path, const MSRESnapshotList& pending, const MSRESnapshotList& activated,
                    double activatedAt) {
  auto database = MSREDatabase::initWithPath(path);
  ASSERT_TRUE(database);
  if (!pending.empty()) {
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots(pending).ok());
  }
  for (const auto& s : activated) {
    ASSERT_TRUE(database->activateSnapshot(s, activatedAt).ok());
  }
}

std::shared_ptr<MSRESnapshot> markedPending(double fetchedAt) {
  auto pending = snapshot("sdk", {{0, {{"a", Value(std::int64_t{10})}}}, {5, {{"b", Value("five")}}}});
  pending->setTimestamp(fetchedAt);
  pending->setManuallyActivated(true);  // it waits for its client, as the engine's snapshots do
  return pending;
}

class ExperimentManagerStart : public ExperimentManager, public ::testing::WithParamInterface<EarlierRun> {
 protected:
  std::string tables() {
    return shell("SELECT 'activated=' || ifnull((SELECT group_concat(sdk_name) FROM activated_snapshot_table), '') ||"
                 " ' launched=' || ifnull((SELECT group_concat(sdk_name) FROM launched_snapshot_table), '') ||"
                 " ' pending=' || ifnull((SELECT group_concat(sdk_name) FROM pending_snapshot_table), '')");
  }
};

TEST_P(ExperimentManagerStart, AnswersFromWhatTheEarlierRunStored) {
  const EarlierRun& run = GetParam();
  run.store(MSRApplicationSupportPath(kMSREDatabaseFileName), platform::clock::wallTime());
  monitor_.clear();

  auto property = MSRESDKProperty::initWithName("sdk");
  auto client = MSREManager::sharedInstance()->registerSDKProperty(
      property, {{"a", Value(std::int64_t{1})}, {"b", Value("x")}});
  ASSERT_TRUE(client);
  if (run.readFirst) expectReads(*client, run.reads);
  EXPECT_EQ(client->activateLatestSnapshot().value(), run.activates);
  EXPECT_EQ(monitor_.has(800023), !run.activates);
  expectReads(*client, run.reads);
  if (run.logged != 0) {
    EXPECT_TRUE(monitor_.has(run.logged)) << run.logged;
  }
  simulation_.runUntilIdle();
  if (!run.tables.empty()) {
    EXPECT_EQ(tables(), run.tables + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExperimentManagerStart,
    ::testing::Values(
        // Fetched by the earlier run, which ended before its client activated it.
        EarlierRun{"a_marked_pending_snapshot",
                   [](const std::string& path, double now) { storeSnapshots(path, {markedPending(now - 60)}, {}, 0); },
                   false, true, {{"a", Value(std::int64_t{10})}, {"b", Value("five")}},
                   "activated=sdk launched=sdk pending=", 0},
        EarlierRun{"only_an_activated_snapshot",
                   [](const std::string& path, double now) {
                     storeSnapshots(path, {}, {snapshot("sdk", {{5, {{"b", Value("five")}}}})}, now - 60);
                   },
                   true, false, {{"b", Value("five")}, {"a", Value(std::int64_t{1})}},
                   "activated=sdk launched= pending=", 0},
        // Nothing can be read: the registered defaults, at once.
        EarlierRun{"a_database_that_cannot_be_opened",
                   [](const std::string& path, double) {
                     std::filesystem::create_directories(path + "/in-the-way");
                   },
                   false, false, {{"a", Value(std::int64_t{1})}, {"b", Value("x")}}, "", 810001},
        // The start's tidying (a stale activated row is deleted) fails: nothing is read either.
        EarlierRun{"a_tidying_that_fails",
                   [](const std::string& path, double now) {
                     storeSnapshots(path, {markedPending(now - 60)},
                                    {snapshot("sdk", {{5, {{"b", Value("stale")}}}})}, now - 4 * 86400);
                     sqlite(path, "CREATE TRIGGER kept BEFORE DELETE ON activated_snapshot_table "
                                  "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
                   },
                   false, false, {{"a", Value(std::int64_t{1})}, {"b", Value("x")}}, "", 820008}),
    [](const ::testing::TestParamInfo<EarlierRun>& info) { return info.param.name; });

}  // namespace

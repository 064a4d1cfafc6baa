// The experiments database on a real file, read back and prepared with the sqlite3 shell.
#include <gtest/gtest.h>

#include <filesystem>

#include "ExperimentsFixture.h"
#include "measurement/experiments/MSREDatabase.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"

namespace {

using namespace experimentstest;
using platform::Value;

// The database lives under the temporary XDG folders. The simulated clock is fixed at
// 1,800,000,000 seconds, which is why stored timestamps read "1800000000.0".
class ExperimentDatabase : public ::testing::Test {
 protected:
  std::string path() const { return MSRApplicationSupportPath(kMSREDatabaseFileName); }
  std::string shell(const std::string& sql) { return sqlite(path(), sql); }
  std::unique_ptr<MSREDatabase> open() {
    auto database = MSREDatabase::initWithPath(path());
    EXPECT_TRUE(database);
    return database;
  }
  // The stored snapshot of one table row, read by its schema with protoc.
  std::string storedProto(const std::string& table, const std::string& SDKName) {
    // The SQL is built by concatenation, so `table` and `SDKName` must be plain names without
    // quotes.
    auto hex = shell("SELECT hex(snapshotProto) FROM " + table + " WHERE sdk_name = '" + SDKName + "'");
    if (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return hex.empty() ? std::string("<none>") : decodedSnapshot(fromHex(hex));
  }
  // Writes the snapshot's serialised bytes as upper-case hex, for the `X'..'` literals in the
  // INSERT statements below.
  std::string hexOf(const MSRESnapshot& snapshot) {
    std::string hex;
    char buffer[3];
    const auto bytes = snapshot.proto()->protoBuffer();
    for (auto byte : *bytes) {
      std::snprintf(buffer, sizeof buffer, "%02X", byte);
      hex += buffer;
    }
    return hex;
  }

  testsupport::TempXdg xdg_;
  MonitorRecorder monitor_;
  platform::dispatch::Simulation simulation_{1'800'000'000.0};
};

TEST_F(ExperimentDatabase, CreatesItsFileWithThreeTablesAndStoresOneRowPerSDK) {
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(std::filesystem::path(path()).filename(), "duzeva_experimentation_database.sql");
  for (const char* table : {kMSREPendingSnapshotTable, kMSREActivatedSnapshotTable, kMSRELaunchedSnapshotTable}) {
    // The `table_info` columns are id, name, type, not-null, default and primary-key flag. So
    // `sdk_name` is the key and `manually_activated` is the only column that may be null.
    EXPECT_EQ(shell(std::string("PRAGMA table_info(") + table + ")"),
              "0|sdk_name|TEXT|1||1\n1|snapshotProto|BLOB|1||0\n2|timestamp|REAL|1||0\n3|manually_activated|INTEGER|0||0\n")
        << table;
  }

  auto first = snapshot("sdk", {{1, {{"a", Value("old")}}}});
  auto second = snapshot("sdk", {{2, {{"a", Value("new")}}}});
  second->setManuallyActivated(true);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({first}));
  // The second upsert for "sdk" replaces the first row. It leaves one row holding experiment 2,
  // the simulated timestamp, and 1 for manual activation.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({second}));
  EXPECT_EQ(shell("SELECT sdk_name, timestamp, manually_activated FROM pending_snapshot_table"),
            "sdk|1800000000.0|1\n");
  EXPECT_EQ(storedProto(kMSREPendingSnapshotTable, "sdk"),
            "sdk_name: \"sdk\"\n"
            "experiments {\n  experiment_id: 2\n  flags {\n    name: \"a\"\n    string_value: \"new\"\n  }\n}\n");
  auto pending = database->fetchAllPendingSnapshots();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_TRUE((*pending)[0]->manuallyActivated());
  EXPECT_EQ(contentOf(*(*pending)[0]), contentOf(*second));

  // A row that does not decode spoils the read of its table, not of the others.
  shell("INSERT INTO activated_snapshot_table VALUES ('bad', X'FFFF', 1, NULL)");
  // The undecodable `X'FFFF'` row makes the whole activated read fail.
  EXPECT_FALSE(database->fetchAllActivatedSnapshots());
  EXPECT_TRUE(database->fetchAllLaunchedSnapshots());
}

TEST_F(ExperimentDatabase, ActivationSplitsTheLaunchedExperimentAndKeepsNewerPendingRows) {
  auto database = open();
  ASSERT_TRUE(database);
  const double T = platform::clock::wallTime();
  auto earlier = snapshot("sdk", {{0, {{"l", Value(std::int64_t{1})}}}, {5, {{"a", Value("five")}}}});
  // Activation stores experiment 0 in the launched table and the remaining experiments in the
  // activated table, with `manually_activated` left NULL.
  ASSERT_TRUE(database->activateSnapshot(earlier, T));
  EXPECT_EQ(storedProto(kMSRELaunchedSnapshotTable, "sdk"),
            "sdk_name: \"sdk\"\n"
            "experiments {\n  experiment_id: 0\n  flags {\n    name: \"l\"\n    int_value: 1\n  }\n}\n");
  EXPECT_EQ(storedProto(kMSREActivatedSnapshotTable, "sdk"),
            "sdk_name: \"sdk\"\n"
            "experiments {\n  experiment_id: 5\n  flags {\n    name: \"a\"\n    string_value: \"five\"\n  }\n}\n");
  EXPECT_EQ(shell("SELECT sdk_name, timestamp, manually_activated IS NULL FROM activated_snapshot_table"),
            "sdk|1800000000.0|1\n");

  // Experiment 0 alone: the launched row changes and the SDK's activated row stays as it was; the pending
  // row goes unless it is newer than T.
  auto launchedOnly = snapshot("sdk", {{0, {{"l", Value(std::int64_t{2})}}}});
  launchedOnly->setTimestamp(T);
  auto newer = snapshot("other", {{1, {{"x", Value("y")}}}});
  newer->setTimestamp(T + 5);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({launchedOnly, newer}));
  ASSERT_TRUE(database->activateSnapshot(launchedOnly, T));
  // Activating an empty snapshot for "other" still leaves its pending row, because that row is
  // stamped T + 5.
  ASSERT_TRUE(database->activateSnapshot(snapshot("other", {}), T));
  EXPECT_EQ(storedProto(kMSRELaunchedSnapshotTable, "sdk"),
            "sdk_name: \"sdk\"\n"
            "experiments {\n  experiment_id: 0\n  flags {\n    name: \"l\"\n    int_value: 2\n  }\n}\n");
  EXPECT_EQ(storedProto(kMSREActivatedSnapshotTable, "sdk"),
            "sdk_name: \"sdk\"\n"
            "experiments {\n  experiment_id: 5\n  flags {\n    name: \"a\"\n    string_value: \"five\"\n  }\n}\n");
  EXPECT_EQ(shell("SELECT sdk_name FROM pending_snapshot_table"), "other\n");
  // A null snapshot is refused.
  EXPECT_FALSE(database->activateSnapshot(nullptr, T));
}

TEST_F(ExperimentDatabase, StartTidyActivatesUnmarkedPendingRowsAndDropsStaleActivatedOnes) {
  const double now = platform::clock::wallTime();
  {
    // The first open creates the file and tables and is closed again, so the shell can insert rows
    // directly.
    auto database = open();
    ASSERT_TRUE(database);
  }
  auto waiting = snapshot("waiting", {{1, {{"a", Value("w")}}}});
  auto automatic = snapshot("auto", {{2, {{"a", Value("x")}}}});
  auto stale = snapshot("stale", {{3, {{"a", Value("s")}}}});
  auto fresh = snapshot("fresh", {{4, {{"a", Value("f")}}}});
  shell("INSERT INTO pending_snapshot_table VALUES ('waiting', X'" + hexOf(*waiting) + "', 10, 1);"
        "INSERT INTO pending_snapshot_table VALUES ('auto', X'" + hexOf(*automatic) + "', 20, 0);"
        "INSERT INTO activated_snapshot_table VALUES ('stale', X'" + hexOf(*stale) + "', " +
        std::to_string(now - 259200) + ", NULL);"
        "INSERT INTO activated_snapshot_table VALUES ('fresh', X'" + hexOf(*fresh) + "', " +
        std::to_string(now - 259199) + ", NULL);"
        "INSERT INTO launched_snapshot_table VALUES ('stale', X'" + hexOf(*stale) + "', 1, NULL);");

  auto database = open();
  ASSERT_TRUE(database);
  // The tidy removes activated rows at least 259,200 seconds old and keeps one 259,199 seconds
  // old. It moves the pending row with `manually_activated` 0 into the activated table with its
  // timestamp of 20 and keeps the row marked 1. It leaves the launched table alone.
  ASSERT_TRUE(database->performTransaction([&] {
    return database->deleteStaleActivatedSnapshots().ok() && database->activatePendingSnapshotsAutomatically().ok();
  }));
  EXPECT_EQ(shell("SELECT sdk_name, timestamp FROM activated_snapshot_table ORDER BY sdk_name"),
            "auto|20.0\nfresh|" + std::to_string(static_cast<long long>(now - 259199)) + ".0\n");
  EXPECT_EQ(shell("SELECT sdk_name FROM pending_snapshot_table"), "waiting\n");
  EXPECT_EQ(shell("SELECT sdk_name FROM launched_snapshot_table"), "stale\n");

  // A block that answers false leaves the file as it was.
  EXPECT_FALSE(database->performTransaction([&] {
    EXPECT_TRUE(database->deletePendingExperimentsOfSDKName("waiting"));
    return false;
  }));
  // The rolled-back transaction records event 810007 with the monitor.
  EXPECT_TRUE(monitor_.has(810007));
  EXPECT_EQ(shell("SELECT sdk_name FROM pending_snapshot_table"), "waiting\n");
  // An empty SDK name is refused.
  EXPECT_FALSE(database->deleteActivatedExperimentsOfSDKName(""));

  // `reset` empties the tables but keeps the file, and `closeAndDelete` removes the file.
  database->reset();
  EXPECT_EQ(shell("SELECT count(*) FROM activated_snapshot_table"), "0\n");
  database->closeAndDelete();
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ExperimentDatabase, AFileThatIsNotADatabaseOrAnEmptyPathIsRefusedCleanly) {
  // An empty path is refused and records 810000.
  EXPECT_FALSE(MSREDatabase::initWithPath(""));
  EXPECT_TRUE(monitor_.has(810000));
  // A folder where the file should be cannot be opened.
  std::filesystem::create_directories(path());
  // A folder in place of the file cannot be opened and records 810001.
  EXPECT_FALSE(MSREDatabase::initWithPath(path()));
  EXPECT_TRUE(monitor_.has(810001));
}

}  // namespace

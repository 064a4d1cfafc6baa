/*
 * Keeps each SDK's experiment snapshots in three SQLite tables keyed by SDK name: pending,
 * activated and launched. initWithPath opens the file and makes every table, deleting the file if
 * that fails. Snapshots are stored as serialized protos alongside a timestamp and an optional
 * manual-activation mark. Activation splits a pending snapshot into launched and activated rows
 * and then removes the pending rows it supersedes. Every later call first checks that the store is
 * open and returns a wrong-state error when it is not.
 */
#include "measurement/experiments/MSREDatabase.h"

#include "measurement/experiments/MSREMonitor.h"
#include "measurement/storage/MSRError.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"

using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Caps how many rows one fetch reads from a table.
constexpr std::int64_t kTableLimit = 100000;
constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotProtoColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";

// The sdk_name primary key allows one row per SDK in each table, so a later upsert for the same
// SDK replaces its row. The heap copy is never freed, so it stays valid during static destruction.
const MSRSqliteStore::ColumnInfo& snapshotColumns() {
  static const auto* columns = new MSRSqliteStore::ColumnInfo{
      {kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kSnapshotProtoColumn, "BLOB NOT NULL"},
      {kTimestampColumn, "REAL NOT NULL"},
      {kManuallyActivatedColumn, "INTEGER"},
  };
  return *columns;
}

void logLine(int level, std::int64_t code, std::string message, std::vector<std::string> contexts = {}) {
  MSREMonitor::shared().logWithLevel(level, code, std::move(message), std::move(contexts));
}

// Forwards the store's own messages to the experiments monitor with their level, code, text and
// contexts unchanged.
MSRMonitorLog storeLog() {
  return [](const MSRMonitorMessage& message) {
    MSREMonitor::shared().logWithLevel(message.level, message.code, message.text, message.contexts);
  };
}

// Returns null when the proto blob is missing, is not data, or fails to parse as a snapshot;
// callers treat null as a corrupt row.
std::shared_ptr<MSRESnapshot> snapshotFromRow(const MSRSqliteStore::Row& row) {
  auto proto = row.find(kSnapshotProtoColumn);
  if (proto == row.end() || !proto->second.data()) return nullptr;
  auto message = MSRPBSnapshot::initWithBuffer(*proto->second.data());
  if (!message) return nullptr;
  auto snapshot = MSRESnapshot::initWithProtobuf(*message);
  if (!snapshot) return nullptr;
  // The stored timestamp and mark overwrite whatever the parsed proto carried. A missing column
  // leaves the parsed value, and any nonzero mark means true.
  if (auto timestamp = row.find(kTimestampColumn); timestamp != row.end() && timestamp->second.number()) {
    snapshot->setTimestamp(*timestamp->second.number());
  }
  if (auto mark = row.find(kManuallyActivatedColumn); mark != row.end() && mark->second.isNumber()) {
    snapshot->setManuallyActivated(mark->second.integerValue() != 0);
  }
  return snapshot;
}

}  // namespace

std::unique_ptr<MSREDatabase> MSREDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    logLine(1, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  auto database = std::make_unique<MSREDatabase>();
  if (!database->initializeDatabaseResources("Init", path)) return nullptr;
  return database;
}

bool MSREDatabase::initializeDatabaseResources(const std::string& context, const std::string& path) {
  // The path is recorded before opening, so closeAndDelete can still remove the file when opening
  // or validation fails.
  databasePath_ = path;
  auto store = MSRSqliteStore::initWithDatabasePath(path, storeLog());
  if (!store) {
    logLine(1, 810001, platform::format("Failed to open database (%@)", context), {store.error().description()});
    return false;
  }
  store_ = *store;
  if (ensureAllTables()) return true;
  logLine(1, 810002, platform::format("Failed to create or validate required database tables (%@)", context));
  store_.reset();
  // A file that is already gone is not an error here; any other delete failure is only logged, and
  // the call still returns false.
  if (Status removed = MSRDeleteFileAtPath(path); !removed && !platform::files::isNotFound(removed.error())) {
    logLine(4, 810003, platform::format("Failed to delete old database file after failed validation. Error (%@)", context),
            {removed.error().description()});
  }
  return false;
}

bool MSREDatabase::ensureAllTables() {
  // Stops at the first table that cannot be ensured; tables made before it stay in the file, which
  // the caller then deletes.
  for (const char* table : {kMSREPendingSnapshotTable, kMSREActivatedSnapshotTable, kMSRELaunchedSnapshotTable}) {
    if (Status ensured = store_->ensureTableWithName(table, snapshotColumns(), {}); !ensured) {
      logLine(1, 810004, "Failed to ensure table. Table, error", {table, ensured.error().description()});
      return false;
    }
  }
  return true;
}

void MSREDatabase::closeAndDelete() {
  if (!store_) {
    // A database that never opened (or was deleted already) may still have a file at its path.
    if (!databasePath_.empty()) (void)MSRDeleteFileAtPath(databasePath_);
    return;
  }
  if (!store_->closeAndDeleteDatabase()) logLine(4, 810005, "Failed to delete database data");
  store_.reset();
}

void MSREDatabase::reset() {
  // Reopens at the same path after wiping the file. On failure store_ stays null, so later calls
  // return wrong-state errors until another reset succeeds.
  const std::string path = databasePath_;
  closeAndDelete();
  if (!initializeDatabaseResources("Reset", path)) logLine(1, 810006, "Cannot re-initialize the database");
}

bool MSREDatabase::performTransaction(const std::function<bool()>& block) {
  if (!store_) {
    // A closed database and a failed transaction both log code 810007, differing only in their
    // context text.
    logLine(1, 810007, "Transaction failed. %@", {"database is not open"});
    return false;
  }
  Status done = store_->performTransactionWithError(block);
  if (!done) logLine(1, 810007, "Transaction failed. %@", {done.error().localizedDescription()});
  return done.ok();
}

Result<MSRESnapshotList> MSREDatabase::fetchAllSnapshotsFromTable(const std::string& table) {
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  auto rows = store_->recordsForQuery(
      platform::format("SELECT rowid, * FROM %@ ORDER BY rowid LIMIT %@", table, std::to_string(kTableLimit)), {});
  if (!rows) return rows.error();
  MSRESnapshotList snapshots;
  for (const auto& row : *rows) {
    auto snapshot = snapshotFromRow(row);
    // A single unreadable row fails the whole fetch; no partial list is returned.
    if (!snapshot) return msr_errorWithCode(MSRErrorCodeWrongState, "Received an invalid snapshot from database");
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

Result<MSRESnapshotList> MSREDatabase::fetchAllActivatedSnapshots() {
  return fetchAllSnapshotsFromTable(kMSREActivatedSnapshotTable);
}
Result<MSRESnapshotList> MSREDatabase::fetchAllPendingSnapshots() {
  return fetchAllSnapshotsFromTable(kMSREPendingSnapshotTable);
}
Result<MSRESnapshotList> MSREDatabase::fetchAllLaunchedSnapshots() {
  return fetchAllSnapshotsFromTable(kMSRELaunchedSnapshotTable);
}

Status MSREDatabase::upsertSnapshot(const MSRPBSnapshot& snapshot, const std::string& table, double timestamp,
                                    std::optional<bool> manuallyActivated) {
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  auto bytes = snapshot.protoBuffer();
  // Proto field 0 is the SDK name and becomes the row key, so a nameless snapshot cannot be
  // stored.
  auto name = NANOMessageGetString(snapshot, 0);
  if (!bytes || !name || name->empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received an invalid snapshot to store");
  }
  MSRSqliteStore::Record record{
      {kSDKNameColumn, Value(*name)},
      {kTimestampColumn, Value(timestamp)},
      {kSnapshotProtoColumn, Value(*bytes)},
  };
  // With no mark given, the manually_activated column is not written at all.
  if (manuallyActivated) record[kManuallyActivatedColumn] = Value(std::int64_t{*manuallyActivated ? 1 : 0});
  return store_->upsertRecord(record, table);
}

Status MSREDatabase::upsertPendingExperimentSnapshots(const MSRESnapshotList& snapshots) {
  for (const auto& snapshot : snapshots) {
    auto proto = snapshot ? snapshot->proto() : nullptr;
    if (!proto) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil pending snapshot");
    if (Status stored = upsertSnapshot(*proto, kMSREPendingSnapshotTable, snapshot->timestamp(),
                                       snapshot->manuallyActivated());
        !stored) {
      return stored;
    }
  }
  return Status::success();
}

Status MSREDatabase::activateSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp) {
  if (!snapshot) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil pending snapshot");
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  std::shared_ptr<MSREExperiment> launched;
  MSREExperimentList activated;
  // An experiment with ID 0 is the launched one; if several have ID 0, the last one wins. For IDs
  // {0, 7, 9}, the launched row holds 0 and the activated row holds 7 and 9.
  for (const auto& experiment : snapshot->experiments()) {
    if (experiment->experimentID() == 0) {
      launched = experiment;
    } else {
      activated.push_back(experiment);
    }
  }
  if (launched) {
    auto launchedSnapshot = MSRESnapshot::initWithSDKName(snapshot->SDKName(), {launched});
    auto proto = launchedSnapshot ? launchedSnapshot->proto() : nullptr;
    if (!proto) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received an invalid launched snapshot");
    if (Status stored = upsertSnapshot(*proto, kMSRELaunchedSnapshotTable, timestamp, std::nullopt); !stored) {
      return stored;
    }
  }
  // An assignment with nothing beyond the launched experiment leaves the SDK's activated row as it was.
  if (!activated.empty()) {
    auto activatedSnapshot = MSRESnapshot::initWithSDKName(snapshot->SDKName(), activated);
    auto proto = activatedSnapshot ? activatedSnapshot->proto() : nullptr;
    if (!proto) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received an invalid activated snapshot");
    if (Status stored = upsertSnapshot(*proto, kMSREActivatedSnapshotTable, timestamp, std::nullopt); !stored) {
      return stored;
    }
  }
  // Only pending rows of this SDK timed at or before the activation time are removed, so a pending
  // snapshot stored with a later timestamp survives. Upserts that already succeeded are not undone
  // if this fails, unless the caller runs the whole call inside performTransaction.
  auto deleted = store_->deleteRecordsFromTableWithName(
      kMSREPendingSnapshotTable, platform::format("%@ = ? AND %@ <= ?", kSDKNameColumn, kTimestampColumn),
      {Value(snapshot->SDKName()), Value(timestamp)});
  if (!deleted) return deleted.error();
  return Status::success();
}

Status MSREDatabase::activatePendingSnapshotsAutomatically() {
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  // Rows are activated in insertion order, each at its own stored timestamp.
  auto rows = store_->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
      {Value(std::int64_t{1})});
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    auto snapshot = snapshotFromRow(row);
    if (!snapshot) return msr_errorWithCode(2, "Received an invalid snapshot from database");
    if (Status activated = activateSnapshot(snapshot, snapshot->timestamp()); !activated) return activated;
    // Afterwards the SDK's pending row is removed outright, whatever its timestamp.
    if (Status deleted = deletePendingExperimentsOfSDKName(snapshot->SDKName()); !deleted) return deleted;
  }
  return Status::success();
}

Status MSREDatabase::deleteStaleActivatedSnapshots() {
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  // Removes activated rows whose timestamp is at or before now minus 259200 seconds: at now =
  // 1,000,000 the cutoff is 740,800.
  auto deleted = store_->deleteRecordsFromTableWithName(kMSREActivatedSnapshotTable,
                                                        platform::format("%@ <= ?", kTimestampColumn),
                                                        {Value(platform::clock::wallTime() - kMSREStaleSnapshotInterval)});
  if (!deleted) return deleted.error();
  return Status::success();
}

Status MSREDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName) {
  // Only this delete refuses an empty name; the pending and launched deletes pass an empty name
  // through to the store.
  if (SDKName.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty SDK Name");
  return deleteExperimentsOfSDKName(SDKName, kMSREActivatedSnapshotTable);
}
Status MSREDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName) {
  return deleteExperimentsOfSDKName(SDKName, kMSREPendingSnapshotTable);
}
Status MSREDatabase::deleteLaunchedExperimentsOfSDKName(const std::string& SDKName) {
  return deleteExperimentsOfSDKName(SDKName, kMSRELaunchedSnapshotTable);
}

Status MSREDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& table) {
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  return store_->deleteRecordFromTableWithName(table, kSDKNameColumn, Value(SDKName));
}

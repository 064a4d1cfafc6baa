#include "measurement/storage/MSRDatabase.h"

#include <cmath>

#include "measurement/storage/MSRDatabaseSchema.h"
#include "measurement/storage/MSRFiles.h"
#include "measurement/storage/MSRSqliteFiles.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

std::filesystem::path MSRDatabase::databasePathForName(const std::string& name) {
  return MSRApplicationSupportPath(name);
}

MSRDatabase::MSRDatabase(std::shared_ptr<MSRDatabasePersistedConfig> persistedConfig,
                         std::shared_ptr<const MSRDatabaseRemoteConfig> remoteConfig, MSRMonitorLog log)
    : persistedConfig_(std::move(persistedConfig)),
      remoteConfig_(remoteConfig ? std::move(remoteConfig) : std::make_shared<const MSRDatabaseRemoteConfig>()),
      log_(log ? std::move(log) : MSRDefaultMonitorLog()) {}

Result<std::unique_ptr<MSRDatabase>> MSRDatabase::initWithDatabaseName(
    const std::string& name, std::shared_ptr<MSRDatabasePersistedConfig> persistedConfig,
    std::shared_ptr<const MSRDatabaseRemoteConfig> remoteConfig, MSRMonitorLog log) {
  if (name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty database name in init");
  if (!persistedConfig) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil persisted config in init");
  std::unique_ptr<MSRDatabase> database(
      new MSRDatabase(std::move(persistedConfig), std::move(remoteConfig), std::move(log)));
  if (Status ready = database->initializeDatabaseResources("Init", databasePathForName(name).string()); !ready) {
    return ready.error();
  }
  return database;
}

Status MSRDatabase::initializeDatabaseResources(const std::string& context, const std::string& path) {
  store_.reset();
  databasePath_ = path;
  auto store = MSRSqliteStore::initWithDatabasePath(path, log_);
  if (!store) return store.error();
  store_ = std::move(*store);
  Status ready = ensureTablesAndAppMetadata(context, path);
  // A database that is not fully set up is not used: every operation fails until a reset succeeds.
  if (!ready) store_.reset();
  return ready;
}

Status MSRDatabase::ensureTablesAndAppMetadata(const std::string& context, const std::string& path) {

  if (Status tables = ensureAllTables(); !tables) {
    monitor(1, 12002, platform::format("Failed to create or validate required database tables (%@)", context));
    // Only a file whose tables are in a state this schema cannot use is given up, and it is moved aside
    // rather than deleted. A failing SQLite call (a lock, an I/O error) may pass: the file is kept.
    if (tables.error().is(kMSRErrorDomain, MSRErrorCodeWrongState)) {
      store_.reset();
      auto moved = platform::files::quarantineCorruptFile(path, "measurement database tables cannot be validated");
      msr_sqlite_files::removeJournalCompanions(path);
      if (!moved) {
        monitor(4, 12003,
                platform::format("Failed to delete old database file after failed validation. Error (%@)", context),
                {moved.error().description()});
      }
    }
    return tables;
  }
  if (Status seeded = initializeAppMetadata(); !seeded) {
    monitor(1, 12004, platform::format("Failed to initialize App Metadata table (%@)", context));
    return seeded;
  }
  return {};
}

Status MSRDatabase::ensureAllTables() {
  // One transaction for the whole schema: a new file is otherwise created by dozens of statements that
  // each commit (and sync) on their own, on the path the engine's start waits for. A failure rolls the
  // file back to what it was, as a failing statement of its own did. It is a deferred one: on a file
  // whose schema is up to date every step only reads, and another process reading the file meanwhile
  // must not stop the start.
  std::optional<Error> stepError;
  Status ensuredAll = store_->performTransactionWithError([&] {
    for (const MSRDatabaseTableSchema& table : MSRDatabaseTableSchemas()) {
      // Add-on columns are added one at a time so that the file declares them in the order they were added
      // to the schema, whatever order the store would add several missing ones in.
      Status ensured;
      for (std::size_t count = 1; ensured && count < table.addOnColumns.size(); ++count) {
        ensured = store_->ensureTableWithName(
            table.name, table.elementaryColumns,
            MSRSqliteStore::ColumnInfo(table.addOnColumns.begin(), table.addOnColumns.begin() + count));
      }
      if (ensured) {
        ensured = store_->ensureTableWithName(table.name, table.elementaryColumns, table.addOnColumns,
                                              table.modifyColumns);
      }
      if (!ensured) {
        monitor(1, 12047, "Failed to ensure table. Table, error", {table.name, ensured.error().description()});
        stepError = ensured.error();
        return false;
      }
    }
    return true;
  }, MSRSqliteStore::TransactionLock::Deferred);
  // The table's own error says what is wrong with the file (a wrong state has it moved aside).
  if (stepError) return *stepError;
  return ensuredAll;
}

Status MSRDatabase::initializeAppMetadata() {
  // Deferred, as for the schema: a file that has its row is only read, and another process reading the
  // file meanwhile must not stop the start.
  std::optional<Error> stepError;
  Status transaction = performTransaction([&]() -> bool {
    auto existing = queryAppMetadata();
    if (!existing) {
      monitor(1, 12005, "Failed to query app metadata");
      stepError = existing.error();
      return false;
    }
    if (existing->has_value()) return true;
    Record row{{"rowid", Value(kAppMetadataRowID)},
               {"last_bundle_index", Value(0)},
               {"last_bundle_start_timestamp", Value(0.0)},
               {"last_bundle_end_timestamp", Value(0.0)}};
    Status written = upsertDataType(row, "app_metadata", "rowid", Value(kAppMetadataRowID), 1);
    if (!written) {
      monitor(1, 12006, "Unable to update the app metadata. Error", {written.error().description()});
      stepError = written.error();
      return false;
    }
    return true;
  }, MSRSqliteStore::TransactionLock::Deferred);
  if (!transaction && stepError) return *stepError;
  return transaction;
}

Status MSRDatabase::performTransaction(const std::function<bool()>& block, MSRSqliteStore::TransactionLock lock) {
  auto store = openStore();
  if (!store) return store.error();
  Status done = (*store)->performTransactionWithError(block, lock);
  if (!done) monitor(1, 12056, platform::format("Transaction failed. %@", done.error().localizedDescription()));
  return done;
}

Status MSRDatabase::reset() {
  // After a failed set-up there is no store to close; the file is deleted by path, so reset can be tried again.
  if (store_) {
    if (!store_->closeAndDeleteDatabase()) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to delete database data");
  } else if (Status removed = platform::files::removeItem(databasePath_);
             !removed && !platform::files::isNotFound(removed.error())) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to delete database data");
  }
  msr_sqlite_files::removeJournalCompanions(databasePath_);
  return initializeDatabaseResources("Reset", databasePath_);
}

std::string MSRDatabase::databasePath() const { return databasePath_; }

Result<MSRSqliteStore*> MSRDatabase::openStore() const {
  if (!store_) return msr_errorWithCode(MSRErrorCodeWrongState, "Database is not open");
  return store_.get();
}

// ---- generic row operations ------------------------------------------------------------------------------

Status MSRDatabase::insertDataType(const Record& row, const std::string& table) {
  if (table.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty table name for inserting");
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to insert empty record");
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->upsertRecord(row, table);
}

Status MSRDatabase::upsertDataType(const Record& row, const std::string& table, const std::string& column,
                                   const Value& value, std::int64_t tableLimit) {
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty data type to upsert");
  if (table.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty table name for checking upsert");
  auto store = openStore();
  if (!store) return store.error();
  auto withKey = (*store)->rowCountForTableWithName(table, column, value);
  if (!withKey) return withKey.error();
  auto total = (*store)->rowCountForTableWithName(table);
  if (!total) return total.error();
  if (*withKey == 0 && *total >= tableLimit) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to insert data type. Table is full");
  }
  return (*store)->upsertRecord(row, table);
}

Status MSRDatabase::updateDataType(const Record& row, const std::string& table, const std::string& column,
                                   const Value& value) {
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty data type to update");
  if (table.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty table name for updating");
  auto store = openStore();
  if (!store) return store.error();
  auto withKey = (*store)->rowCountForTableWithName(table, column, value);
  if (!withKey) return withKey.error();
  if (*withKey == 0) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to update record. Item doesn't exist");
  return (*store)->updateRecord(row, table, column, value);
}

// ---- store helpers -----------------------------------------------------------------------------------------

Result<MSRDatabase::Rows> MSRDatabase::recordsForQuery(const std::string& query,
                                                       const MSRSqliteStore::ParameterValues& values,
                                                       const MSRSqliteStore::RowFilter& filter) {
  auto store = openStore();
  if (!store) return store.error();
  return filter ? (*store)->recordsForQuery(query, values, filter) : (*store)->recordsForQuery(query, values);
}

Result<std::optional<Value>> MSRDatabase::numberForQuery(const std::string& query,
                                                         const MSRSqliteStore::ParameterValues& values) {
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->numberForQuery(query, values);
}

Result<bool> MSRDatabase::booleanForQuery(const std::string& query, const MSRSqliteStore::ParameterValues& values) {
  auto number = numberForQuery(query, values);
  if (!number) return number.error();
  return number->has_value() && (*number)->integerValue() != 0;
}

Result<std::int64_t> MSRDatabase::deleteRecords(const std::string& table, const std::string& condition,
                                                const MSRSqliteStore::ParameterValues& values) {
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->deleteRecordsFromTableWithName(table, condition, values);
}

void MSRDatabase::monitor(int level, std::int64_t code, std::string text, std::vector<std::string> contexts) const {
  log_(MSRMonitorMessage{level, code, std::move(text), std::move(contexts)});
}

const platform::Value* MSRDatabasePresentColumn(const MSRSqliteRow& row, const char* column) {
  auto found = row.find(column);
  return found == row.end() || found->second.isNull() ? nullptr : &found->second;
}

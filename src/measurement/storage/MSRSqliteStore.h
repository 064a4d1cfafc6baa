#pragma once
// The one SQLite connection wrapper of the measurement engine. It owns one database file: opens and
// checks it (and moves a damaged file aside), creates tables and brings their columns up to date, and
// offers record operations in which every caller value travels as a bound parameter. It keeps a cache of
// prepared statements.
//
// Records written are dictionaries from column name to value (string, integer, double, data or null);
// rows read are MSRSqliteRow, read the same way but flat. Table and column names go into the SQL text,
// so they must be plain identifiers; condition and query texts are the callers' own SQL with "?" markers
// for their values.
//
// Errors are of kMSRErrorDomain: 1 bad argument, 2 not open or a table in the wrong state, 3 an SQLite
// call or a transaction failed (with a monitor context "operation,code,A|NA,free-space class").
//
// The store takes no lock: one caller at a time (the engine's worker queue) uses it. Another process may
// have the file open: a statement that finds it locked waits up to kBusyTimeoutMilliseconds first.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "measurement/storage/MSRMonitorLog.h"
#include "measurement/storage/MSRSqliteRow.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

class MSRSqliteStore {
 public:
  using Record = platform::Value::Dict;
  using Row = MSRSqliteRow;
  using Rows = std::vector<Row>;
  using ParameterValues = platform::Value::Array;
  // Ordered [column name, column definition] pairs. An entry named "PRIMARY KEY" is the table constraint
  // whose definition is the parenthesised list of key columns.
  using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Column name to its new definition, for columns whose type changed.
  using ModifyColumnInfo = std::map<std::string, std::string>;
  // Column name to the ALTER TABLE text that adds it.
  using AddOnColumns = std::map<std::string, std::string>;
  // Column name to its declared type.
  using ColumnTypes = std::map<std::string, std::string>;
  // (index among accepted rows, row) -> keep the row and go on; false drops it and ends the scan.
  using RowFilter = std::function<bool(std::size_t index, const Row& row)>;
  using TransactionBlock = std::function<bool()>;

  static constexpr const char* kPrimaryKeyEntryName = "PRIMARY KEY";
  static constexpr int kBusyTimeoutMilliseconds = 2000;

  // Opens (creating folder and file when missing) and checks the database. A file that SQLite reports as
  // damaged is moved aside and a new empty one is created, once; any other failure answers the error and
  // leaves the file alone.
  static platform::Result<std::shared_ptr<MSRSqliteStore>> initWithDatabasePath(const std::string& path,
                                                                                MSRMonitorLog log = {});
  ~MSRSqliteStore();
  MSRSqliteStore(const MSRSqliteStore&) = delete;
  MSRSqliteStore& operator=(const MSRSqliteStore&) = delete;

  const std::string& databasePath() const { return databasePath_; }
  sqlite3* sqliteHandle() const { return handle_; }
  bool isOpen() const { return handle_ != nullptr; }

  // Closes the connection and removes the file with its journal companions. False when the removal
  // failed (logged); true also when there was no file.
  bool closeAndDeleteDatabase();

  // ---- schema -----------------------------------------------------------------------------------------

  // Creates the table when missing, adds missing add-on columns and, when the modify info is not empty,
  // migrates the table to the changed definitions keeping its rows.
  platform::Status ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                       const ColumnInfo& addOnColumnInfo,
                                       const ModifyColumnInfo& modifyColumnInfo);
  platform::Status ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                       const ColumnInfo& addOnColumnInfo);
  platform::Status ensureSchemaOfTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                               const ColumnInfo& addOnColumnInfo);
  platform::Status ensureTableWithName(const std::string& table, const std::string& createSQL,
                                       const std::vector<std::string>& requiredColumnNames,
                                       const AddOnColumns& addOnColumns);
  platform::Status validateTableWithName(const std::string& table,
                                               const std::vector<std::string>& requiredColumnNames,
                                               const AddOnColumns& addOnColumns);
  platform::Result<bool> tableExists(const std::string& table);
  // Empty when the table does not exist.
  platform::Result<std::vector<std::string>> columnsForTableWithName(const std::string& table);
  platform::Result<ColumnTypes> columnInfoForTableWithName(const std::string& table);
  platform::Status dropTableWithName(const std::string& table);
  platform::Status renameTable(const std::string& oldName, const std::string& newName);
  // Copies every row, column by column name, for the columns both tables have.
  platform::Status copyContentsFromTable(const std::string& source, const std::string& destination);

  // ---- records ----------------------------------------------------------------------------------------

  platform::Status upsertRecord(const Record& record, const std::string& table);
  // Succeeds also when no row matched.
  platform::Status updateRecord(const Record& record, const std::string& table, const std::string& columnName,
                                const std::optional<platform::Value>& columnValue);
  platform::Status updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                                   const std::optional<platform::Value>& columnValue);
  // UPDATE table SET column = column + amount WHERE condition; the column must be declared INTEGER.
  platform::Status increaseColumn(const std::string& columnName, std::int64_t amount, const std::string& table,
                                  const std::string& condition, const ParameterValues& parameterValues);
  platform::Status deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                                 const std::optional<platform::Value>& columnValue);
  // Answers the number of rows deleted.
  platform::Result<std::int64_t> deleteRecordsFromTableWithName(const std::string& table,
                                                                const std::string& condition,
                                                                const ParameterValues& parameterValues);
  platform::Status deleteAllRecordsFromTableWithName(const std::string& table);

  // The query must be a SELECT. A query whose first step yields no row answers no rows and no error.
  platform::Result<Rows> recordsForQuery(const std::string& query, const ParameterValues& parameterValues);
  platform::Result<Rows> recordsForQuery(const std::string& query, const ParameterValues& parameterValues,
                                         const RowFilter& filter);
  // The first column of the first row: an integer or double value; empty for SQL NULL.
  platform::Result<std::optional<platform::Value>> numberForQuery(const std::string& query,
                                                                  const ParameterValues& parameterValues);
  platform::Result<std::int64_t> rowCountForTableWithName(const std::string& table);
  // Counts the rows whose column equals the value; all rows when the name is empty or the value absent.
  platform::Result<std::int64_t> rowCountForTableWithName(const std::string& table, const std::string& columnName,
                                                          const std::optional<platform::Value>& columnValue);

  // How a transaction locks the file. Exclusive: against every other connection from its start.
  // Deferred: as its statements need it, so that reads share the file with other readers; for work
  // that mostly reads, such as checking a schema that is usually up to date.
  enum class TransactionLock { Exclusive, Deferred };
  // Runs the block inside one transaction (exclusive unless asked otherwise): committed when it answers
  // true, rolled back when it answers false or throws (the exception then reaches the caller).
  platform::Status performTransactionWithError(const TransactionBlock& block,
                                               TransactionLock lock = TransactionLock::Exclusive);

  // How many prepared statements the cache holds (diagnostics and tests).
  std::size_t cachedStatementCount() const { return statementCache_.size(); }

 private:
  struct CachedStatement {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };
  // A statement handed out for one use: a cached one goes back to the cache (reset, bindings cleared),
  // any other is finalized.
  // A statement handed out for one use: a cached one goes back to its cache entry (reset, bindings
  // cleared), any other is finalized. The entry is found again by address, not by its text; a cache
  // emptied meanwhile (the connection was closed) leaves the statement to the lease.
  class StatementLease {
   public:
    StatementLease(MSRSqliteStore* store, CachedStatement* entry, sqlite3_stmt* statement, bool cached);
    StatementLease(StatementLease&& other) noexcept;
    StatementLease& operator=(StatementLease&&) = delete;
    ~StatementLease();
    sqlite3_stmt* get() const { return statement_; }

   private:
    void release();
    MSRSqliteStore* store_;
    CachedStatement* entry_;
    std::uint64_t generation_;
    sqlite3_stmt* statement_;
    bool cached_;
  };
  struct OpenOutcome {
    platform::Status status;
    bool damaged = false;  // SQLite found the file corrupt or not a database
  };

  MSRSqliteStore(std::string path, MSRMonitorLog log);

  // lifecycle
  OpenOutcome openAndValidateDatabase();
  OpenOutcome validateDatabase();
  void closeDatabase();
  void finalizeAndClearStatements();
  bool discardDamagedDatabase(const std::string& reason);

  // statements
  platform::Result<StatementLease> statementForQuery(const std::string& query,
                                                     const ParameterValues& parameterValues);
  // The cached statement of a write text whose values the caller binds (upserts and updates: one text
  // per table and column set, so the cache stays small).
  platform::Result<StatementLease> statementForWrite(const std::string& sql);
  platform::Status bindValueAt(int position, const platform::Value& value, sqlite3_stmt* statement);
  platform::Result<sqlite3_stmt*> prepareSQL(const std::string& sql);
  platform::Status executeSQL(const std::string& sql);
  platform::Status executeSQLStatement(sqlite3_stmt* statement);
  platform::Status bindValues(const ParameterValues& values, sqlite3_stmt* statement);
  // Both read one cell of the current row and are called with the connection's mutex held.
  static std::optional<platform::Value> valueAtColumn(int column, sqlite3_stmt* statement);
  // The cell's value made in place as the block's next cell, named by `slot`; false when it has none.
  static bool addValueAtColumn(int column, sqlite3_stmt* statement, MSRSqliteRow::Block& block,
                               std::size_t slot);
  bool beginTransaction(TransactionLock lock);
  bool endTransaction();
  bool rollbackTransaction();

  // Table and column names go into SQL text: only plain identifiers are accepted.
  static bool isPlainIdentifier(const std::string& name);
  static platform::Error invalidNameError();

  // errors and monitor
  std::optional<std::string> lastErrorMessage();
  std::string errorDescriptionForDatabaseOperation(const std::string& operation);
  std::string monitorContextForDatabaseOperation(const std::string& operation);
  platform::Error databaseError(const std::string& operation);
  void monitor(int level, std::int64_t code, std::string text, std::vector<std::string> contexts = {});

  std::string databasePath_;
  MSRMonitorLog log_;
  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, CachedStatement> statementCache_;
  // The text of the last upsert, built in place so that a repeated upsert allocates nothing for it.
  std::string upsertText_;
  // The table, columns and cached statement of the last upsert: an upsert of the same columns into the
  // same table (the usual run of inserts) uses that statement without building, checking and looking up
  // its text again.
  struct LastUpsert {
    std::string table;
    std::vector<std::string> columns;
    CachedStatement* entry = nullptr;
    std::uint64_t generation = 0;
  };
  LastUpsert lastUpsert_;
  bool matchesLastUpsert(const Record& record, const std::string& table) const;
  // Counts the times the cache was emptied, so that a lease knows whether its entry still exists.
  std::uint64_t cacheGeneration_ = 0;
};

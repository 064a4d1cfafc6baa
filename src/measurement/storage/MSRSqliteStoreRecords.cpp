// Records of the SQLite store: writes, queries and transactions. Every caller value is bound.
#include <algorithm>
#include <cctype>

#include "measurement/storage/MSRError.h"
#include "measurement/storage/MSRSqliteStore.h"
#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Each helper wraps one store error code around a message, so every early return below gives back
// a coded error rather than a bare string.
Error badArgument(const char* text) { return msr_errorWithCode(MSRErrorCodeBadArgument, text); }
Error wrongState(const char* text) { return msr_errorWithCode(MSRErrorCodeWrongState, text); }
Error transactionError(const char* text) { return msr_errorWithCode(MSRErrorCodeOperationFailed, text); }

// Only data, number, string and null values may be written; any other kind of Value stops a write
// before any SQL is built or bound.
bool isStorable(const Value& value) { return value.isData() || value.isNumber() || value.isString() || value.isNull(); }

// Compares the first six characters case-insensitively, so "SELECT x" and "Select x" pass, while "
// select x" (leading space), a string shorter than six characters or a query starting with "with"
// fail.
bool startsWithSelect(const std::string& query) {
  static constexpr std::string_view kSelect = "select";
  if (query.size() < kSelect.size()) return false;
  for (std::size_t i = 0; i < kSelect.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(query[i])) != kSelect[i]) return false;
  }
  return true;
}

// Takes its argument by value and returns the upper-cased copy, so a declared type such as
// "integer" compares equal to "INTEGER".
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Holds the connection's own mutex for a scope.
class ConnectionMutexLock {
 public:
  // The mutex is entered on construction and left on destruction, so it is released on every way
  // out of the scope; copying is deleted so that it is left exactly once.
  explicit ConnectionMutexLock(sqlite3_mutex* mutex) : mutex_(mutex) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionMutexLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionMutexLock(const ConnectionMutexLock&) = delete;
  ConnectionMutexLock& operator=(const ConnectionMutexLock&) = delete;

 private:
  sqlite3_mutex* const mutex_;
};

}  // namespace

// True only when the remembered upsert statement can be reused: an entry is remembered, the
// generation recorded with it still equals cacheGeneration_, the entry is not marked in use, and
// the record names the same table and the same columns in the same order. Example: after an upsert
// of {a, b} into t, a record {a, c} for t fails at the second name.
bool MSRSqliteStore::matchesLastUpsert(const Record& record, const std::string& table) const {
  if (!lastUpsert_.entry || lastUpsert_.generation != cacheGeneration_ || lastUpsert_.entry->inUse ||
      record.size() != lastUpsert_.columns.size() || table != lastUpsert_.table) {
    return false;
  }
  // The record's iteration order is compared with the stored order; the sizes were found equal
  // above, so the stored iterator never runs past its end.
  auto column = lastUpsert_.columns.begin();
  for (const auto& entry : record) {
    if (entry.first != *column++) return false;
  }
  return true;
}

Status MSRSqliteStore::upsertRecord(const Record& record, const std::string& table) {
  if (record.empty()) return badArgument("Received empty record for upsert");
  if (table.empty()) return badArgument("Received empty table name for upsert");
  if (!handle_) return wrongState("Upsert record failed. Database not open.");
  // Names that the last upsert used were checked then.
  const bool known = matchesLastUpsert(record, table);
  // The table name is checked only when the remembered statement is not reused.
  if (!known && !isPlainIdentifier(table)) return invalidNameError();
  // Value kinds are checked on every call, even for a reused statement, because the values change
  // with each record.
  for (const auto& [key, value] : record) {
    if (!isStorable(value)) {
      monitor(4, 34020, "Record has value of unexpected type");
      return badArgument("Record has value of unexpected type");
    }
    if (!known && !isPlainIdentifier(key)) return invalidNameError();
  }
  std::optional<StatementLease> lease;
  if (known) {
    // While the entry is marked in use, matchesLastUpsert refuses it, so a second upsert cannot
    // bind into the same statement at the same time.
    lastUpsert_.entry->inUse = true;
    lease.emplace(this, lastUpsert_.entry, lastUpsert_.entry->statement, true);
  } else {
    std::string& sql = upsertText_;
    // Columns are listed in the record's iteration order. Example: {id: 1, name: "x"} into t gives
    // "INSERT OR REPLACE INTO t (id, name) VALUES (?, ?);".
    sql.assign("INSERT OR REPLACE INTO ").append(table).append(" (");
    for (const auto& entry : record) sql.append(entry.first).append(", ");
    // Replaces the trailing ", " left by the loop; the record is known to be non-empty, so there
    // is always one to replace.
    sql.replace(sql.size() - 2, 2, ") VALUES (");
    for (std::size_t i = 0; i < record.size(); ++i) sql.append("?, ");
    sql.replace(sql.size() - 2, 2, ");");
    // One text per table and column set: its statement is kept and the record's values are bound in place.
    auto leased = statementForWrite(sql);
    if (!leased) return leased.error();
    lease.emplace(std::move(*leased));
    // The shortcut is remembered only when the leased statement is the one held in statementCache_
    // under this text; any other lease leaves lastUpsert_ as it was.
    if (auto cached = statementCache_.find(sql);
        cached != statementCache_.end() && cached->second.statement == lease->get()) {
      lastUpsert_.table = table;
      lastUpsert_.columns.clear();
      for (const auto& entry : record) lastUpsert_.columns.push_back(entry.first);
      lastUpsert_.entry = &cached->second;
      lastUpsert_.generation = cacheGeneration_;
    }
  }
  // Parameters are numbered from 1, in the same record order that listed the columns, so the n-th
  // value fills the n-th "?".
  int position = 0;
  for (const auto& entry : record) {
    if (Status bound = bindValueAt(++position, entry.second, lease->get()); !bound) return bound;
  }
  // Any result other than SQLITE_DONE, SQLITE_ROW included, is reported as a failed write.
  if (sqlite3_step(lease->get()) != SQLITE_DONE) return databaseError("execute statement");
  return {};
}

// Builds the text anew on each call, checking every name. Example: {a, b} with key column k gives
// "UPDATE t SET a=?,b=? WHERE k=?".
Status MSRSqliteStore::updateRecord(const Record& record, const std::string& table, const std::string& columnName,
                                    const std::optional<Value>& columnValue) {
  if (record.empty()) return badArgument("Empty record for update");
  if (table.empty()) return badArgument("Empty table name for update");
  if (columnName.empty()) return badArgument("Empty column name for update");
  // Only an absent optional is refused; a Value that holds null passes and is bound as the key
  // value.
  if (!columnValue) return badArgument("Nil column value for update");
  if (!handle_) return wrongState("Update record failed. Database not open.");
  if (!isPlainIdentifier(table) || !isPlainIdentifier(columnName)) return invalidNameError();

  std::string assignments;
  for (const auto& [key, value] : record) {
    if (!isStorable(value)) {
      monitor(4, 34021, "Record has value of unexpected type (update)");
      return badArgument("Failed to bind parameter of unexpected type to update statement");
    }
    if (!isPlainIdentifier(key)) return invalidNameError();
    assignments += key;
    assignments += "=?,";
  }
  // Drops the trailing comma; the record is non-empty, so there is always one to drop.
  assignments.pop_back();
  auto lease = statementForWrite("UPDATE " + table + " SET " + assignments + " WHERE " + columnName + "=?");
  if (!lease) return lease.error();
  int position = 0;
  for (const auto& entry : record) {
    if (Status bound = bindValueAt(++position, entry.second, lease->get()); !bound) return bound;
  }
  // The key value takes the position after the last assignment, e.g. 3 when two columns are set.
  if (Status bound = bindValueAt(++position, *columnValue, lease->get()); !bound) return bound;
  if (sqlite3_step(lease->get()) != SQLITE_DONE) return databaseError("execute statement");
  return {};
}

// Sets one column to the same value in every row; the statement has no WHERE clause.
Status MSRSqliteStore::updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                                       const std::optional<Value>& columnValue) {
  if (table.empty()) return badArgument("Empty table name for update");
  if (columnName.empty()) return badArgument("Empty column name for update");
  if (!columnValue) return badArgument("Nil column value for update");
  if (!handle_) return wrongState("Update record failed. Database not open.");
  if (!isPlainIdentifier(table) || !isPlainIdentifier(columnName)) return invalidNameError();
  const ParameterValues values{*columnValue};
  // The column value fills the single "?" of the text.
  auto lease = statementForQuery(platform::format("UPDATE %@ SET %@=?", table, columnName), values);
  if (!lease) return lease.error();
  if (sqlite3_step(lease->get()) != SQLITE_DONE) return databaseError("update all records value");
  return {};
}

// Reads the table's declared types first, so only a column declared INTEGER, in any letter case,
// is changed; a column the table lacks gives the invalid-name error.
Status MSRSqliteStore::increaseColumn(const std::string& columnName, std::int64_t amount, const std::string& table,
                                      const std::string& condition, const ParameterValues& parameterValues) {
  if (table.empty()) return badArgument("Empty table name for increase column");
  if (columnName.empty()) return badArgument("Empty column name for increase column");
  // An empty condition is refused, so this update never runs without a WHERE clause.
  if (condition.empty()) return badArgument("Empty condition for increase column");
  if (!handle_) return wrongState("Increase column failed. Database not open.");
  if (!isPlainIdentifier(table) || !isPlainIdentifier(columnName)) return invalidNameError();
  auto types = columnInfoForTableWithName(table);
  if (!types) return types.error();
  auto type = types->find(columnName);
  if (type == types->end()) return invalidNameError();
  if (upper(type->second) != "INTEGER") return badArgument("Column type is not integer.");
  // The amount is bound like the condition's values: one statement text per column and condition, not
  // one per amount, so the cache stays small.
  ParameterValues values{Value(amount)};
  // The amount is the first "?", right after SET, so the condition's own placeholders take
  // positions 2 onward. Example: amount 5, condition "id=?" and values {7} bind 5 and then 7.
  values.insert(values.end(), parameterValues.begin(), parameterValues.end());
  auto lease = statementForQuery(
      platform::format("UPDATE %@ SET %@ = %@ + ? WHERE %@", table, columnName, columnName, condition), values);
  if (!lease) return lease.error();
  if (sqlite3_step(lease->get()) != SQLITE_DONE) return databaseError("increase records value");
  return {};
}

Status MSRSqliteStore::deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                                     const std::optional<Value>& columnValue) {
  if (table.empty()) return badArgument("Received empty table name for delete record");
  if (columnName.empty()) return badArgument("Received empty column for delete record");
  if (!columnValue) return badArgument("Received nil value for delete record");
  if (!handle_) return wrongState("Delete record failed. Database not open.");
  if (!isPlainIdentifier(table) || !isPlainIdentifier(columnName)) return invalidNameError();
  // The text is prepared through prepareSQL and wrapped in a lease with no cache entry; the key
  // value is then bound with bindValues.
  auto prepared = prepareSQL(platform::format("DELETE FROM %@ WHERE %@=?", table, columnName));
  if (!prepared) return prepared.error();
  StatementLease lease(this, {}, *prepared, false);
  const ParameterValues values{*columnValue};
  if (Status bound = bindValues(values, lease.get()); !bound) return bound;
  if (sqlite3_step(lease.get()) != SQLITE_DONE) return databaseError("delete record");
  return {};
}

Result<std::int64_t> MSRSqliteStore::deleteRecordsFromTableWithName(const std::string& table,
                                                                    const std::string& condition,
                                                                    const ParameterValues& parameterValues) {
  if (table.empty()) return badArgument("Received empty table name for delete record");
  if (condition.empty()) return badArgument("Received empty condition for delete record");
  if (!handle_) return wrongState("Delete records with condition failed. Database not open.");
  if (!isPlainIdentifier(table)) return invalidNameError();
  auto lease = statementForQuery(platform::format("DELETE FROM %@ WHERE %@", table, condition), parameterValues);
  if (!lease) return lease.error();
  if (sqlite3_step(lease->get()) != SQLITE_DONE) return databaseError("delete records with condition");
  // sqlite3_changes64 counts the rows changed by the most recent completed INSERT, UPDATE or
  // DELETE on the connection, which here is this DELETE.
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

Status MSRSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table) {
  if (table.empty()) return badArgument("Received empty table name for delete all records");
  if (!handle_) return wrongState("Delete all records failed. Database not open.");
  if (!isPlainIdentifier(table)) return invalidNameError();
  // No WHERE clause and no parameters: every row of the table is removed.
  auto lease = statementForQuery(platform::format("DELETE FROM %@", table), {});
  if (!lease) return lease.error();
  if (sqlite3_step(lease->get()) != SQLITE_DONE) return databaseError("delete all records");
  return {};
}

Result<MSRSqliteStore::Rows> MSRSqliteStore::recordsForQuery(const std::string& query,
                                                             const ParameterValues& parameterValues) {
  // Supplies a filter that keeps every row.
  return recordsForQuery(query, parameterValues, [](std::size_t, const Row&) { return true; });
}

Result<MSRSqliteStore::Rows> MSRSqliteStore::recordsForQuery(const std::string& query,
                                                             const ParameterValues& parameterValues,
                                                             const RowFilter& filter) {
  if (query.empty()) return badArgument("Received empty query for records for query");
  if (!filter) return badArgument("Received empty filter for selecting records");
  if (!handle_) return wrongState("Query records failed. Database not open.");
  // Any query that does not begin with "select" is refused before anything is prepared.
  if (!startsWithSelect(query)) return badArgument("Received invalid select query");
  auto lease = statementForQuery(query, parameterValues);
  if (!lease) return lease.error();
  sqlite3* const connection = handle_;
  sqlite3_stmt* const statement = lease->get();

  Rows rows;
  std::size_t rowsRead = 0;
  // The first step comes before the column names are read, so names are looked up only when there
  // is at least one row; an empty result leaves block null and the loop below never runs.
  int rc = sqlite3_step(statement);
  // The column names, looked up once, each kept once and in order in the block that every row of this
  // read shares; a row appends its values in that order. A name that several columns carry keeps the
  // last value, as a dictionary filled column by column would; a nameless column is left out.
  struct Column {
    int index;
    std::size_t slot;    // the column's name in the block
    bool repeated;       // another column carries the same name
  };
  std::vector<Column> columns;
  std::vector<int> nameless;
  std::shared_ptr<MSRSqliteRow::Block> block;
  if (rc == SQLITE_ROW) {
    const int count = sqlite3_column_count(statement);
    std::vector<std::pair<std::string, int>> named;
    named.reserve(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) {
      // A column whose name pointer is null is kept apart in nameless and never stored in a row.
      if (const char* name = sqlite3_column_name(statement, column)) named.emplace_back(name, column);
      else nameless.push_back(column);
    }
    // Sorting by name, then by index, puts equal names side by side in column order. Example:
    // columns 0 "id", 1 "v", 2 "id" sort to ("id",0), ("id",2), ("v",1), giving slots 0, 0, 1, and
    // the value of column 2 is the one kept.
    std::sort(named.begin(), named.end());
    std::vector<std::string> names;
    names.reserve(named.size());
    columns.reserve(named.size());
    for (auto& [name, index] : named) {
      // When a name repeats, the entry before it is flagged as well, so every member of a group of
      // two or more is marked repeated.
      const bool again = !names.empty() && names.back() == name;
      if (again) columns.back().repeated = true;
      else names.push_back(std::move(name));
      columns.push_back(Column{index, names.size() - 1, again});
    }
    // One block holds the names for all rows of this read; each Row built below shares it.
    block = std::make_shared<MSRSqliteRow::Block>(std::move(names));
  }
  // The connection's mutex is held once around a row's reads (each read would take it again, and texts
  // and blobs are read through their value objects under it); it is let go before anything leaves the
  // store (monitor, filter).
  sqlite3_mutex* const mutex = sqlite3_db_mutex(connection);
  std::vector<std::size_t> nilSlots;
  while (rc == SQLITE_ROW) {
    ++rowsRead;
    // The missing-name report is made once per nameless column for each row read.
    for (std::size_t i = 0; i < nameless.size(); ++i) monitor(4, 34003, "Failed to get column name");
    block->beginRow(block->names().size());
    nilSlots.clear();
    {
      // Let go on every way out: a cell copied into the row may throw (out of memory), and a mutex kept
      // would stop every other thread that uses the connection for good.
      ConnectionMutexLock locked(mutex);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& column = columns[i];
        if (!column.repeated) {
          // A false result marks the slot so the nil value is reported after the mutex is let go.
          if (!addValueAtColumn(column.index, statement, *block, column.slot)) nilSlots.push_back(column.slot);
          continue;
        }
        std::optional<Value> kept;
        // Walks the whole group of columns sharing this slot: a nil value is noted but does not
        // replace an earlier one, so the last non-nil value in column order is kept.
        for (; i < columns.size() && columns[i].slot == column.slot; ++i) {
          auto value = valueAtColumn(columns[i].index, statement);
          if (!value) nilSlots.push_back(column.slot);
          else kept = std::move(value);
        }
        // Steps back once, so the outer loop's increment lands on the first column after the
        // group.
        --i;
        // When every column of the group was nil, the slot gets no value in this row.
        if (kept) block->add(column.slot, std::move(*kept));
      }
    }
    for (std::size_t slot : nilSlots) monitor(4, 34004, "Value is nil for column", {block->names()[slot]});
    Row row(block);
    // The filter gets the number of rows kept so far and the new row; false ends the scan, and rc
    // is set to SQLITE_DONE so the rows kept so far come back without an error.
    if (!filter(rows.size(), row)) {
      rc = SQLITE_DONE;
      break;
    }
    rows.push_back(std::move(row));
    // The filter may have used the store; a closed connection ends the scan.
    if (handle_ != connection) return wrongState("Query records failed. Database not open.");
    rc = sqlite3_step(statement);
  }
  // A step that fails is a failed read, not an empty table.
  if (rc != SQLITE_DONE) return databaseError("execute statement");
  // rowsRead also counts the row that a filter rejected, so this report appears only when rows
  // were read and none was kept.
  if (rowsRead > 0 && rows.empty()) monitor(4, 34005, "Database contains records that were all filtered out");
  return rows;
}

// Reads only column 0 of the first row; a query that yields no row is reported as a database
// error.
Result<std::optional<Value>> MSRSqliteStore::numberForQuery(const std::string& query,
                                                           const ParameterValues& parameterValues) {
  if (query.empty()) return badArgument("Received empty query to get numeric result");
  if (!handle_) return wrongState("Query numeric result failed. Database not open.");
  auto lease = statementForQuery(query, parameterValues);
  if (!lease) return lease.error();
  if (sqlite3_step(lease->get()) != SQLITE_ROW) return databaseError("query numeric result");
  switch (sqlite3_column_type(lease->get(), 0)) {
    case SQLITE_INTEGER:
      return std::optional<Value>(Value(static_cast<std::int64_t>(sqlite3_column_int64(lease->get(), 0))));
    case SQLITE_FLOAT:
      return std::optional<Value>(Value(sqlite3_column_double(lease->get(), 0)));
    // A NULL result, such as max() over an empty table, gives an empty optional rather than an
    // error.
    case SQLITE_NULL:
      return std::optional<Value>();
    default:
      return badArgument("Found result that was not numeric");
  }
}

Result<std::int64_t> MSRSqliteStore::rowCountForTableWithName(const std::string& table) {
  // An empty column name and no value count every row.
  return rowCountForTableWithName(table, {}, std::nullopt);
}

Result<std::int64_t> MSRSqliteStore::rowCountForTableWithName(const std::string& table, const std::string& columnName,
                                                              const std::optional<Value>& columnValue) {
  if (table.empty()) return badArgument("Received empty table name for row count");
  if (!handle_) return wrongState("Row count failed. Database not open.");
  if (!isPlainIdentifier(table)) return invalidNameError();
  std::string query = platform::format("SELECT count(1) FROM %@", table);
  ParameterValues values;
  // The WHERE clause is added only when both a column name and a value are given; if either is
  // missing, every row is counted.
  if (!columnName.empty() && columnValue) {
    if (!isPlainIdentifier(columnName)) return invalidNameError();
    query += platform::format(" WHERE %@=?", columnName);
    values.push_back(*columnValue);
  }
  auto number = numberForQuery(query, values);
  if (!number) return number.error();
  // count(1) always yields an integer; an empty optional is taken as 0.
  return number->has_value() ? (*number)->integerValue() : 0;
}

// The block's return value decides the outcome: true commits, false rolls back and gives an error,
// and an exception rolls back and is thrown on to the caller.
Status MSRSqliteStore::performTransactionWithError(const TransactionBlock& block, TransactionLock lock) {
  if (!block) return badArgument("Received nil transaction block");
  if (!handle_) return wrongState("Database not open");
  if (!beginTransaction(lock)) return transactionError("Failed to begin transaction");
  bool committed = false;
  try {
    committed = block();
  } catch (...) {
    if (!rollbackTransaction()) monitor(1, 34009, "Failed to rollback transaction after exception");
    throw;
  }
  if (!committed) {
    Error error = transactionError("Transaction failed");
    if (!rollbackTransaction()) monitor(1, 34011, "Failed to rollback transaction");
    return error;
  }
  // A failed commit gives an error whether or not the rollback that follows succeeds.
  if (!endTransaction()) {
    Error error = transactionError("Failed to end transaction");
    // A commit that failed and left the transaction open would hold its lock for good.
    if (handle_ && !sqlite3_get_autocommit(handle_) && !rollbackTransaction()) {
      monitor(1, 34011, "Failed to rollback transaction");
    }
    return error;
  }
  return {};
}

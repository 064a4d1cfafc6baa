// Lifecycle, statements, binding and errors of the SQLite store.
#include "measurement/storage/MSRSqliteStore.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "measurement/storage/MSRError.h"
#include "measurement/storage/MSRSqliteFiles.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;  // 0x10006

bool isDamageCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < word.size() &&
           std::toupper(static_cast<unsigned char>(text[i + j])) == std::toupper(static_cast<unsigned char>(word[j]))) {
      ++j;
    }
    if (j == word.size()) return true;
  }
  return false;
}

bool onlyBlanks(const char* text) {
  for (; text && *text; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

}  // namespace

// ---- statement lease ------------------------------------------------------------------------------------

MSRSqliteStore::StatementLease::StatementLease(MSRSqliteStore* store, CachedStatement* entry,
                                               sqlite3_stmt* statement, bool cached)
    : store_(store), entry_(entry), generation_(store->cacheGeneration_), statement_(statement), cached_(cached) {}

MSRSqliteStore::StatementLease::StatementLease(StatementLease&& other) noexcept
    : store_(other.store_),
      entry_(other.entry_),
      generation_(other.generation_),
      statement_(std::exchange(other.statement_, nullptr)),
      cached_(other.cached_) {}

MSRSqliteStore::StatementLease::~StatementLease() { release(); }

void MSRSqliteStore::StatementLease::release() {
  if (!statement_) return;
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (cached_ && entry_ && generation_ == store_->cacheGeneration_ && entry_->statement == statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    entry_->inUse = false;
    return;
  }
  // Not cached, or the cache was emptied while the statement was in use (the connection was closed): it
  // is ours now.
  sqlite3_finalize(statement);
}

// ---- lifecycle ------------------------------------------------------------------------------------------

MSRSqliteStore::MSRSqliteStore(std::string path, MSRMonitorLog log)
    : databasePath_(std::move(path)), log_(log ? std::move(log) : MSRDefaultMonitorLog()) {}

MSRSqliteStore::~MSRSqliteStore() { closeDatabase(); }

Result<std::shared_ptr<MSRSqliteStore>> MSRSqliteStore::initWithDatabasePath(const std::string& path,
                                                                             MSRMonitorLog log) {
  if (path.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty database path on init");
  std::shared_ptr<MSRSqliteStore> store(new MSRSqliteStore(path, std::move(log)));
  OpenOutcome first = store->openAndValidateDatabase();
  if (first.status) return store;
  // Only a file SQLite itself calls damaged is replaced: a busy, unreadable or unwritable database keeps
  // its data and the caller gets the error.
  if (!first.damaged) return first.status.error();
  if (!store->discardDamagedDatabase(first.status.error().localizedDescription())) return first.status.error();
  OpenOutcome second = store->openAndValidateDatabase();
  if (!second.status) return second.status.error();
  return store;
}

MSRSqliteStore::OpenOutcome MSRSqliteStore::openAndValidateDatabase() {
  struct stat info {};
  if (::stat(databasePath_.c_str(), &info) == 0) {
    if (Status cleared = msr_sqlite_files::clearImmutableFlag(databasePath_); !cleared) return {cleared};
  } else if (errno != ENOENT) {
    return {platform::files::posixError(errno, "Cannot read attributes of", databasePath_)};
  } else {
    const auto folder = std::filesystem::path(databasePath_).parent_path();
    if (!folder.empty()) {
      if (Status made = platform::files::createDirectory(folder); !made) return {made};
    }
    // SQLite would create the file with the process umask; the file holds a user's telemetry.
    if (Status made = msr_sqlite_files::createEmptyFileIfMissing(databasePath_); !made) return {made};
  }

  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(databasePath_.c_str(), &handle, kOpenFlags, nullptr);
  handle_ = handle;
  if (rc != SQLITE_OK) {
    Error error = databaseError("initialize sqlite handle");
    closeDatabase();
    return {error, isDamageCode(rc)};
  }
  // Another process that holds a lock on the file for a moment (a reader, a shell) is waited for rather
  // than failing the statement at once.
  sqlite3_busy_timeout(handle_, kBusyTimeoutMilliseconds);
  // Linux desktops have no per-file backup exclusion: nothing to do for that step here.
  OpenOutcome validated = validateDatabase();
  if (!validated.status) closeDatabase();
  return validated;
}

MSRSqliteStore::OpenOutcome MSRSqliteStore::validateDatabase() {
  if (!handle_) return {msr_errorWithCode(MSRErrorCodeWrongState, "Validate database failed. Database not open.")};
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(handle_, "PRAGMA integrity_check", -1, &statement, nullptr);
  bool passed = false;
  bool damaged = false;
  if (rc == SQLITE_OK && statement) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      passed = sqlite3_column_count(statement) == 1 && text &&
               std::string_view(reinterpret_cast<const char*>(text)) == "ok";
      // The check ran and found problems: the file is damaged.
      damaged = !passed;
    } else {
      damaged = isDamageCode(rc);
    }
  } else {
    damaged = isDamageCode(rc);
  }
  if (!passed) {
    Error error = databaseError("validate database");
    sqlite3_finalize(statement);
    return {error, damaged};
  }
  sqlite3_finalize(statement);
  return {Status()};
}

bool MSRSqliteStore::discardDamagedDatabase(const std::string& reason) {
  closeDatabase();
  if (!platform::files::fileExists(databasePath_)) return true;
  (void)msr_sqlite_files::clearImmutableFlag(databasePath_);
  // Moved aside rather than deleted: what is left of its rows can still be looked at.
  auto moved = platform::files::quarantineCorruptFile(databasePath_, "measurement database damaged: " + reason);
  if (!moved) {
    monitor(1, 34019, "Failed to delete database. Error", {moved.error().description()});
    return false;
  }
  // A journal of the damaged file must never be played back into the new one.
  msr_sqlite_files::removeJournalCompanions(databasePath_);
  return true;
}

void MSRSqliteStore::closeDatabase() {
  if (!handle_) return;
  finalizeAndClearStatements();
  // close_v2: a statement still stepped by a caller up the stack (a row filter that closed the store)
  // keeps the connection alive until that statement is finalized.
  const int rc = sqlite3_close_v2(handle_);
  if (rc != SQLITE_OK) monitor(1, 34018, "Failed to close database. Got error code", {std::to_string(rc)});
  handle_ = nullptr;
}

void MSRSqliteStore::finalizeAndClearStatements() {
  for (auto& [query, cached] : statementCache_) {
    // A statement in use is finalized by its lease.
    if (!cached.inUse) sqlite3_finalize(cached.statement);
  }
  statementCache_.clear();
  ++cacheGeneration_;
}

bool MSRSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  if (!platform::files::fileExists(databasePath_)) return true;
  (void)msr_sqlite_files::clearImmutableFlag(databasePath_);
  if (Status removed = platform::files::removeItem(databasePath_); !removed) {
    monitor(1, 34019, "Failed to delete database. Error", {removed.error().description()});
    return false;
  }
  msr_sqlite_files::removeJournalCompanions(databasePath_);
  return true;
}

// ---- statements -----------------------------------------------------------------------------------------

Result<MSRSqliteStore::StatementLease> MSRSqliteStore::statementForQuery(const std::string& query,
                                                                         const ParameterValues& parameterValues) {
  auto it = statementCache_.find(query);
  if (it != statementCache_.end() && !it->second.inUse) {
    if (!parameterValues.empty()) {
      if (Status bound = bindValues(parameterValues, it->second.statement); !bound) {
        sqlite3_reset(it->second.statement);
        sqlite3_clear_bindings(it->second.statement);
        return bound.error();
      }
    }
    it->second.inUse = true;
    return StatementLease(this, &it->second, it->second.statement, true);
  }
  if (!handle_) return msr_errorWithCode(MSRErrorCodeWrongState, "Statement for query failed. Database not open.");
  const bool hasMarkers = query.find('?') != std::string::npos;
  if (hasMarkers && parameterValues.empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty parameters");
  }
  // Texts with literal values in a WHERE clause would fill the cache with one-off statements. A text
  // whose cached statement is still being stepped (a nested use) gets a statement of its own.
  const bool cacheable = (hasMarkers || !containsIgnoringCase(query, "WHERE")) && it == statementCache_.end();
  auto prepared = prepareSQL(query);
  if (!prepared) return prepared.error();
  sqlite3_stmt* statement = *prepared;
  CachedStatement* entry = nullptr;
  if (cacheable) entry = &(statementCache_[query] = CachedStatement{statement, true});
  StatementLease lease(this, entry, statement, cacheable);
  if (!parameterValues.empty()) {
    if (Status bound = bindValues(parameterValues, statement); !bound) return bound.error();
  }
  return lease;
}

Result<MSRSqliteStore::StatementLease> MSRSqliteStore::statementForWrite(const std::string& sql) {
  auto it = statementCache_.find(sql);
  if (it != statementCache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return StatementLease(this, &it->second, it->second.statement, true);
  }
  auto prepared = prepareSQL(sql);
  if (!prepared) return prepared.error();
  // A text whose cached statement is still being stepped (a write from inside a row filter) gets a
  // statement of its own.
  const bool cacheable = it == statementCache_.end();
  CachedStatement* entry = nullptr;
  if (cacheable) entry = &(statementCache_[sql] = CachedStatement{*prepared, true});
  return StatementLease(this, entry, *prepared, cacheable);
}

Result<sqlite3_stmt*> MSRSqliteStore::prepareSQL(const std::string& sql) {
  if (sql.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty SQL string to prepare");
  if (!handle_) return msr_errorWithCode(MSRErrorCodeWrongState, "Prepare SQL failed. Database not open.");
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, &tail);
  if (rc != SQLITE_OK) {
    Error error = databaseError("prepare statement");
    sqlite3_finalize(statement);
    return error;
  }
  if (!onlyBlanks(tail)) {
    sqlite3_finalize(statement);
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Query contained more than one SQL statement.");
  }
  if (!statement) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty SQL string to prepare");
  return statement;
}

Status MSRSqliteStore::executeSQL(const std::string& sql) {
  if (sql.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty SQL string to execute");
  if (!handle_) return msr_errorWithCode(MSRErrorCodeWrongState, "Execute SQL failed. Database not open.");
  auto prepared = prepareSQL(sql);
  if (!prepared) return prepared.error();
  return executeSQLStatement(*prepared);
}

Status MSRSqliteStore::executeSQLStatement(sqlite3_stmt* statement) {
  if (!statement) return msr_errorWithCode(MSRErrorCodeBadArgument, "Execute SQL statement failed. Statement is NULL.");
  if (!handle_) {
    sqlite3_finalize(statement);
    return msr_errorWithCode(MSRErrorCodeWrongState, "Execute SQL statement failed. Database not open.");
  }
  const int rc = sqlite3_step(statement);
  Status result;
  if (rc != SQLITE_DONE) result = databaseError("execute statement");
  sqlite3_finalize(statement);
  return result;
}

Status MSRSqliteStore::bindValues(const ParameterValues& values, sqlite3_stmt* statement) {
  if (!statement) return msr_errorWithCode(MSRErrorCodeBadArgument, "Failed to bind to NULL statement");
  sqlite3_clear_bindings(statement);
  Status result;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (Status bound = bindValueAt(static_cast<int>(i + 1), values[i], statement); !bound) result = bound;
  }
  return result;
}

Status MSRSqliteStore::bindValueAt(int position, const Value& value, sqlite3_stmt* statement) {
  int rc = SQLITE_MISMATCH;
  if (const auto* data = value.data()) {
    // Not copied: the values outlive every step of the statement.
    rc = data->empty() ? sqlite3_bind_zeroblob(statement, position, 0)
                       : sqlite3_bind_blob64(statement, position, data->data(), data->size(), SQLITE_STATIC);
  } else if (value.isDouble()) {
    rc = sqlite3_bind_double(statement, position, *value.number());
  } else if (value.isInteger() || value.isBool()) {
    rc = sqlite3_bind_int64(statement, position, value.integerValue());
  } else if (const auto* text = value.string()) {
    // The whole text, also past an embedded NUL. Not copied either: the caller's record outlives the step.
    rc = sqlite3_bind_text64(statement, position, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else if (value.isNull()) {
    rc = sqlite3_bind_null(statement, position);
  }
  if (rc != SQLITE_OK) return databaseError("bind values");
  return {};
}

namespace {

// Reads one cell and hands its value to `take` (which makes a Value of its argument); false when the
// cell has no value that a record can hold. The caller holds the connection's mutex: the cell is then
// read (and a text converted to UTF-8) through its value object without taking the mutex again for
// every part of it.
template <class Take>
bool readColumn(int column, sqlite3_stmt* statement, Take&& take) {
  if (!statement) return false;
  sqlite3_value* cell = sqlite3_column_value(statement, column);
  if (!cell) return false;
  switch (sqlite3_value_type(cell)) {
    case SQLITE_INTEGER:
      take(static_cast<std::int64_t>(sqlite3_value_int64(cell)));
      return true;
    case SQLITE_FLOAT:
      take(sqlite3_value_double(cell));
      return true;
    case SQLITE_TEXT: {
      // Text first, then its length in UTF-8.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
      if (!text) return false;
      take(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(cell))));
      return true;
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(cell));
      const int size = sqlite3_value_bytes(cell);
      // An empty blob has no bytes pointer; it is still an (empty) value.
      if (!bytes && size != 0) return false;
      take(bytes ? Value::Data(bytes, bytes + size) : Value::Data());
      return true;
    }
    case SQLITE_NULL:
      take(nullptr);
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Value> MSRSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  std::optional<Value> value;
  readColumn(column, statement, [&](auto&& read) { value.emplace(std::forward<decltype(read)>(read)); });
  return value;
}

bool MSRSqliteStore::addValueAtColumn(int column, sqlite3_stmt* statement, MSRSqliteRow::Block& block,
                                      std::size_t slot) {
  return readColumn(column, statement, [&](auto&& read) { block.add(slot, std::forward<decltype(read)>(read)); });
}

bool MSRSqliteStore::beginTransaction(TransactionLock lock) {
  const char* sql = lock == TransactionLock::Exclusive ? "BEGIN EXCLUSIVE TRANSACTION" : "BEGIN DEFERRED TRANSACTION";
  return handle_ && sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}
bool MSRSqliteStore::endTransaction() {
  return handle_ && sqlite3_exec(handle_, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
}
bool MSRSqliteStore::rollbackTransaction() {
  return handle_ && sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// ---- errors and monitor ---------------------------------------------------------------------------------

std::optional<std::string> MSRSqliteStore::lastErrorMessage() {
  if (!handle_) {
    monitor(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  const char* message = sqlite3_errmsg(handle_);
  return std::string(message ? message : "");
}

std::string MSRSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation) {
  if (!handle_) return {};
  const auto message = lastErrorMessage();
  return platform::format("Database operation \"%@\" failed with sqlite code %d and error message \"%@\"", operation,
                          sqlite3_errcode(handle_), message.value_or(""));
}

std::string MSRSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) {
  const std::string code = std::to_string(handle_ ? sqlite3_errcode(handle_) : SQLITE_MISUSE);
  return (operation.empty() ? std::string("Unknown operation") : operation) + "," + code + "," +
         (msr_sqlite_files::isWritable(databasePath_) ? "A" : "NA") + "," +
         msr_sqlite_files::freeSpaceClass(databasePath_);
}

Error MSRSqliteStore::databaseError(const std::string& operation) {
  return msr_errorWithCode(MSRErrorCodeOperationFailed, errorDescriptionForDatabaseOperation(operation),
                           monitorContextForDatabaseOperation(operation));
}

void MSRSqliteStore::monitor(int level, std::int64_t code, std::string text, std::vector<std::string> contexts) {
  log_(MSRMonitorMessage{level, code, std::move(text), std::move(contexts)});
}

bool MSRSqliteStore::isPlainIdentifier(const std::string& name) {
  // ASCII letters, digits and "_", not starting with a digit; checked on every record, so without the
  // locale-aware character classes.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

Error MSRSqliteStore::invalidNameError() {
  return msr_errorWithCode(MSRErrorCodeBadArgument, "Invalid column or table name");
}

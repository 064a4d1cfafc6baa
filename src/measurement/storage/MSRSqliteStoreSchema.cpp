// Tables of the SQLite store: creation, validation, add-on columns and migration of changed columns.
#include <set>

#include "measurement/storage/MSRError.h"
#include "measurement/storage/MSRSqliteStore.h"
#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Each helper wraps one store error code around a message for the early returns below.
Error badArgument(const char* text) { return msr_errorWithCode(MSRErrorCodeBadArgument, text); }
Error wrongState(const char* text) { return msr_errorWithCode(MSRErrorCodeWrongState, text); }

// The entry named kPrimaryKeyEntryName goes into CREATE with its definition, but it is not a
// required column, its name is not checked, and it is left out of schema comparison.
bool isPrimaryKeyEntry(const std::pair<std::string, std::string>& entry) {
  return entry.first == MSRSqliteStore::kPrimaryKeyEntryName;
}

// Skips leading spaces and returns the text up to the next space. Example: "  REAL NOT NULL" gives
// "REAL"; an empty or all-space text gives "". Only the space character separates words.
std::string firstWord(const std::string& definition) {
  const auto start = definition.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  const auto end = definition.find(' ', start);
  return definition.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Keeps the order and names of info and swaps in the definition of each name found in modify;
// names found only in modify are dropped.
MSRSqliteStore::ColumnInfo overlay(const MSRSqliteStore::ColumnInfo& info,
                                   const MSRSqliteStore::ModifyColumnInfo& modify) {
  MSRSqliteStore::ColumnInfo result;
  for (const auto& entry : info) {
    auto changed = modify.find(entry.first);
    result.emplace_back(entry.first, changed == modify.end() ? entry.second : changed->second);
  }
  return result;
}

}  // namespace

// The table is first ensured with its original definitions, then migrated to the changed ones;
// with nothing to change, no migration runs.
Status MSRSqliteStore::ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                           const ColumnInfo& addOnColumnInfo,
                                           const ModifyColumnInfo& modifyColumnInfo) {
  if (Status ensured = ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo); !ensured) return ensured;
  if (modifyColumnInfo.empty()) return {};
  // The table keeps its PRIMARY KEY constraint when it is made anew: losing it would let an upsert add
  // duplicate rows where it used to replace one.
  return ensureSchemaOfTableWithName(table, overlay(elementaryColumnInfo, modifyColumnInfo),
                                     overlay(addOnColumnInfo, modifyColumnInfo));
}

// Definitions are placed verbatim after their names. Example: {id INTEGER, v TEXT} gives "CREATE
// TABLE IF NOT EXISTS t ( id INTEGER, v TEXT);".
Status MSRSqliteStore::ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                           const ColumnInfo& addOnColumnInfo) {
  if (table.empty()) return badArgument("Received empty table name for ensure table");
  if (elementaryColumnInfo.empty()) return badArgument("Received empty elementary column info for ensure table");
  if (!isPlainIdentifier(table)) return invalidNameError();

  std::string create = platform::format("CREATE TABLE IF NOT EXISTS %@ ( ", table);
  std::vector<std::string> required;
  for (const auto& entry : elementaryColumnInfo) {
    if (!isPrimaryKeyEntry(entry)) {
      if (!isPlainIdentifier(entry.first)) return invalidNameError();
      required.push_back(entry.first);
    }
    create += platform::format("%@ %@, ", entry.first, entry.second);
  }
  // Replaces the trailing ", "; elementaryColumnInfo is known to be non-empty, so there is always
  // one to replace.
  create.replace(create.size() - 2, 2, ");");

  AddOnColumns addOns;
  for (const auto& [name, definition] : addOnColumnInfo) {
    // An add-on with an empty name is skipped rather than refused.
    if (name.empty()) continue;
    if (!isPlainIdentifier(name)) return invalidNameError();
    // Each add-on maps its name to the ALTER statement that adds it; validation runs it only if
    // the column is missing.
    addOns[name] = platform::format("ALTER TABLE %@ ADD COLUMN %@ %@", table, name, definition);
  }
  return ensureTableWithName(table, create, required, addOns);
}

// CREATE runs only when the table is missing, and validation always follows, so an existing
// table's column types are never changed here.
Status MSRSqliteStore::ensureTableWithName(const std::string& table, const std::string& createSQL,
                                           const std::vector<std::string>& requiredColumnNames,
                                           const AddOnColumns& addOnColumns) {
  if (table.empty()) return badArgument("Received empty table name for ensure table");
  if (requiredColumnNames.empty()) return badArgument("Received no table columns for ensure table");
  if (createSQL.empty()) return badArgument("Received empty create statement for ensure table");
  if (!handle_) return wrongState("Ensure table failed. Database not open.");
  auto exists = tableExists(table);
  if (!exists) return exists.error();
  if (!*exists) {
    if (Status created = executeSQL(createSQL); !created) return created;
  }
  return validateTableWithName(table, requiredColumnNames, addOnColumns);
}

Status MSRSqliteStore::validateTableWithName(const std::string& table,
                                             const std::vector<std::string>& requiredColumnNames,
                                             const AddOnColumns& addOnColumns) {
  if (table.empty()) return badArgument("Received empty table name for validate table");
  if (requiredColumnNames.empty()) return badArgument("Received no table columns for validate table");
  if (!handle_) return wrongState("Validate table failed. Database not open.");
  auto columns = columnsForTableWithName(table);
  if (!columns) return columns.error();
  if (columns->empty()) return wrongState("Table does not exist for validate table");

  std::set<std::string> extra(columns->begin(), columns->end());
  for (const auto& name : requiredColumnNames) {
    if (!extra.count(name)) return wrongState("Table is missing required columns");
  }
  // What remains in extra are columns that are neither required nor named as add-ons.
  for (const auto& name : requiredColumnNames) extra.erase(name);
  for (const auto& [name, alter] : addOnColumns) {
    // erase returns 1 when the column is present, which removes a known add-on from extra; an
    // absent add-on has its ALTER statement run instead, in AddOnColumns order.
    if (extra.erase(name)) continue;
    if (Status added = executeSQL(alter); !added) return added;
  }
  if (extra.empty()) return {};

  // Columns the caller does not know are tolerated as long as rows can be written without them.
  auto prepared = prepareSQL(platform::format("PRAGMA table_info(%@)", table));
  if (!prepared) return prepared.error();
  StatementLease lease(this, {}, *prepared, false);
  // In table_info rows, column 1 is the name and column 3 the NOT NULL flag; any leftover column
  // with that flag set is refused.
  while (sqlite3_step(lease.get()) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(lease.get(), 1));
    if (name && extra.count(name) && sqlite3_column_int(lease.get(), 3) != 0) {
      return wrongState("Table contains unknown non-optional columns");
    }
  }
  return {};
}

Result<bool> MSRSqliteStore::tableExists(const std::string& table) {
  if (table.empty()) return badArgument("Received empty table name for table exists");
  if (!handle_) return wrongState("Table exists failed. Database not open.");
  // The table name is bound as a parameter here rather than placed in the text, so no identifier
  // check is needed.
  auto prepared = prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  if (!prepared) return prepared.error();
  StatementLease lease(this, {}, *prepared, false);
  const ParameterValues values{Value(table)};
  if (Status bound = bindValues(values, lease.get()); !bound) return bound.error();
  const int rc = sqlite3_step(lease.get());
  // Any row at all means a table of that name exists.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return databaseError("execute statement");
}

Result<std::vector<std::string>> MSRSqliteStore::columnsForTableWithName(const std::string& table) {
  if (table.empty()) return badArgument("Received empty table name for get columns");
  if (!handle_) return wrongState("Get table columns failed. Database not open.");
  if (!isPlainIdentifier(table)) return invalidNameError();
  auto prepared = prepareSQL(platform::format("PRAGMA table_info(%@)", table));
  if (!prepared) return prepared.error();
  StatementLease lease(this, {}, *prepared, false);
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(lease.get(), 1));
    if (name && *name) names.emplace_back(name);
  }
  // A step that ends in anything other than SQLITE_DONE is a failed read, not a shorter list.
  if (rc != SQLITE_DONE) return databaseError("execute statement");
  return names;
}

Result<MSRSqliteStore::ColumnTypes> MSRSqliteStore::columnInfoForTableWithName(const std::string& table) {
  if (table.empty()) return badArgument("Received empty table name for column info");
  if (!handle_) return wrongState("Get table column info failed. Database not open.");
  if (!isPlainIdentifier(table)) return invalidNameError();
  auto prepared = prepareSQL(platform::format("PRAGMA table_info(%@)", table));
  if (!prepared) return prepared.error();
  StatementLease lease(this, {}, *prepared, false);
  ColumnTypes types;
  int rc;
  while ((rc = sqlite3_step(lease.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(lease.get(), 1));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(lease.get(), 2));
    // A column with no declared type is left out of the map.
    if (name && *name && type && *type) types[name] = type;
  }
  if (rc != SQLITE_DONE) return databaseError("execute statement");
  return types;
}

Status MSRSqliteStore::dropTableWithName(const std::string& table) {
  if (table.empty()) return badArgument("Received empty table name for drop table");
  if (!isPlainIdentifier(table)) return invalidNameError();
  return executeSQL(platform::format("DROP TABLE %@", table));
}

Status MSRSqliteStore::renameTable(const std::string& oldName, const std::string& newName) {
  if (oldName.empty()) return badArgument("Received empty old name for rename table");
  if (newName.empty()) return badArgument("Received empty new name for rename table");
  // Renaming a table to its own name is refused.
  if (oldName == newName) return badArgument("Received duplicate name for rename table");
  if (!isPlainIdentifier(oldName) || !isPlainIdentifier(newName)) return invalidNameError();
  return executeSQL(platform::format("ALTER TABLE %@ RENAME TO %@", oldName, newName));
}

Status MSRSqliteStore::copyContentsFromTable(const std::string& source, const std::string& destination) {
  if (source.empty()) return badArgument("Received empty source name for copy table");
  if (destination.empty()) return badArgument("Received empty destination name for copy table");
  if (source == destination) return badArgument("Received duplicate name for copy table");
  // Columns are matched by name, not by position: a column added in another order, or one only the old
  // table has, must not shift values into the wrong columns.
  auto from = columnsForTableWithName(source);
  if (!from) return from.error();
  auto to = columnsForTableWithName(destination);
  if (!to) return to.error();
  const std::set<std::string> available(from->begin(), from->end());
  std::string list;
  for (const auto& name : *to) {
    // The list follows the destination's column order. Example: source (id, a, old) and
    // destination (id, b, a) give "id, a"; b gets its default and old is not copied.
    if (available.count(name)) list += (list.empty() ? "" : ", ") + name;
  }
  if (list.empty()) return wrongState("Tables share no columns for copy table");
  return executeSQL(platform::format("INSERT INTO %@ (%@) SELECT %@ FROM %@", destination, list, list, source));
}

Status MSRSqliteStore::ensureSchemaOfTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                                   const ColumnInfo& addOnColumnInfo) {
  if (table.empty()) return badArgument("Received empty table name for ensure table schema");
  if (elementaryColumnInfo.empty()) return badArgument("Received empty column info for ensure table schema");
  auto current = columnInfoForTableWithName(table);
  if (!current) return current.error();
  if (current->empty()) return wrongState("Table does not exist for ensure table schema");

  // Declared types are compared by their type word: "REAL NOT NULL" is declared as "REAL".
  ColumnTypes desired;
  for (const auto& entry : elementaryColumnInfo) {
    // Empty names or definitions are left out, as is the primary-key entry, which has no column of
    // its own name.
    if (isPrimaryKeyEntry(entry) || entry.first.empty() || entry.second.empty()) continue;
    desired[entry.first] = firstWord(entry.second);
  }
  for (const auto& [name, definition] : addOnColumnInfo) {
    if (name.empty() || definition.empty()) continue;
    desired[name] = firstWord(definition);
  }
  // Map equality needs the same names and the same type words, compared case-sensitively; an added
  // or removed column also triggers a migration.
  if (desired == *current) return {};

  // Example: a table "events" is moved aside as "events_old".
  const std::string oldTable = table + "_old";
  std::optional<Error> stepError;
  // Records the error of a failing step and returns false so the chain below stops at the first
  // failure; whenever migrate returns false, stepError holds that error.
  auto step = [&stepError](Status status) {
    if (!status) stepError = status.error();
    return status.ok();
  };
  // Order: move the table aside, create it fresh with the new definitions, copy the shared columns
  // by name, then drop the old table.
  auto migrate = [&] {
    return step(renameTable(table, oldTable)) &&
           step(ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo)) &&
           step(copyContentsFromTable(oldTable, table)) && step(dropTableWithName(oldTable));
  };
  // Inside a caller's transaction (the whole schema is set up in one) that transaction already makes the
  // steps one change; a transaction of their own could not begin there.
  if (!sqlite3_get_autocommit(handle_)) {
    // Nothing is rolled back here; the failed step's error goes back to the caller, whose
    // transaction decides.
    if (migrate()) return {};
    return *stepError;
  }
  // migrate's false makes performTransactionWithError roll back every step taken so far.
  Status migrated = performTransactionWithError(migrate);
  if (migrated) return {};
  Error error = migrated.error();
  // The transaction's error says the migration was rolled back; the step's error says why.
  if (stepError && !error.underlying) error.underlying = std::make_shared<const Error>(*stepError);
  return error;
}

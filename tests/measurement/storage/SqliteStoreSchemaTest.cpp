// Tables: creation, add-on columns, validation of tables made by older versions, migration.
#include "SqliteStoreFixture.h"

using platform::Value;
using Info = MSRSqliteStore::ColumnInfo;

namespace {

// Adds nothing to SqliteStoreFixture; it only gives these tests their own suite name.
class SqliteStoreSchemaTest : public SqliteStoreFixture {};

// The elementary set still declares timestamp INTEGER NOT NULL, as older databases have it.
// kRawEventsModify names the type the migration turns it into, so the three constants are always
// passed together.
const Info kRawEventsElementary = {{"name", "TEXT NOT NULL"},
                                   {"timestamp", "INTEGER NOT NULL"},
                                   {"metadata_fingerprint", "INTEGER NOT NULL"},
                                   {"data", "BLOB NOT NULL"}};
// Add-on columns are appended after the elementary ones and come out nullable, so rows that
// already exist simply read NULL there.
const Info kRawEventsAddOn = {{"is_realtime", "INTEGER"}};
// Listing a column here makes ensureTableWithName migrate a table whose declared type differs.
// Migration renames the table to raw_events_old, recreates it and copies the rows back.
const MSRSqliteStore::ModifyColumnInfo kRawEventsModify = {{"timestamp", "REAL NOT NULL"}};

TEST_F(SqliteStoreSchemaTest, CreatesElementaryColumnsThenAddsAddOnColumns) {
  auto store = open();
  ASSERT_TRUE(store);
  // The "PRIMARY KEY" entry is not a column. Its text becomes a table constraint placed after
  // every column, add-ons included, as the expected .schema shows.
  const Info elementary = {{"audience_id", "INTEGER NOT NULL"},
                           {"filter_id", "INTEGER NOT NULL"},
                           {"data", "BLOB NOT NULL"},
                           {"PRIMARY KEY", "(audience_id, filter_id)"}};
  ASSERT_TRUE(store->ensureTableWithName("event_filters", elementary, {{"session_scoped", "INTEGER"}}).ok());
  // pk 1 and 2 give the key's column order. The add-on session_scoped has notnull 0.
  EXPECT_EQ(shell("SELECT name, type, \"notnull\", pk FROM pragma_table_info('event_filters')"),
            "audience_id|INTEGER|1|1\nfilter_id|INTEGER|1|2\ndata|BLOB|1|0\nsession_scoped|INTEGER|0|0\n");
  EXPECT_EQ(shell(".schema event_filters"),
            "CREATE TABLE event_filters ( audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, data BLOB NOT "
            "NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id));\n");
  // Ensuring again changes nothing.
  const std::string before = shell(".schema");
  ASSERT_TRUE(store->ensureTableWithName("event_filters", elementary, {{"session_scoped", "INTEGER"}}).ok());
  EXPECT_EQ(shell(".schema"), before);
}

// A database made by an older version: missing tables are created, missing add-on columns added, and
// the rows that were there stay.
TEST_F(SqliteStoreSchemaTest, OlderDatabaseGainsMissingTablesAndColumns) {
  // The file is built through the sqlite3 shell before open(), so the store finds an existing
  // table rather than creating one.
  makeWithShell(
      "CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL);"
      "INSERT INTO app_metadata VALUES (7, 1.5);");
  auto store = open();
  ASSERT_TRUE(store);
  // The table on disk lacks day and remote_config_data. They are added in the given order, and the
  // stored row (7, 1.5) survives.
  ASSERT_TRUE(store
                  ->ensureTableWithName("app_metadata",
                                        {{"last_bundle_index", "INTEGER NOT NULL"},
                                         {"last_bundle_end_timestamp", "REAL NOT NULL"}},
                                        {{"day", "INTEGER"}, {"remote_config_data", "BLOB"}})
                  .ok());
  // queue does not exist yet, so it is created with its add-on column at once.
  ASSERT_TRUE(store->ensureTableWithName("queue", {{"data", "BLOB NOT NULL"}}, {{"retry_count", "INTEGER"}}).ok());
  EXPECT_EQ(shell("SELECT name FROM pragma_table_info('app_metadata')"),
            "last_bundle_index\nlast_bundle_end_timestamp\nday\nremote_config_data\n");
  // quote() prints NULL literally, telling a missing value apart from an empty string.
  EXPECT_EQ(shell("SELECT last_bundle_index, last_bundle_end_timestamp, quote(day) FROM app_metadata"),
            "7|1.5|NULL\n");
  EXPECT_EQ(shell("SELECT name FROM pragma_table_info('queue')"), "data\nretry_count\n");
}

TEST_F(SqliteStoreSchemaTest, ValidationOfTablesFoundOnDisk) {
  struct Case {
    const char* name;
    const char* create;
    const char* error;  // nullptr: valid
  };
  // Rule traced by the cases: columns found on disk but in neither list are tolerated only if they
  // allow NULL. Every elementary column must be present, and a missing add-on such as b is added
  // rather than reported.
  const Case cases[] = {
      {"extra column that allows NULL", "CREATE TABLE t (a INTEGER NOT NULL, b TEXT, extra TEXT)", nullptr},
      {"extra NOT NULL column", "CREATE TABLE t (a INTEGER NOT NULL, extra TEXT NOT NULL)",
       "Table contains unknown non-optional columns"},
      {"missing required column", "CREATE TABLE t (b TEXT)", "Table is missing required columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh database file, since makeWithShell creates table t anew.
    std::filesystem::remove(dbPath());
    makeWithShell(c.create);
    auto store = open();
    ASSERT_TRUE(store);
    auto result = store->ensureTableWithName("t", {{"a", "INTEGER NOT NULL"}}, {{"b", "TEXT"}});
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << result.error().description();
    } else {
      // Code 2 marks a schema problem. In this file code 1 marks bad arguments and code 3 a failed
      // transaction.
      EXPECT_MSR_ERROR(result, 2, c.error);
    }
  }
}

// raw_events of an older version declared its timestamp INTEGER, and it may carry a column this version
// does not know; migration keeps every row with every value in its own column.
TEST_F(SqliteStoreSchemaTest, MigrationKeepsRowsAndIsDoneOnce) {
  // unknown_extra sits between timestamp and metadata_fingerprint, so a copy by position would
  // shift later values. The checks below see each value in its named column and the unknown column
  // gone.
  makeWithShell(
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, unknown_extra TEXT, "
      "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
      "INSERT INTO raw_events VALUES ('a', 100, 'x', 11, x'01'), ('b', 200, NULL, 22, x'02'), "
      "('c', 300, 'z', 33, x'03');");
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensureTableWithName("raw_events", kRawEventsElementary, kRawEventsAddOn, kRawEventsModify).ok());
  EXPECT_EQ(shell("SELECT name, type FROM pragma_table_info('raw_events')"),
            "name|TEXT\ntimestamp|REAL\nmetadata_fingerprint|INTEGER\ndata|BLOB\nis_realtime|INTEGER\n");
  // typeof shows the stored integers were converted, e.g. 100 becomes 100.0 of type real.
  EXPECT_EQ(shell("SELECT name, timestamp, typeof(timestamp), metadata_fingerprint, hex(data), quote(is_realtime) "
                  "FROM raw_events ORDER BY name"),
            "a|100.0|real|11|01|NULL\nb|200.0|real|22|02|NULL\nc|300.0|real|33|03|NULL\n");
  // The renamed copy used during migration is dropped once the rows are back.
  EXPECT_EQ(shell("SELECT count(*) FROM sqlite_master WHERE name = 'raw_events_old'"), "0\n");

  const std::string before = shell(".schema");
  // timestamp is already REAL now, so no migration runs and the schema text stays identical.
  ASSERT_TRUE(store->ensureTableWithName("raw_events", kRawEventsElementary, kRawEventsAddOn, kRawEventsModify).ok());
  EXPECT_EQ(shell(".schema"), before);
}

// A migrated table keeps its key: an upsert afterwards still replaces the row instead of adding one.
TEST_F(SqliteStoreSchemaTest, MigrationKeepsTheTablesPrimaryKey) {
  makeWithShell("CREATE TABLE f (a INTEGER NOT NULL, b INTEGER NOT NULL, v INTEGER NOT NULL, PRIMARY KEY (a, b));"
                "INSERT INTO f VALUES (1, 2, 3);");
  auto store = open();
  ASSERT_TRUE(store);
  const Info elementary = {{"a", "INTEGER NOT NULL"},
                           {"b", "INTEGER NOT NULL"},
                           {"v", "INTEGER NOT NULL"},
                           {"PRIMARY KEY", "(a, b)"}};
  // Migrating v to REAL recreates f, and the PRIMARY KEY (a, b) entry must come with it.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, {}, {{"v", "REAL NOT NULL"}}).ok());
  // Same key (1, 2) as the stored row. Had the key been lost, the select would return two lines
  // instead of the replaced value 4.5.
  ASSERT_TRUE(store->upsertRecord({{"a", Value(1)}, {"b", Value(2)}, {"v", Value(4.5)}}, "f").ok());
  EXPECT_EQ(shell("SELECT a, b, v FROM f"), "1|2|4.5\n");
}

// A migration that cannot finish is rolled back as a whole and says why.
TEST_F(SqliteStoreSchemaTest, FailedMigrationLeavesTheTableAsItWas) {
  makeWithShell("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
                "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
                "INSERT INTO raw_events VALUES ('a', 100, 11, x'01');"
                "CREATE TABLE raw_events_old (x);");
  auto store = open();
  ASSERT_TRUE(store);
  auto result = store->ensureTableWithName("raw_events", kRawEventsElementary, kRawEventsAddOn, kRawEventsModify);
  // The sqlite error is kept as underlying, and its text tells why the transaction failed.
  EXPECT_MSR_ERROR(result, 3, "Transaction failed");
  ASSERT_TRUE(result.error().underlying);
  EXPECT_NE(result.error().underlying->localizedDescription().find("there is already another table"),
            std::string::npos);
  // The rollback leaves the old INTEGER type and the single row in place.
  EXPECT_EQ(shell("SELECT type FROM pragma_table_info('raw_events') WHERE name = 'timestamp'"), "INTEGER\n");
  EXPECT_EQ(shell("SELECT count(*) FROM raw_events"), "1\n");
  // No transaction was left open: another process writes at once.
  shell("INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES ('b', 1, 1, x'00')");
}

TEST_F(SqliteStoreSchemaTest, TableOperationsRefuseBadNames) {
  auto store = open();
  ASSERT_TRUE(store);
  // Empty names and empty column info are refused with code 1 before any SQL runs.
  EXPECT_MSR_ERROR(store->ensureTableWithName("", {{"a", "INTEGER"}}, {}), 1, "Received empty table name for ensure table");
  EXPECT_MSR_ERROR(store->ensureTableWithName("t", Info{}, {}), 1, "Received empty elementary column info for ensure table");
  EXPECT_MSR_ERROR(store->renameTable("t", "t"), 1, "Received duplicate name for rename table");
  EXPECT_MSR_ERROR(store->copyContentsFromTable("", "t"), 1, "Received empty source name for copy table");
  // A name holding punctuation is refused, so it never reaches a CREATE statement.
  EXPECT_MSR_ERROR(store->ensureTableWithName("t(x); DROP TABLE q; --", {{"a", "INTEGER"}}, {}), 1,
                   "Invalid column or table name");
  // Unlike ensureTableWithName, this call does not create the table: a missing one is a code 2
  // error.
  EXPECT_MSR_ERROR(store->ensureSchemaOfTableWithName("absent_table", {{"a", "INTEGER"}}, {}), 2,
                   "Table does not exist for ensure table schema");
}

}  // namespace

// Records: bound values of every type, queries, counts, transactions and the statement cache.
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "SqliteStoreFixture.h"

using platform::Value;

namespace {
// Allocations of at least this many bytes on the thread that sets it fail (0: none do).
thread_local std::size_t tFailAllocationsFrom = 0;
}  // namespace

// Lets a test run out of memory at a chosen allocation, as a copy of a large cell would on a full machine.
void* operator new(std::size_t size) {
  if (tFailAllocationsFrom != 0 && size >= tFailAllocationsFrom) throw std::bad_alloc();
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
// Not inlined: freed where it was made with operator new, free would look mismatched to the compiler.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

class SqliteStoreRecordsTest : public SqliteStoreFixture {
 protected:
  void SetUp() override {
    store_ = open();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_
                    ->ensureTableWithName("items",
                                          {{"name", "TEXT NOT NULL PRIMARY KEY"},
                                           {"count", "INTEGER NOT NULL"},
                                           {"score", "REAL"},
                                           {"payload", "BLOB"}},
                                          {{"note", "TEXT"}})
                    .ok());
  }
  void insert(const std::string& name, std::int64_t count) {
    ASSERT_TRUE(store_->upsertRecord({{"name", Value(name)}, {"count", Value(count)}}, "items").ok());
  }
  std::shared_ptr<MSRSqliteStore> store_;
};

// Hostile text is stored as text: no caller value ever becomes SQL.
const std::string kHostile = "x'); DROP TABLE items; --";

TEST_F(SqliteStoreRecordsTest, EveryValueTypeRoundTripsThroughTheFile) {
  const std::string withNul("a\0b", 3);
  ASSERT_TRUE(store_
                  ->upsertRecord({{"name", Value(kHostile)},
                                  {"count", Value(std::int64_t{-9007199254740993})},
                                  {"score", Value(2.25)},
                                  {"payload", Value(Value::Data{0x00, 0xff, 0x10})},
                                  {"note", Value(nullptr)}},
                                 "items")
                  .ok());
  ASSERT_TRUE(store_
                  ->upsertRecord({{"name", Value("ünï")},
                                  {"count", Value(true)},
                                  {"score", Value(withNul)},
                                  {"payload", Value(Value::Data{})}},
                                 "items")
                  .ok());
  EXPECT_EQ(shell("SELECT quote(name), typeof(count), count, typeof(score), score, hex(payload), typeof(payload), "
                  "quote(note) FROM items ORDER BY rowid"),
            "'x''); DROP TABLE items; --'|integer|-9007199254740993|real|2.25|00FF10|blob|NULL\n"
            "'ünï'|integer|1|text|a||blob|NULL\n");
  EXPECT_EQ(shell("SELECT length(CAST(score AS BLOB)) FROM items WHERE name = 'ünï'"), "3\n");

  auto rows = store_->recordsForQuery("SELECT * FROM items WHERE name = ?", {Value(kHostile)});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.at("count"), Value(std::int64_t{-9007199254740993}));
  EXPECT_TRUE(row.at("score").isDouble());
  EXPECT_EQ(row.at("payload"), Value(Value::Data{0x00, 0xff, 0x10}));
  EXPECT_TRUE(row.at("note").isNull());

  rows = store_->recordsForQuery("SELECT score, payload FROM items WHERE name = ?", {Value("ünï")});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->front().at("score").string(), withNul);
  // An empty blob is an empty value, not a missing one.
  EXPECT_EQ(rows->front().at("payload"), Value(Value::Data{}));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SqliteStoreRecordsTest, UpdatesDeletesAndCounts) {
  insert("a", 1);
  insert("b", 2);
  insert("c", 3);
  ASSERT_TRUE(store_->updateRecord({{"count", Value(20)}, {"note", Value(kHostile)}}, "items", "name", Value("b")).ok());
  ASSERT_TRUE(store_->updateRecord({{"count", Value(99)}}, "items", "name", Value("nobody")).ok());
  ASSERT_TRUE(store_->increaseColumn("count", 5, "items", "name IN (?, ?)", {Value("a"), Value("c")}).ok());
  EXPECT_EQ(shell("SELECT name, count, quote(note) FROM items ORDER BY name"),
            "a|6|NULL\nb|20|'x''); DROP TABLE items; --'\nc|8|NULL\n");

  EXPECT_EQ(*store_->rowCountForTableWithName("items"), 3);
  EXPECT_EQ(*store_->rowCountForTableWithName("items", "count", Value(20)), 1);
  auto deleted = store_->deleteRecordsFromTableWithName("items", "count > ?", {Value(7)});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 2);
  ASSERT_TRUE(store_->deleteRecordFromTableWithName("items", "name", Value("a")).ok());
  EXPECT_EQ(shell("SELECT count(*) FROM items"), "0\n");

  insert("d", 4);
  ASSERT_TRUE(store_->updateAllRecordsInTableWithName("items", "note", Value("all")).ok());
  EXPECT_EQ(shell("SELECT note FROM items"), "all\n");
  ASSERT_TRUE(store_->deleteAllRecordsFromTableWithName("items").ok());
  EXPECT_EQ(shell("SELECT count(*) FROM items"), "0\n");
}

TEST_F(SqliteStoreRecordsTest, IncreaseNeedsAnIntegerColumn) {
  insert("a", 1);
  shell("CREATE TABLE lower (n integer); INSERT INTO lower VALUES (1);");
  EXPECT_MSR_ERROR(store_->increaseColumn("score", 1, "items", "1", {}), 1, "Column type is not integer.");
  EXPECT_MSR_ERROR(store_->increaseColumn("note", 1, "items", "1", {}), 1, "Column type is not integer.");
  EXPECT_MSR_ERROR(store_->increaseColumn("nothing", 1, "items", "1", {}), 1, "Invalid column or table name");
  ASSERT_TRUE(store_->increaseColumn("n", -3, "lower", "n = ?", {Value(1)}).ok());
  EXPECT_EQ(shell("SELECT n FROM lower"), "-2\n");
}

TEST_F(SqliteStoreRecordsTest, QueriesAndNumbers) {
  insert("a", 1);
  insert("b", 2);
  EXPECT_EQ(store_->recordsForQuery("sElEcT name FROM items", {})->size(), 2u);
  EXPECT_MSR_ERROR(store_->recordsForQuery(" SELECT name FROM items", {}), 1, "Received invalid select query");
  EXPECT_MSR_ERROR(store_->recordsForQuery("/* x */ SELECT 1", {}), 1, "Received invalid select query");
  EXPECT_MSR_ERROR(store_->recordsForQuery("SELECT 1; DELETE FROM items", {}), 1,
                   "Query contained more than one SQL statement.");
  EXPECT_MSR_ERROR(store_->recordsForQuery("SELECT name FROM items WHERE count = ?", {}), 1,
                   "Received empty parameters");
  // A read that fails is an error, never an empty result.
  auto failed = store_->recordsForQuery("SELECT abs(-9223372036854775808)", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 3);

  // The filter sees accepted rows with their index and ends the scan by refusing one.
  std::vector<std::size_t> seen;
  auto firstOne = store_->recordsForQuery("SELECT name FROM items ORDER BY name", {},
                                          [&](std::size_t index, const MSRSqliteStore::Row&) {
                                            seen.push_back(index);
                                            return index < 1 && seen.size() < 2;
                                          });
  ASSERT_TRUE(firstOne.ok());
  EXPECT_EQ(firstOne->size(), 1u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  auto none = store_->recordsForQuery("SELECT name FROM items", {}, [](std::size_t, const auto&) { return false; });
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(loggedCodes(), std::vector<std::int64_t>{34005});

  EXPECT_EQ(**store_->numberForQuery("SELECT max(count) FROM items", {}), Value(2));
  EXPECT_TRUE(store_->numberForQuery("SELECT avg(count) FROM items", {}).value()->isDouble());
  auto emptyMax = store_->numberForQuery("SELECT max(count) FROM items WHERE name = ?", {Value("zzz")});
  ASSERT_TRUE(emptyMax.ok());
  EXPECT_FALSE(emptyMax->has_value());
  EXPECT_MSR_ERROR(store_->numberForQuery("SELECT name FROM items", {}), 1, "Found result that was not numeric");
}

// Rows read like dictionaries: in name order, a repeated name keeps its last column's value, and a row
// (or a copy of it) stays readable after the other rows, the read and the store are gone, also for reads
// of many rows and of rows wider than the store's blocks of cells.
TEST_F(SqliteStoreRecordsTest, RowsReadLikeDictionariesAndOutliveTheirRead) {
  auto repeated = store_->recordsForQuery("SELECT 'x' AS b, 1 AS a, 2 AS a", {});
  ASSERT_TRUE(repeated.ok());
  ASSERT_EQ(repeated->size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : repeated->front()) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(repeated->front().at("a"), Value(2));
  EXPECT_EQ(repeated->front().find("c"), repeated->front().end());
  EXPECT_THROW((void)repeated->front().at("c"), std::out_of_range);

  ASSERT_TRUE(store_->performTransactionWithError([&] {
    for (int i = 0; i < 700; ++i) {
      if (!store_->upsertRecord({{"name", Value("n" + std::to_string(i))}, {"count", Value(i)},
                                 {"payload", Value(Value::Data(3, static_cast<std::uint8_t>(i)))}},
                                "items")) {
        return false;
      }
    }
    return true;
  }));
  std::string wide = "SELECT 0 AS c0";
  for (int i = 1; i < 600; ++i) wide += ", " + std::to_string(i) + " AS c" + std::to_string(i);
  std::vector<MSRSqliteStore::Row> kept;
  {
    auto many = store_->recordsForQuery("SELECT rowid, * FROM items ORDER BY rowid", {});
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(many->size(), 700u);
    kept = {many->front(), (*many)[350], many->back()};
    auto wideRows = store_->recordsForQuery(wide, {});
    ASSERT_TRUE(wideRows.ok());
    kept.push_back(wideRows->front());
  }
  store_.reset();
  EXPECT_EQ(kept[0].at("name"), Value("n0"));
  EXPECT_EQ(kept[1].at("count"), Value(350));
  EXPECT_EQ(kept[1].at("payload"), Value(Value::Data(3, static_cast<std::uint8_t>(350))));
  EXPECT_EQ(kept[2].at("rowid"), Value(700));
  EXPECT_TRUE(kept[2].at("note").isNull());
  EXPECT_EQ(kept[3].size(), 600u);
  EXPECT_EQ(kept[3].at("c599"), Value(599));
}

// A read that runs out of memory while it copies a cell into its row throws, and lets go of the
// connection's mutex on the way out: other threads (the worker queue's tasks run on several) can use the
// connection afterwards, and so can the store.
TEST_F(SqliteStoreRecordsTest, AReadThatRunsOutOfMemoryLetsGoOfTheConnection) {
  ASSERT_TRUE(store_->upsertRecord({{"name", Value("big")}, {"count", Value(1)},
                                    {"payload", Value(Value::Data(1 << 20, 7))}}, "items"));
  tFailAllocationsFrom = 1 << 19;
  EXPECT_THROW((void)store_->recordsForQuery("SELECT payload FROM items", {}), std::bad_alloc);
  tFailAllocationsFrom = 0;

  bool free = false;
  std::thread([&] {
    sqlite3_mutex* mutex = sqlite3_db_mutex(store_->sqliteHandle());
    free = sqlite3_mutex_try(mutex) == SQLITE_OK;
    if (free) sqlite3_mutex_leave(mutex);
  }).join();
  EXPECT_TRUE(free);
  auto sizes = store_->recordsForQuery("SELECT length(payload) AS size FROM items", {});
  ASSERT_TRUE(sizes.ok());
  ASSERT_EQ(sizes->size(), 1u);
  EXPECT_EQ(sizes->front().at("size"), Value(1 << 20));
}

// A file whose texts are stored in UTF-16 is read as UTF-8 like any other.
TEST_F(SqliteStoreRecordsTest, TextsOfAUtf16FileAreReadAsUtf8) {
  const std::string path = dir_.file("utf16.sql");
  shell("PRAGMA encoding = 'UTF-16le'; CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('ünï €');", path);
  auto store = MSRSqliteStore::initWithDatabasePath(path);
  ASSERT_TRUE(store.ok());
  auto rows = (*store)->recordsForQuery("SELECT name FROM t", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("name"), Value("ünï €"));
}

TEST_F(SqliteStoreRecordsTest, BadRecordsAndNamesAreRefused) {
  EXPECT_MSR_ERROR(store_->upsertRecord({{"name", Value("a")}, {"count", Value::fromDate(1)}}, "items"), 1,
                   "Record has value of unexpected type");
  EXPECT_MSR_ERROR(store_->updateRecord({{"count", Value(Value::Array{})}}, "items", "name", Value("a")), 1,
                   "Failed to bind parameter of unexpected type to update statement");
  EXPECT_EQ(loggedCodes(), (std::vector<std::int64_t>{34020, 34021}));
  EXPECT_MSR_ERROR(store_->upsertRecord({}, "items"), 1, "Received empty record for upsert");
  EXPECT_MSR_ERROR(store_->updateRecord({{"count", Value(1)}}, "items", "name", std::nullopt), 1,
                   "Nil column value for update");
  EXPECT_MSR_ERROR(store_->upsertRecord({{"name) VALUES ('x'); DROP TABLE items; --", Value(1)}}, "items"), 1,
                   "Invalid column or table name");
  EXPECT_MSR_ERROR(store_->deleteAllRecordsFromTableWithName("items; DROP TABLE items"), 1,
                   "Invalid column or table name");
  EXPECT_EQ(shell("SELECT count(*) FROM sqlite_master WHERE name = 'items'"), "1\n");
}

TEST_F(SqliteStoreRecordsTest, TransactionsCommitOrRollBack) {
  ASSERT_TRUE(store_->performTransactionWithError([&] {
                      insert("kept", 1);
                      return true;
                    })
                  .ok());
  EXPECT_MSR_ERROR(store_->performTransactionWithError([&] {
    insert("dropped", 2);
    return false;
  }),
                   3, "Transaction failed");
  EXPECT_THROW(store_->performTransactionWithError([&]() -> bool {
    insert("thrown", 3);
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  EXPECT_MSR_ERROR(store_->performTransactionWithError([&] {
    return store_->performTransactionWithError([] { return true; }).ok();
  }),
                   3, "Transaction failed");
  EXPECT_MSR_ERROR(store_->performTransactionWithError(nullptr), 1, "Received nil transaction block");

  EXPECT_EQ(shell("SELECT name FROM items"), "kept\n");
  // Nothing holds the lock: another process writes at once.
  shell("INSERT INTO items (name, count) VALUES ('shell', 9)");
  EXPECT_EQ(*store_->rowCountForTableWithName("items"), 2);
}

// Parameterised texts are prepared once and reused; one-off texts are finalized; nothing leaks.
TEST_F(SqliteStoreRecordsTest, StatementCacheReusesAndFinalizes) {
  const std::size_t base = store_->cachedStatementCount();
  for (int i = 0; i < 5; ++i) insert("n" + std::to_string(i), i);
  for (int i = 0; i < 5; ++i) {
    auto rows = store_->recordsForQuery("SELECT count FROM items WHERE name = ?", {Value("n" + std::to_string(i))});
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().at("count"), Value(i));
    ASSERT_TRUE(store_->increaseColumn("count", i + 1, "items", "name = ?", {Value("n0")}).ok());
    ASSERT_TRUE(store_->recordsForQuery("SELECT count FROM items WHERE name = 'n" + std::to_string(i) + "'", {}).ok());
  }
  EXPECT_EQ(shell("SELECT count FROM items WHERE name = 'n0'"), "15\n");
  // One statement for the upserts, one for the lookup, one for the increase; the literal WHERE texts were
  // not kept.
  EXPECT_EQ(store_->cachedStatementCount(), base + 3);
  EXPECT_EQ(liveStatements(*store_), static_cast<int>(store_->cachedStatementCount()));

  // Upserts that switch between column sets keep one statement each and write the columns they name.
  ASSERT_TRUE(store_->upsertRecord({{"name", Value("m")}, {"count", Value(1)}, {"note", Value("first")}}, "items"));
  insert("m2", 2);
  ASSERT_TRUE(store_->upsertRecord({{"name", Value("m")}, {"count", Value(3)}, {"note", Value("again")}}, "items"));
  insert("m2", 4);
  EXPECT_EQ(shell("SELECT name, count, ifnull(note, '-') FROM items WHERE name LIKE 'm%' ORDER BY name"),
            "m|3|again\nm2|4|-\n");
  EXPECT_EQ(store_->cachedStatementCount(), base + 4);
  shell("DELETE FROM items WHERE name LIKE 'm%'");

  // The same cached text used again while its rows are being read gets a statement of its own.
  const std::string query = "SELECT name FROM items WHERE count >= ? ORDER BY name";
  std::vector<std::string> inner;
  auto outer = store_->recordsForQuery(query, {Value(0)}, [&](std::size_t, const MSRSqliteStore::Row& row) {
    auto nested = store_->recordsForQuery(query, {Value(4)});
    inner.push_back(*row.at("name").string() + ":" + std::to_string(nested->size()));
    return true;
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(inner, (std::vector<std::string>{"n0:2", "n1:2", "n2:2", "n3:2", "n4:2"}));
  EXPECT_EQ(liveStatements(*store_), static_cast<int>(store_->cachedStatementCount()));

  // Failed uses give their statement back too.
  EXPECT_FALSE(store_->numberForQuery("SELECT name FROM items WHERE count = ?", {Value(0)}).ok());
  EXPECT_FALSE(store_->recordsForQuery("SELECT count FROM items WHERE name = ?", {Value::fromDate(0)}).ok());
  EXPECT_EQ(store_->recordsForQuery("SELECT count FROM items WHERE name = ?", {Value("n1")})->size(), 1u);
  EXPECT_EQ(liveStatements(*store_), static_cast<int>(store_->cachedStatementCount()));

  // A filter that closes the store ends the scan with an error, and the statement it was reading is
  // finalized afterwards rather than left dangling.
  auto closedMidScan = store_->recordsForQuery(query, {Value(0)}, [&](std::size_t, const MSRSqliteStore::Row&) {
    return store_->closeAndDeleteDatabase();
  });
  EXPECT_MSR_ERROR(closedMidScan, 2, "Query records failed. Database not open.");
  EXPECT_EQ(store_->cachedStatementCount(), 0u);
}

}  // namespace

// The store's record operations against bare SQLite prepared statements on the same kind of file, in the
// same run: 1,000 raw-event-like rows written in one transaction, then read back.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "RatioReporter.h"
#include "measurement/storage/MSRSqliteStore.h"

namespace {

using platform::Value;
constexpr int kRows = 1000;
// Same four columns that openStore asks the store to ensure, so both sides write into equal
// tables.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, "
    "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);";

// One mkdtemp folder per process, made on first call. Each call deletes any earlier file of that
// name, so every benchmark opens an empty database; e.g. the insert and read benchmarks both get
// store.sql anew.
std::string freshPath(const char* name) {
  static const std::string folder = [] {
    char pattern[] = "/tmp/bench-msr-store-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  const std::string path = folder + "/" + name;
  std::filesystem::remove(path);
  return path;
}

// 64 bytes of 0xab, allocated once and never freed, so the SQLITE_STATIC binding and every Value
// built from it see stable memory.
const Value::Data& payload() {
  static const auto* data = new Value::Data(64, 0xab);
  return *data;
}

// Returns null when the store cannot be opened. The result of ensureTableWithName is discarded, so
// a failed table creation shows up only later as failed inserts.
std::shared_ptr<MSRSqliteStore> openStore() {
  auto store = MSRSqliteStore::initWithDatabasePath(freshPath("store.sql"));
  if (!store) return nullptr;
  (void)(*store)->ensureTableWithName("raw_events", {{"name", "TEXT NOT NULL"},
                                                     {"timestamp", "REAL NOT NULL"},
                                                     {"metadata_fingerprint", "INTEGER NOT NULL"},
                                                     {"data", "BLOB NOT NULL"}},
                                      {});
  return *store;
}

sqlite3* openBare() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(freshPath("bare.sql").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                  nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  return db;
}

// Clearing the table is paused, so each timed iteration covers only 1,000 upserts inside one store
// transaction.
void BM_Insert1000_Store(benchmark::State& state) {
  auto store = openStore();
  if (!store) return state.SkipWithError("cannot open the store");
  for (auto _ : state) {
    state.PauseTiming();
    (void)store->deleteAllRecordsFromTableWithName("raw_events");
    state.ResumeTiming();
    auto done = store->performTransactionWithError([&] {
      for (int i = 0; i < kRows; ++i) {
        // Row i gets timestamp 1.7e9 + i and fingerprint i, e.g. row 3 gets 1700000003 and 3; a
        // false from any upsert ends the block early.
        if (!store->upsertRecord({{"name", Value("_e")},
                                  {"timestamp", Value(1.7e9 + i)},
                                  {"metadata_fingerprint", Value(i)},
                                  {"data", Value(payload())}},
                                 "raw_events")) {
          return false;
        }
      }
      return true;
    });
    if (!done) return state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Insert1000_BareSqlite(benchmark::State& state) {
  sqlite3* db = openBare();
  sqlite3_stmt* insert = nullptr;
  // The column order differs from the table's; the bind indexes below follow this statement's
  // list: 1 data, 2 fingerprint, 3 name, 4 timestamp.
  sqlite3_prepare_v2(db, "INSERT INTO raw_events (data, metadata_fingerprint, name, timestamp) VALUES (?, ?, ?, ?)", -1,
                     &insert, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_blob(insert, 1, payload().data(), static_cast<int>(payload().size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, i);
      // SQLITE_TRANSIENT makes SQLite copy the two-byte name, while the blob is bound static
      // because payload() never moves.
      sqlite3_bind_text(insert, 3, "_e", 2, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, 1.7e9 + i);
      if (sqlite3_step(insert) != SQLITE_DONE) return state.SkipWithError("insert failed");
      sqlite3_reset(insert);
      // Reset alone keeps the old bindings; clearing them sets every parameter to NULL before the
      // next row rebinds all four.
      sqlite3_clear_bindings(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Fills the table once before the loop, untimed. Each iteration then reads every row back and
// requires exactly kRows of them.
void BM_Read1000_Store(benchmark::State& state) {
  auto store = openStore();
  if (!store) return state.SkipWithError("cannot open the store");
  (void)store->performTransactionWithError([&] {
    for (int i = 0; i < kRows; ++i) {
      (void)store->upsertRecord({{"name", Value("_e")},
                                 {"timestamp", Value(1.7e9 + i)},
                                 {"metadata_fingerprint", Value(i)},
                                 {"data", Value(payload())}},
                                "raw_events");
    }
    return true;
  });
  for (auto _ : state) {
    // Every timestamp is near 1.7e9, so ">= 0" matches all rows while still making the query bind
    // a parameter.
    auto rows = store->recordsForQuery("SELECT rowid, * FROM raw_events WHERE timestamp >= ? ORDER BY rowid",
                                       {Value(0.0)});
    if (!rows || rows->size() != kRows) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Read1000_BareSqlite(benchmark::State& state) {
  sqlite3* db = openBare();
  // Builds the same 1,000 rows in SQL: the recursive n counts from 0 and stops after emitting 999,
  // giving 0..999. Data is a 64-byte zero blob, the same size as payload().
  sqlite3_exec(db, "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 999) "
                   "INSERT INTO raw_events SELECT '_e', 1.7e9 + i, i, zeroblob(64) FROM n; COMMIT;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, * FROM raw_events WHERE timestamp >= ? ORDER BY rowid", -1, &select, nullptr);
  for (auto _ : state) {
    sqlite3_bind_double(select, 1, 0.0);
    std::int64_t sum = 0;
    int rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Columns are 0 rowid, 1 name, 2 timestamp, 3 fingerprint, 4 data; every value is touched,
      // as building full records in the store must do.
      sum += sqlite3_column_int64(select, 0) + sqlite3_column_bytes(select, 1) + sqlite3_column_bytes(select, 4);
      sum += static_cast<std::int64_t>(sqlite3_column_double(select, 2)) + sqlite3_column_int64(select, 3);
      ++rows;
    }
    // Rewinds the statement so the next iteration starts from the first row; the bound 0.0 is
    // simply set again.
    sqlite3_reset(select);
    if (rows != kRows) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

// No UseRealTime here; main asks the reporter for CPU time, so the ratios compare work done on the
// benchmark thread.
BENCHMARK(BM_Insert1000_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert1000_BareSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1000_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1000_BareSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv, "1,000 rows through the store against bare SQLite statements",
                                     {{"BM_Insert1000_Store", "BM_Insert1000_BareSqlite"},
                                      {"BM_Read1000_Store", "BM_Read1000_BareSqlite"}},
                                     benchsupport::Measure::CpuTime);
}

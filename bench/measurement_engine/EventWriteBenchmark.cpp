// One event logged into the real engine (on its worker queue, through the whole write path: checks,
// editing, conditional properties, daily counters, the raw-event transaction) until its raw row is
// committed, against a bare SQLite insert of the same row bytes in a transaction of its own, on the
// same file system with SQLite's default settings (which the store keeps).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "Latch.h"
#include "RatioReporter.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// One raw_events row as the engine stored it; the bare benchmark inserts exactly these column
// values, so both sides commit the same bytes.
struct RawRow {
  std::string name;
  double timestamp = 0;
  std::int64_t fingerprint = 0;
  std::vector<std::uint8_t> data;
};
// Filled after the engine benchmark's timed loop and read by the bare benchmark. The bare one
// therefore needs the engine one to have run earlier in the same process; until then the name
// stays empty, which the bare benchmark checks.
RawRow gLastRow;

// Runs once, on first call: it makes a fresh folder under /var/tmp and exports the XDG folders
// inside it. The engine's database and bare.sql therefore sit on the same file system. The path is
// never freed, so the returned reference stays valid until main removes the folder.
const fs::path& benchHome() {
  static const fs::path* home = [] {
    char pattern[] = "/var/tmp/bench-engine-XXXXXX";
    auto* made = new fs::path(mkdtemp(pattern));
    // A desktop session names its language. Under the "C" locale every event's metadata logs a failed
    // language lookup, and the monitor then writes its sample file (with fsync) once per event.
    setenv("LANG", "en_US.UTF-8", 1);
    // Each variable points at a subfolder of the same name, e.g. XDG_DATA_HOME at
    // <home>/XDG_DATA_HOME; setenv replaces any value inherited from the caller.
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      fs::create_directories(*made / name);
      setenv(name, (*made / name).c_str(), 1);
    }
    return made;
  }();
  return *home;
}

// Takes the row with the highest rowid, the latest insert. If the file, the table or any row is
// missing, it returns a default RawRow whose empty name marks "no row".
RawRow lastRawRow(const std::string& path) {
  RawRow row;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, timestamp, metadata_fingerprint, data FROM raw_events ORDER BY rowid DESC LIMIT 1",
                     -1, &select, nullptr);
  // select stays null when prepare fails, and both sqlite3_finalize and sqlite3_close accept null,
  // so the clean-up below runs on every path.
  if (select && sqlite3_step(select) == SQLITE_ROW) {
    row.name = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    row.timestamp = sqlite3_column_double(select, 1);
    row.fingerprint = sqlite3_column_int64(select, 2);
    // The blob pointer is only valid until the statement is finalized, hence the copy into
    // row.data.
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 3));
    row.data.assign(bytes, bytes + sqlite3_column_bytes(select, 3));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return row;
}

// Builds the engine the way the monitor and identity expect it, with a fake facade as its peer.
// Each iteration then posts one event to the worker queue and waits until that block has returned.
void BM_LogEventUntilCommitted_Engine(benchmark::State& state) {
  benchHome();
  MSRMonitorEnvironment environment;
  environment.launchArguments = std::vector<std::string>{};
  auto logger = std::make_shared<enginetest::RecordingLogger>();
  // The log level of the shipped monitor.
  auto monitor = MSRMonitor::make(6, logger, kMSRLibraryVersion, environment);
  auto persisted = MSRPersistedConfig::make("com.duzeva.zez.measurement");
  auto facade = std::make_shared<enginetest::FakeFacade>();
  MSRMeasurementOptions o;
  o.appID = "1:1234567890:ios:abcdef";
  o.persistedConfig = persisted;
  o.monitor = monitor.get();
  o.standardUserDefaults = std::make_shared<MSRUserDefaults>("engine.bench.defaults");
  // The identity factory captures a raw monitor pointer, which is valid only while the local
  // monitor lives.
  auto* monitorPointer = monitor.get();
  o.identity = [persisted, monitorPointer] {
    MSRIdentityEnvironment identityEnvironment;
    identityEnvironment.monitor = monitorPointer;
    return MSRIdentity::make(persisted, identityEnvironment);
  };
  o.peers.facade = facade;
  auto engine = MSRMeasurement::make(std::move(o));
  facade->engine = engine;

  benchsupport::Latch done;
  // Wraps the block so done opens only after it returns, then blocks the benchmark thread on done.
  // Only one block is in flight at a time, because every call shares one latch.
  auto runOnWorker = [&](std::function<void()> block) {
    engine->scheduler().scheduleOnWorkerQueueBlockID("bench", [block = std::move(block), &done] {
      block();
      done.open();
    });
    done.waitAndClose();
  };
  runOnWorker([] {});  // start-up has run
  // Built once outside the loop, so each iteration pays only for copying it into the event.
  const MSRParameterInput parameters{{"level", Value(7)}, {"character", Value("wizard")}, {"score", Value(1234.5)}};
  for (auto _ : state) {
    runOnWorker([&engine, &parameters] {
      // When MSREvent::make yields nothing, the iteration still counts but times only the queue
      // hop.
      if (auto event = MSREvent::make("app", true, "level_up", platform::clock::wallTime(), 0, parameters)) {
        engine->handleEventOnWorkerQueue(std::move(*event));
      }
    });
  }
  // Waits for the monitor's outstanding work before its logged codes and the database are read.
  monitor->waitForPendingWork();
  // With BENCH_VERBOSE set, prints how often each monitor message code was logged, e.g. to spot
  // the per-event language lookup described in benchHome.
  if (std::getenv("BENCH_VERBOSE")) {
    std::map<std::int64_t, int> counts;
    for (auto code : logger->codes) ++counts[code];
    for (auto [code, count] : counts) std::fprintf(stderr, "monitor message %lld x%d\n", static_cast<long long>(code), count);
  }
  // Read after the timed loop, so this lookup is not measured.
  gLastRow = lastRawRow(MSRDatabase::databasePathForName(kMSRMeasurementDatabaseName).string());
  if (gLastRow.name.empty()) state.SkipWithError("no raw event was stored");
  state.counters["row_bytes"] = static_cast<double>(gLastRow.data.size());
}

// Commits gLastRow into bare.sql in benchHome, one exclusive transaction per iteration to match
// one commit per logged event.
void BM_LogEventUntilCommitted_BareSqlite(benchmark::State& state) {
  if (gLastRow.name.empty()) return state.SkipWithError("run the engine benchmark first: it gives the row");
  sqlite3* db = nullptr;
  const std::string path = (benchHome() / "bare.sql").string();
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // IF NOT EXISTS keeps the table, and its rows, across repeated runs of this benchmark in one
  // process.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, "
               "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES (?, ?, ?, ?)", -1,
                     &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    // SQLITE_STATIC means SQLite does not copy the bytes; gLastRow is unchanged during the loop,
    // so the buffers outlive each step.
    sqlite3_bind_text(insert, 1, gLastRow.name.data(), static_cast<int>(gLastRow.name.size()), SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, gLastRow.timestamp);
    sqlite3_bind_int64(insert, 3, gLastRow.fingerprint);
    sqlite3_bind_blob(insert, 4, gLastRow.data.data(), static_cast<int>(gLastRow.data.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return state.SkipWithError("insert failed");
    // Reset lets the prepared insert run again; its bindings are set afresh each iteration anyway.
    sqlite3_reset(insert);
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

BENCHMARK(BM_LogEventUntilCommitted_Engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LogEventUntilCommitted_BareSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = benchsupport::runWithRatios(
      argc, argv, "an event logged until its raw row is committed against a bare insert of the same row",
      {{"BM_LogEventUntilCommitted_Engine", "BM_LogEventUntilCommitted_BareSqlite"}});
  // The error_code overload keeps a failed removal from throwing after the results are printed.
  std::error_code ignored;
  fs::remove_all(benchHome(), ignored);
  return rc;
}

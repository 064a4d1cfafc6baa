// The database file, its schema and app-metadata seed, damaged or foreign files, transactions, reset and
// the generic row operations, read back with the sqlite3 shell.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "MeasurementDatabaseFixture.h"
#include "platform/files/Files.h"

using platform::Value;

namespace {

// What the shell prints for a freshly created file: every table with its columns in order, the filter
// tables keyed by the pair (SQLite keeps the table constraint last), the add-on columns appended in
// order, and raw_events.timestamp declared REAL.
const char* kExpectedSchema[] = {
    "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL, "
    "last_bundle_start_timestamp REAL, day INTEGER, daily_conversions_count INTEGER, daily_events_count INTEGER, "
    "daily_public_events_count INTEGER, daily_error_events_count INTEGER, remote_config_data BLOB, "
    "remote_config_timestamp REAL, daily_real_time_conversion_events_count INTEGER)",
    "CREATE TABLE raw_events_metadata (metadata_fingerprint INTEGER NOT NULL PRIMARY KEY, metadata BLOB NOT NULL)",
    "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT NULL, "
    "data BLOB NOT NULL, is_realtime INTEGER)",
    "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, current_bundle_count "
    "INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, last_bundled_timestamp REAL, last_sampled_complex_event_id "
    "INTEGER, last_sampling_rate INTEGER, last_exempt_from_sampling INTEGER, last_bundled_day INTEGER, "
    "current_session_count INTEGER)",
    "CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value BLOB NOT NULL, "
    "origin TEXT)",
    "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER, retry_count "
    "INTEGER)",
    "CREATE TABLE event_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name TEXT NOT NULL, "
    "data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id))",
    "CREATE TABLE property_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, property_name TEXT NOT "
    "NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id))",
    "CREATE TABLE audience_filter_values (audience_id INTEGER NOT NULL PRIMARY KEY, current_results BLOB, "
    "previous_results BLOB)",
    "CREATE TABLE purchase_transactions (fingerprint TEXT NOT NULL PRIMARY KEY)",
    "CREATE TABLE subscriptions (subscription_id TEXT NOT NULL PRIMARY KEY)",
    "CREATE TABLE conditional_properties (name TEXT NOT NULL PRIMARY KEY, origin TEXT NOT NULL, value BLOB NOT NULL, "
    "creation_timestamp REAL NOT NULL, active INTEGER NOT NULL, trigger_timeout REAL NOT NULL, triggered_timestamp "
    "REAL NOT NULL, time_to_live REAL NOT NULL, trigger_event_name TEXT, timed_out_event BLOB, triggered_event BLOB, "
    "expired_event BLOB)",
    "CREATE TABLE main_event_params (event_id INTEGER NOT NULL PRIMARY KEY, children_to_process INTEGER NOT NULL, "
    "main_event BLOB NOT NULL)",
};

// Answers 0 when stat fails, as it does when no file exists at the path; the reset test compares
// two answers to tell a replaced file from one emptied in place.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

// Opens through the fixture, checks where the file lands, compares the whole schema as the shell
// prints it and the seeded app_metadata row, then reopens to show that a second opening keeps an
// edited row.
TEST_F(MeasurementDatabaseFixture, CreatesTheFileWithThirteenTablesAndSeedsAppMetadata) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(dbPath(), platform::files::applicationSupportDirectory().string() +
                          "/Duzeva/Measurement/duzeva-app-measurement.sql");
  // rfind(prefix, 0) == 0 is the starts-with check: the file must lie inside the data home that
  // the fixture's XDG setup points to.
  EXPECT_EQ(dbPath().rfind(xdg_.dataHome(), 0), 0u);

  // One line per table, whatever the order of creation; the shell writes "sql" as stored.
  std::string schema = shell("SELECT group_concat(sql, char(10)) FROM (SELECT sql FROM sqlite_master "
                             "WHERE type = 'table' ORDER BY name)");
  // The shell's query orders tables by name, so the expected lines are sorted the same way before
  // the two are compared.
  std::vector<std::string> expected(std::begin(kExpectedSchema), std::end(kExpectedSchema));
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    // Every expected line begins with "CREATE TABLE ", which is 13 characters, so the name runs
    // from index 13 to the next space; "CREATE TABLE queue (data ..." gives "queue".
    auto nameOf = [](const std::string& s) { return s.substr(13, s.find(' ', 13) - 13); };
    return nameOf(a) < nameOf(b);
  });
  std::string joined;
  // Each line gets a newline to match group_concat's char(10) joins; squeeze drops newlines
  // anyway, so only order and content count.
  for (const auto& line : expected) joined += line + "\n";
  // The store writes its own spacing; compare without it.
  auto squeeze = [](std::string s) {
    std::string out;
    for (char c : s) {
      // Skipping newlines, spaces and double quotes makes layout and identifier quoting irrelevant
      // while column order, types and constraints still have to match: `"name" TEXT` and `name
      // TEXT` both become nameTEXT.
      if (c == '\n' || c == ' ' || c == '"') continue;
      out += c;
    }
    return out;
  };
  EXPECT_EQ(squeeze(schema), squeeze(joined)) << schema;
  // Eleven columns follow rowid 1: last_bundle_index 0, the end and start timestamps as REAL 0.0,
  // then eight empty fields for the add-on columns, which the seed leaves NULL.
  EXPECT_EQ(shell("SELECT rowid, * FROM app_metadata"), "1|0|0.0|0.0||||||||\n");

  // A second opening leaves the row as it is.
  db.reset();
  shell("UPDATE app_metadata SET last_bundle_index = 7, daily_events_count = 3");
  ASSERT_TRUE(open());
  // A count of 1 shows no second seed row was added, and 7 and 3 show the existing row was not
  // rewritten.
  EXPECT_EQ(shell("SELECT count(*), last_bundle_index, daily_events_count FROM app_metadata"), "1|7|3\n");
}

TEST_F(MeasurementDatabaseFixture, AnEmptyNameIsRefused) {
  EXPECT_MSR_ERROR(MSRDatabase::initWithDatabaseName("", persisted_), 1, "Received empty database name in init");
}

// An older raw_events layout with an INTEGER timestamp and no is_realtime column is written before
// any opening; opening must retype the column and keep the row.
TEST_F(MeasurementDatabaseFixture, AnOlderFileKeepsItsRowsAndGainsRealTimestamps) {
  // The folder has to exist first, because the shell only creates the file, not the folders above
  // it.
  std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
  shell("CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, metadata_fingerprint INTEGER NOT "
        "NULL, data BLOB NOT NULL); INSERT INTO raw_events VALUES ('e', 1700000000, 9, x'0a00');");
  ASSERT_TRUE(open());
  // "notnull" is quoted because NOTNULL is an SQL keyword; REAL|1 means the retyped column kept
  // its NOT NULL.
  EXPECT_EQ(shell("SELECT type, \"notnull\" FROM pragma_table_info('raw_events') WHERE name = 'timestamp'"),
            "REAL|1\n");
  // 1700000000 comes back as 1700000000.0, so the stored value itself became a REAL, and the
  // trailing empty field is the new is_realtime column, which is NULL.
  EXPECT_EQ(shell("SELECT name, timestamp, metadata_fingerprint, hex(data), is_realtime FROM raw_events"),
            "e|1700000000.0|9|0A00|\n");
}

// The events table has an extra NOT NULL owner column, so the file's schema does not match the
// store's; the opening must fail and move the file aside rather than delete it.
TEST_F(MeasurementDatabaseFixture, AForeignTableIsMovedAsideAndTheNextOpeningStartsAfresh) {
  std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
  shell("CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, current_bundle_count "
        "INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, owner TEXT NOT NULL); "
        "INSERT INTO events VALUES ('e', 1, 1, 1.0, 'someone');");
  // Called directly so that the failed result can be inspected; the lambda collects monitor
  // messages in messages_ for the logged checks below.
  auto first = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, persisted_, remote_,
                                                 [this](const MSRMonitorMessage& m) { messages_.push_back(m); });
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(logged(12047));
  EXPECT_TRUE(logged(12002));
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
  // The foreign file is kept beside, rows and all.
  std::string aside;
  // The moved file sits in the same folder with ".corrupt-" in its name; if several match, the
  // last one listed is used.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(dbPath()).parent_path())) {
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) aside = entry.path().string();
  }
  ASSERT_FALSE(aside.empty());
  // The shell can still query the moved file, so it stays a working database with its row.
  auto kept = testsupport::runProcess({"sqlite3", aside, "SELECT owner FROM events"});
  EXPECT_EQ(kept.out, "someone\n");

  // With the path now empty, the next opening creates all thirteen tables and seeds app_metadata
  // with zeros again.
  ASSERT_TRUE(open());
  EXPECT_EQ(shell("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "13\n");
  EXPECT_EQ(shell("SELECT last_bundle_index, last_bundle_start_timestamp, last_bundle_end_timestamp FROM app_metadata"),
            "0|0.0|0.0\n");
}

// Another connection holds an exclusive lock, so opening fails; the row written before the lock
// must survive, showing a busy file is neither moved aside nor recreated.
TEST_F(MeasurementDatabaseFixture, AFileLockedByAnotherConnectionIsKept) {
  ASSERT_TRUE(open());
  shell("INSERT INTO purchase_transactions VALUES ('kept')");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, persisted_, remote_,
                                                  [](const MSRMonitorMessage&) {});
  EXPECT_FALSE(locked.ok());
  // The lock is released before the shell reads back, otherwise the shell's read would be refused
  // as busy.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(shell("SELECT fingerprint FROM purchase_transactions"), "kept\n");
}

// Another process that reads the file while the engine starts neither stops the start nor switches the
// storage off: schema and app metadata are checked under a shared lock, and a write that finds the
// reader still there waits for it instead of failing at once.
TEST_F(MeasurementDatabaseFixture, AnotherProcessReadingTheFileDoesNotSwitchStorageOff) {
  ASSERT_TRUE(open());
  const std::string release = (std::filesystem::path(dbPath()).parent_path() / "release-reader").string();
  // cat in the shell blocks on this named pipe until the test opens it for writing and closes it,
  // so the reader's transaction lasts exactly as long as the test needs.
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  testsupport::ProcessOptions options;
  // The shell keeps its read transaction open until `cat` ends, when the test opens and closes the pipe.
  options.stdinData = "BEGIN;\nSELECT count(*) FROM app_metadata;\n.shell echo reading; cat " + release + "\nCOMMIT;\n";
  auto reader = testsupport::ChildProcess::start({"sqlite3", "-batch", dbPath()}, options);
  // "reading" is printed only after the SELECT, so by now the reader holds its shared lock before
  // the store opens.
  ASSERT_TRUE(reader->waitForOutput("reading"));

  auto db = open();
  ASSERT_TRUE(db);
  auto metadata = db->queryAppMetadata();
  ASSERT_TRUE(metadata.ok() && metadata->has_value());

  // While the write waits for the reader it holds the file's pending lock, which turns new readers away.
  platform::Status written;
  std::atomic<bool> writeDone{false};
  // The insert is expected to block until the reader ends, so it runs on its own thread while this
  // thread probes for the pending lock.
  std::thread writer([&] {
    written = db->insertDataType({{"fingerprint", Value("written")}}, "purchase_transactions");
    writeDone = true;
  });
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &probe, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  bool writeWaits = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop ends when the probe is refused with SQLITE_BUSY, when the write has already finished
  // (so it never waited), or after 60 seconds; the probe sets no busy timeout, so a refusal comes
  // back at once.
  while (!writeWaits && !writeDone && std::chrono::steady_clock::now() < giveUp) {
    writeWaits = sqlite3_exec(probe, "SELECT count(*) FROM app_metadata", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    if (!writeWaits) std::this_thread::yield();
  }
  sqlite3_close(probe);
  // Opening the pipe for writing and closing it again gives cat end of file, so the shell runs
  // COMMIT and lets go of its lock, and the waiting write can go ahead.
  std::ofstream{release}.close();
  // Joining first makes `written` final before it is checked.
  writer.join();
  EXPECT_TRUE(writeWaits);
  EXPECT_TRUE(written.ok()) << written.error().description();
  auto ended = reader->wait(60);
  ASSERT_TRUE(ended);
  // An exit status of 0 shows that the reader's own COMMIT succeeded, so its transaction was not
  // broken by the store.
  EXPECT_TRUE(ended->exitedWith(0)) << ended->describe();
  EXPECT_EQ(shell("SELECT fingerprint FROM purchase_transactions"), "written\n");
}

// A limit of 3 on a table holding p0, p1 and p2 refuses the new key "new" but accepts p1 again,
// because a replacement does not raise the count; with the limit raised to 4, "new" gets in and
// the count reaches 4.
TEST_F(MeasurementDatabaseFixture, LimitedUpsertAcceptsReplacementsOfAFullTableAndRefusesNewKeys) {
  auto db = open();
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db->upsertDataType({{"fingerprint", Value("p" + std::to_string(i))}}, "purchase_transactions",
                                   "fingerprint", Value("p" + std::to_string(i)), 3));
  }
  EXPECT_MSR_ERROR(db->upsertDataType({{"fingerprint", Value("new")}}, "purchase_transactions", "fingerprint",
                                      Value("new"), 3),
                   2, "Failed to insert data type. Table is full");
  EXPECT_TRUE(db->upsertDataType({{"fingerprint", Value("p1")}}, "purchase_transactions", "fingerprint", Value("p1"), 3));
  EXPECT_TRUE(db->upsertDataType({{"fingerprint", Value("new")}}, "purchase_transactions", "fingerprint", Value("new"), 4));
  EXPECT_EQ(shell("SELECT count(*) FROM purchase_transactions"), "4\n");

  // Updating an absent key is an error and must write nothing; the check for 'x' shows that no row
  // was created instead.
  EXPECT_MSR_ERROR(db->updateDataType({{"fingerprint", Value("x")}}, "purchase_transactions", "fingerprint", Value("absent")),
                   2, "Failed to update record. Item doesn't exist");
  EXPECT_EQ(shell("SELECT count(*) FROM purchase_transactions WHERE fingerprint = 'x'"), "0\n");

  MSRDatabase::RowConverter<std::string> name = [](const MSRDatabase::Row& row) -> platform::Result<std::string> {
    return row.at("fingerprint").stringValue();
  };
  // A lookup that matches no row answers ok with an empty list, not an error.
  auto none = db->dataTypesFromTableWithName<std::string>("purchase_transactions", "fingerprint", Value("zz"), name);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  MSRDatabase::RowConverter<std::string> refuse = [](const MSRDatabase::Row&) -> platform::Result<std::string> {
    return msr_errorWithCode(3, "no");
  };
  // A converter that fails with its own code 3 surfaces as the database's code-2 error with its
  // own text.
  EXPECT_MSR_ERROR(db->dataTypesFromTableWithName<std::string>("purchase_transactions", "fingerprint", Value("p1"), refuse),
                   2, "Failed to initialize data types from dictionaries");
  // The 2 caps the rows read; rows come in rowid order p0, p2, p1, new, so the first two are p0
  // and p2.
  auto all = db->allDataTypesFromTableWithName<std::string>("purchase_transactions", 2, name);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<std::string>{"p0", "p2"}));  // p1 was replaced, so it comes later by rowid
}

TEST_F(MeasurementDatabaseFixture, ATransactionWhoseStepAnswersNoIsRolledBack) {
  auto db = open();
  ASSERT_TRUE(db);
  // The step's insert succeeds, but the step answers false, so the whole transaction is rolled
  // back and reported as failed.
  auto done = db->performTransaction([&] {
    EXPECT_TRUE(db->insertDataType({{"fingerprint", Value("a")}}, "purchase_transactions"));
    return false;
  });
  EXPECT_FALSE(done.ok());
  EXPECT_TRUE(logged(12056));
  EXPECT_EQ(shell("SELECT count(*) FROM purchase_transactions"), "0\n");
  // Here the step answers the insert's own result, so a true answer commits and "b" is the only
  // row.
  EXPECT_TRUE(db->performTransaction([&] { return db->insertDataType({{"fingerprint", Value("b")}}, "purchase_transactions").ok(); }));
  EXPECT_EQ(shell("SELECT fingerprint FROM purchase_transactions"), "b\n");
}

// Reset must put a new file at the same path, empty the tables, reseed app_metadata as row 1 with
// index 0, and leave the same store object usable.
TEST_F(MeasurementDatabaseFixture, ResetWipesAndRecreatesInPlace) {
  auto db = open();
  ASSERT_TRUE(db);
  shell("INSERT INTO purchase_transactions VALUES ('gone'); UPDATE app_metadata SET last_bundle_index = 5");
  // A second name keeps the old file's inode alive, so a new file cannot reuse it.
  const std::string oldFile = xdg_.root() + "/old.sql";
  std::filesystem::create_hard_link(dbPath(), oldFile);
  const ino_t before = inodeOf(dbPath());
  ASSERT_TRUE(db->reset());
  // A different inode shows that reset made a new file rather than deleting rows from the old one.
  EXPECT_NE(inodeOf(dbPath()), before);
  EXPECT_EQ(db->databasePath(), dbPath());
  EXPECT_EQ(shell("SELECT count(*) FROM purchase_transactions"), "0\n");
  EXPECT_EQ(shell("SELECT rowid, last_bundle_index FROM app_metadata"), "1|0\n");
  // The same object writes after reset, so its connection now points at the new file.
  EXPECT_TRUE(db->insertDataType({{"fingerprint", Value("after")}}, "purchase_transactions"));
  EXPECT_EQ(shell("SELECT fingerprint FROM purchase_transactions"), "after\n");
}

// Opening, checking, replacing and deleting the database file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "SqliteStoreFixture.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// The fixture's helpers, plus finding moved-aside copies by the ".corrupt-" marker in their names
// and reading files byte for byte.
class SqliteStoreFileTest : public SqliteStoreFixture {
 protected:
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> found;
    // directory_iterator throws on a missing folder, so an absent folder simply answers no copies.
    if (!fs::exists(fs::path(dbPath()).parent_path())) return found;
    for (const auto& entry : fs::directory_iterator(fs::path(dbPath()).parent_path())) {
      if (entry.path().filename().string().find(".corrupt-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }
  static std::string readAll(const fs::path& path) {
    // Binary mode keeps every byte unchanged, so a moved copy can be compared with the damaged
    // original exactly.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SqliteStoreFileTest, CreatesFolderAndPrivateFileThatTheShellReads) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->databasePath(), dbPath());
  ASSERT_TRUE(store->ensureTableWithName("queue", {{"data", "BLOB NOT NULL"}}, {}).ok());
  struct stat info {};
  ASSERT_EQ(::stat(dbPath().c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits: owner read and write, nothing for anyone
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(shell("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(shell("SELECT name FROM sqlite_master"), "queue\n");
}

// A file SQLite calls damaged is moved aside (never silently lost) and replaced by an empty database.
TEST_F(SqliteStoreFileTest, DamagedFilesAreMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"not a database", [&] {
         fs::create_directories(fs::path(dbPath()).parent_path());
         // The first 4096 bytes repeat one value and are not an SQLite header, so SQLite does not
         // accept the file as a database.
         std::ofstream(dbPath(), std::ios::binary) << std::string(4096, '\x5a') << "garbage";
       }},
      {"database with a wrecked page", [&] {
         // Four hundred 200-character rows fill several pages; the write then overwrites 2000
         // bytes from offset 4096 * 3 + 8 = 12296, inside a page past the first.
         makeWithShell("CREATE TABLE t(a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                       "WHERE i < 400) INSERT INTO t SELECT printf('%0200d', i) FROM n;");
         std::fstream file(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(4096 * 3 + 8);
         file << std::string(2000, '\xff');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file and no moved copies, so afterwards exactly one copy must
    // exist, belonging to this case.
    for (const auto& p : quarantined()) fs::remove(p);
    fs::remove(dbPath());
    c.damage();
    // Read before opening, because opening moves the file away.
    const std::string damagedBytes = readAll(dbPath());

    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->ensureTableWithName("queue", {{"data", "BLOB NOT NULL"}}, {}).ok());
    ASSERT_TRUE(store->upsertRecord({{"data", Value(Value::Data{1, 2})}}, "queue").ok());
    EXPECT_EQ(shell("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(shell("SELECT hex(data) FROM queue"), "0102\n");
    auto aside = quarantined();
    ASSERT_EQ(aside.size(), 1u);
    // Byte-for-byte equality shows the damaged content was moved, not rewritten or truncated.
    EXPECT_EQ(readAll(aside[0]), damagedBytes);
  }
}

// Failures that say nothing about the file's content never cost its data.
TEST_F(SqliteStoreFileTest, BusyOrUnopenableDatabaseIsReportedAndKept) {
  makeWithShell("CREATE TABLE t(a); INSERT INTO t VALUES (42);");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto busy = MSRSqliteStore::initWithDatabasePath(dbPath());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, MSRErrorCodeOperationFailed);
  // The context starts with the operation name and SQLite's code 5, SQLITE_BUSY.
  EXPECT_EQ(MSRMonitorContextOfError(busy.error()).rfind("validate database,5,A,", 0), 0u)
      << MSRMonitorContextOfError(busy.error());

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(shell("SELECT a FROM t"), "42\n");
  // A busy file says nothing about its content, so nothing is moved aside.
  EXPECT_TRUE(quarantined().empty());

  // A folder where the file should be.
  const std::string folderPath = dir_.file("folder.sql");
  fs::create_directories(folderPath + "/inside");
  auto folder = MSRSqliteStore::initWithDatabasePath(folderPath);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, MSRErrorCodeOperationFailed);
  // Init fails, and the folder and its contents stay where they were.
  EXPECT_TRUE(fs::is_directory(folderPath + "/inside"));

  EXPECT_MSR_ERROR(MSRSqliteStore::initWithDatabasePath(""), 1, "Received empty database path on init");
}

TEST_F(SqliteStoreFileTest, ImmutableFileIsOpenedAfterTheFlagIsCleared) {
  makeWithShell("CREATE TABLE t(a); INSERT INTO t VALUES (7);");
  if (!testsupport::runProcess({"chattr", "+i", dbPath()}).exitedWith(0)) {
    GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
  }
  auto store = open();
  ASSERT_TRUE(store);
  // Only the start of lsattr's line, where the flags are printed, is searched, so an 'i' in the
  // path cannot count.
  EXPECT_EQ(testsupport::runProcess({"lsattr", dbPath()}).out.substr(0, 22).find('i'), std::string::npos);
  ASSERT_TRUE(store->upsertRecord({{"a", Value(8)}}, "t").ok());
  EXPECT_EQ(shell("SELECT a FROM t ORDER BY a"), "7\n8\n");
}

TEST_F(SqliteStoreFileTest, CloseAndDeleteRemovesFileAndLeavesAClosedStore) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensureTableWithName("t", {{"a", "INTEGER"}}, {}).ok());
  // Running a query first puts statements in the cache, so the zero count below shows that closing
  // finalized them.
  ASSERT_TRUE(store->recordsForQuery("SELECT a FROM t", {}).ok());
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_FALSE(fs::exists(dbPath()));
  EXPECT_FALSE(fs::exists(dbPath() + "-journal"));
  EXPECT_EQ(store->cachedStatementCount(), 0u);
  // A second call, with no file left, still answers success.
  EXPECT_TRUE(store->closeAndDeleteDatabase());  // no file: still fine

  // Every operation on a closed store fails with code 2 and its own text.
  EXPECT_MSR_ERROR(store->upsertRecord({{"a", Value(1)}}, "t"), 2, "Upsert record failed. Database not open.");
  EXPECT_MSR_ERROR(store->recordsForQuery("SELECT a FROM t", {}), 2, "Query records failed. Database not open.");
  EXPECT_MSR_ERROR(store->numberForQuery("SELECT 1", {}), 2, "Query numeric result failed. Database not open.");
  EXPECT_MSR_ERROR(store->tableExists("t"), 2, "Table exists failed. Database not open.");
  EXPECT_MSR_ERROR(store->performTransactionWithError([] { return true; }), 2, "Database not open");
  EXPECT_MSR_ERROR(store->deleteAllRecordsFromTableWithName("t"), 2, "Delete all records failed. Database not open.");
  EXPECT_MSR_ERROR(store->ensureTableWithName("t", {{"a", "INTEGER"}}, {}), 2, "Ensure table failed. Database not open.");
}

// An SQLite failure names the operation, SQLite's code and message, and carries a context without data.
TEST_F(SqliteStoreFileTest, SqliteErrorsCarryDescriptionAndMonitorContext) {
  auto store = open();
  ASSERT_TRUE(store);
  auto result = store->upsertRecord({{"a", Value("secret value")}}, "missing_table");
  // Preparing against a missing table fails with SQLite code 1, and the description names the
  // operation and quotes SQLite's message.
  EXPECT_MSR_ERROR(result, 3,
                   "Database operation \"prepare statement\" failed with sqlite code 1 and error message \"no such "
                   "table: missing_table\"");
  const std::string context = MSRMonitorContextOfError(result.error());
  EXPECT_TRUE(std::regex_match(context, std::regex("prepare statement,1,A,(-1|[0-9]+)"))) << context;
  // The bound text "secret value" must not appear in the monitor context.
  EXPECT_EQ(context.find("secret"), std::string::npos);
}

}  // namespace

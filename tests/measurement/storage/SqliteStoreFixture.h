#pragma once
// A store over a file in a temporary folder, the monitor messages it logged, and the sqlite3 shell as
// the peer that makes fixtures and reads back what the store wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "measurement/storage/MSRError.h"
#include "measurement/storage/MSRSqliteStore.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

class SqliteStoreFixture : public ::testing::Test {
 protected:
  std::string dbPath() const { return dir_.file("db/measurement.sql"); }

  // Runs SQL through the sqlite3 shell on the database file; answers its standard output.
  std::string shell(const std::string& sql, const std::string& path = {}) {
    auto result = testsupport::runProcess({"sqlite3", "-batch", path.empty() ? dbPath() : path, sql});
    EXPECT_TRUE(result.exitedWith(0)) << sql << "\n" << result.describe();
    return result.out;
  }
  // Makes the database file (and its folder) with the shell, before any store opens it.
  void makeWithShell(const std::string& sql) {
    std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
    shell(sql);
  }

  std::shared_ptr<MSRSqliteStore> open() {
    auto store = MSRSqliteStore::initWithDatabasePath(dbPath(), [this](const MSRMonitorMessage& m) {
      messages_.push_back(m);
    });
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().description());
    return store.ok() ? *store : nullptr;
  }

  std::vector<std::int64_t> loggedCodes() const {
    std::vector<std::int64_t> codes;
    for (const auto& m : messages_) codes.push_back(m.code);
    return codes;
  }

  // Statements the connection still holds: every one must be in the cache, the rest finalized.
  static int liveStatements(const MSRSqliteStore& store) {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(store.sqliteHandle(), nullptr); s;
         s = sqlite3_next_stmt(store.sqliteHandle(), s)) {
      ++count;
    }
    return count;
  }

  testsupport::TempDir dir_{"msr-store"};
  std::vector<MSRMonitorMessage> messages_;
};

// Evaluates the operation once and checks the error it answered.
#define EXPECT_MSR_ERROR(operation, expectedCode, expectedText)                      \
  do {                                                                              \
    const auto& msrResult = (operation);                                            \
    ASSERT_FALSE(msrResult.ok());                                                   \
    EXPECT_EQ(msrResult.error().domain, kMSRErrorDomain);                           \
    EXPECT_EQ(msrResult.error().code, expectedCode);                                \
    EXPECT_EQ(msrResult.error().localizedDescription(), std::string(expectedText)); \
  } while (0)

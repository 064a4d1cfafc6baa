#pragma once
// A measurement database in temporary XDG folders, with a clock the test sets, the persisted state and
// remote limits the test chooses, the monitor messages it logged, and the sqlite3 shell as the peer that
// reads back (and tampers with) the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRError.h"
#include "platform/clock/Clock.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

class MeasurementDatabaseFixture : public ::testing::Test {
 protected:
  struct SetClock : platform::clock::TimeSource {
    double now = 1.7e9;
    double wall() const override { return now; }
    double monotonic() const override { return now; }
  };
  struct PersistedConfig : MSRDatabasePersistedConfig {
    double lastDelete = 0;
    double offset = 0;
    double lastDeleteStaleBundlesTimestamp() const override { return lastDelete; }
    void setLastDeleteStaleBundlesTimestamp(double t) override { lastDelete = t; }
    double midnightOffset() const override { return offset; }
  };
  struct RemoteConfig : MSRDatabaseRemoteConfig {
    std::int64_t maxEvents = 100000;
    double maxQueue = 2419200;
    std::int64_t maxEventsStored() const override { return maxEvents; }
    double maxQueueTime() const override { return maxQueue; }
  };

  void SetUp() override { platform::clock::setTimeSource(&clock_); }
  void TearDown() override { platform::clock::setTimeSource(nullptr); }

  std::string dbPath() const { return MSRDatabase::databasePathForName(MSRDatabase::kDatabaseName).string(); }

  std::unique_ptr<MSRDatabase> open() {
    auto db = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, persisted_, remote_,
                                                [this](const MSRMonitorMessage& m) { messages_.push_back(m); });
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().description());
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Runs SQL through the sqlite3 shell on the database file; answers its standard output.
  std::string shell(const std::string& sql) {
    auto result = testsupport::runProcess({"sqlite3", "-batch", dbPath(), sql});
    EXPECT_TRUE(result.exitedWith(0)) << sql << "\n" << result.describe();
    return result.out;
  }
  // Runs a shell command line; answers its standard output.
  std::string sh(const std::string& command) {
    auto result = testsupport::runProcess({"sh", "-c", command});
    EXPECT_TRUE(result.exitedWith(0)) << command << "\n" << result.describe();
    return result.out;
  }

  bool logged(std::int64_t code) const {
    for (const auto& m : messages_) {
      if (m.code == code) return true;
    }
    return false;
  }

  testsupport::TempXdg xdg_;
  SetClock clock_;
  std::shared_ptr<PersistedConfig> persisted_ = std::make_shared<PersistedConfig>();
  std::shared_ptr<RemoteConfig> remote_ = std::make_shared<RemoteConfig>();
  std::vector<MSRMonitorMessage> messages_;
};

#define EXPECT_MSR_ERROR(operation, expectedCode, expectedText)                      \
  do {                                                                              \
    const auto& msrResult = (operation);                                            \
    ASSERT_FALSE(msrResult.ok());                                                   \
    EXPECT_EQ(msrResult.error().domain, kMSRErrorDomain);                           \
    EXPECT_EQ(msrResult.error().code, expectedCode);                                \
    EXPECT_EQ(msrResult.error().localizedDescription(), std::string(expectedText)); \
  } while (0)

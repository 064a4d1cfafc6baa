// Lifetime value per currency, read back from the real database file with the sqlite3 shell.
#include <gtest/gtest.h>

#include <atomic>

#include "measurement/reporters/MSRLifetimeValueRecorder.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"
#include "measurement/core/RecordingMonitor.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

namespace {

// Persisted settings that always answer zero and discard writes, so the database starts with no
// remembered stale-bundle deletion time and a midnight offset of zero.
struct NoPersistedConfig : MSRDatabasePersistedConfig {
  double lastDeleteStaleBundlesTimestamp() const override { return 0; }
  void setLastDeleteStaleBundlesTimestamp(double) override {}
  double midnightOffset() const override { return 0; }
};

// Clock under the test's control: wall and monotonic time are the same settable value, starting at
// 1.7e9 seconds.
struct SetClock : platform::clock::TimeSource {
  std::atomic<double> now = 1.7e9;  // the monitor's queue reads it too
  double wall() const override { return now; }
  double monotonic() const override { return now; }
};

class LifetimeValueRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the database is opened, so every timestamp the database and recorder read
    // comes from clock_; TearDown uninstalls it.
    platform::clock::setTimeSource(&clock_);
    auto db = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, std::make_shared<NoPersistedConfig>());
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
  }
  void TearDown() override { platform::clock::setTimeSource(nullptr); }

  // Reads the database file through the sqlite3 command-line shell. Its default list mode prints
  // each row as columns joined by '|' and ending in a newline. A nonzero exit fails the test, but
  // the output is still returned and compared.
  std::string shell(const std::string& sql) {
    auto result = testsupport::runProcess({"sqlite3", "-batch", db_->databasePath(), sql});
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    return result.out;
  }
  // Records one event a second after the previous one; answers the recorder's result.
  bool record(const std::string& name, platform::Value value, const std::string& currency) {
    // Each record is one second later than the last, which gives every currency a distinct set
    // time for the eviction test.
    clock_.now = clock_.now + 1;
    MSRParameterInput input{{"value", std::move(value)}, {"currency", platform::Value(currency)}};
    // Only "_iap" events get origin "auto"; every other name is logged as an "app" event. The 4
    // passed below lets four currencies coexist, as the fifth-currency test shows.
    auto event = MSREvent::make(name == "_iap" ? "auto" : "app", name != "_iap", name, clock_.now, 0, input);
    EXPECT_TRUE(event.has_value()) << name;
    return MSRLifetimeValueRecorder::recordLifetimeValueToDatabase(*db_, *event, 4, monitor_.monitor.get());
  }

  // Declared first, so it is constructed before and destroyed after the database and everything
  // else in the fixture.
  testsupport::TempXdg xdg_;
  SetClock clock_;
  RecordingMonitor monitor_;
  std::unique_ptr<MSRDatabase> db_;
};

TEST_F(LifetimeValueRecorderTest, SumsPerCurrencyInMillionths) {
  struct Case {
    const char* name;
    platform::Value value;
    const char* currency;
    bool answer;
    std::int64_t code;
    const char* rows;  // name|value|typeof after the step
  };
  // Rows carry over from step to step. Traced: 9.99 in "usd" becomes 9,990,000 under the
  // upper-cased "_ltv_USD", and the 9.99 refund brings it back to 0. Adding 0.0000005 gives 1, and
  // -0.0000005 takes it back to 0, so half a millionth rounds away from zero in both directions.
  // An integer _iap value is added as it stands. 1e13 is refused with a false answer. "USDX" is
  // accepted with code 22000 but writes nothing. "login" changes nothing and reports no code.
  const Case cases[] = {
      {"purchase", 9.99, "usd", true, 22006, "_ltv_USD|9990000|integer\n"},
      {"refund", 9.99, "USD", true, 22006, "_ltv_USD|0|integer\n"},
      {"ecommerce_purchase", 0.0000005, "USD", true, 22006, "_ltv_USD|1|integer\n"},
      {"purchase", -0.0000005, "USD", true, 22006, "_ltv_USD|0|integer\n"},
      {"_iap", std::int64_t{1234567}, "EUR", true, 22006, "_ltv_EUR|1234567|integer\n_ltv_USD|0|integer\n"},
      {"purchase", 1e13, "USD", false, 22002, "_ltv_EUR|1234567|integer\n_ltv_USD|0|integer\n"},
      {"purchase", 1.0, "USDX", true, 22000, "_ltv_EUR|1234567|integer\n_ltv_USD|0|integer\n"},
      {"login", 1.0, "USD", true, 0, "_ltv_EUR|1234567|integer\n_ltv_USD|0|integer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value.description() + " " + c.currency);
    EXPECT_EQ(record(c.name, c.value, c.currency), c.answer);
    auto codes = monitor_.take();
    // A zero code means the step must report nothing at all.
    if (c.code) EXPECT_TRUE(contains(codes, c.code));
    else EXPECT_TRUE(codes.empty());
    EXPECT_EQ(shell("SELECT name, value, typeof(value) FROM user_attributes ORDER BY name"), c.rows);
  }
}

TEST_F(LifetimeValueRecorderTest, FifthCurrencyEvictsTheOneSetLongestAgoButLeavesOtherProperties) {
  // An ordinary property whose name only looks like the prefix under a LIKE wildcard must survive.
  ASSERT_TRUE(db_->updateUserAttribute({"app", "xltvy", platform::Value(std::int64_t{7}), 1.0}).ok());
  // These four are set at +1 to +4 seconds; BBB is set again at +5 and EEE at +6.
  for (const char* currency : {"AAA", "BBB", "CCC", "DDD"}) ASSERT_TRUE(record("purchase", 1.0, currency));
  ASSERT_TRUE(record("purchase", 2.0, "BBB"));  // BBB is now the newest; AAA the oldest
  // The fifth currency displaces AAA, whose set time is the oldest. BBB sums to 1,000,000 +
  // 2,000,000 = 3,000,000.
  ASSERT_TRUE(record("purchase", 3.0, "EEE"));
  EXPECT_EQ(shell("SELECT name, value FROM user_attributes ORDER BY name"),
            "_ltv_BBB|3000000\n_ltv_CCC|1000000\n_ltv_DDD|1000000\n_ltv_EEE|3000000\nxltvy|7\n");
  // The recorder writes the attribute with origin "auto" even though the purchase was an "app"
  // event.
  EXPECT_EQ(shell("SELECT origin FROM user_attributes WHERE name = '_ltv_EEE'"), "auto\n");
}

TEST_F(LifetimeValueRecorderTest, SumWrapsAroundInsteadOfOverflowing) {
  // Starts the sum at the largest int64, so adding 1 yields the smallest int64.
  ASSERT_TRUE(db_->updateUserAttribute({"auto", "_ltv_USD", platform::Value(INT64_MAX), 1.0}).ok());
  ASSERT_TRUE(record("_iap", std::int64_t{1}, "USD"));
  EXPECT_EQ(shell("SELECT value FROM user_attributes WHERE name = '_ltv_USD'"), "-9223372036854775808\n");
}

TEST_F(LifetimeValueRecorderTest, DatabaseFailureAnswersNo) {
  // With the table gone the recorder's write fails, so it must answer false and report 22003.
  shell("DROP TABLE user_attributes");
  EXPECT_FALSE(record("purchase", 1.0, "USD"));
  EXPECT_TRUE(contains(monitor_.take(), 22003));
}

}  // namespace

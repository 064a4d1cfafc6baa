// The bundle queue: compressed rows read back with the shell, gzip and protoc; the byte budget; retry
// counts at their cap; stale deletion and rows that cannot be read.
#include "MeasurementDatabaseFixture.h"
#include "support/ProtobufSchema.h"

using platform::Value;

namespace {

// Fields 14, 5 and 35 carry the app ID, the end time in milliseconds and the retry counter, as the
// decoded text in the first test shows. An empty app ID or a zero counter leaves that field unset,
// which the refusal cases rely on.
std::shared_ptr<MSRPBMeasurementBundle> bundle(const std::string& appID, std::int64_t endMillis,
                                               std::int32_t retryCounter = 0) {
  auto b = MSRPBMeasurementBundle::initWithMessageInfo();
  if (!appID.empty()) NANOMessageSetString(*b, 14, appID);
  NANOMessageSetInt64(*b, 5, endMillis);
  if (retryCounter) NANOMessageSetInt32(*b, 35, retryCounter);
  return b;
}

// Length of the serialized message, used to pad bundles to exact byte sizes for the budget cases.
std::int64_t serializedSize(const MSRPBMeasurementBundle& b) {
  return static_cast<std::int64_t>(b.protoBuffer().value().size());
}

// Keeps the returned order, so the expected lists also check ordering.
std::vector<std::int64_t> rowIDsOf(const std::vector<MSRDatabase::QueuedBundle>& bundles) {
  std::vector<std::int64_t> ids;
  for (const auto& b : bundles) ids.push_back(b.rowID);
  return ids;
}

}  // namespace

TEST_F(MeasurementDatabaseFixture, AQueuedBundleIsStoredCompressedWithItsEndTime) {
  auto db = open();
  ASSERT_TRUE(db);
  clock_.now = 1700000000;
  // End time 1699999999250 ms becomes 1699999999.25 seconds in its column, true becomes
  // is_realtime 1, and retry counter 3 is copied to retry_count.
  ASSERT_TRUE(db->insertBundle(*bundle("1:42:app", 1699999999250, 3), true));
  EXPECT_EQ(shell("SELECT bundle_end_timestamp, is_realtime, retry_count FROM queue"), "1699999999.25|1|3\n");
  const std::string blob = xdg_.root() + "/bundle.gz";
  // writefile is the sqlite3 shell function that writes the blob to a file. gzip must decompress
  // it before it decodes with the bundle schema, which shows the data column holds gzip-compressed
  // bytes.
  shell("SELECT writefile('" + blob + "', data) FROM queue");
  const auto stored =
      testsupport::decodeMessage(sh("gzip -dc < " + blob), testsupport::schema::kMeasurementBundle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "end_timestamp_millis: 1699999999250\napp_id: \"1:42:app\"\nretry_counter: 3\n");
  // Monitor code 12018 is logged for this insert and 12016 is not.
  EXPECT_TRUE(logged(12018));
  EXPECT_FALSE(logged(12016));

  // Refused bundles leave the queue as it is.
  EXPECT_MSR_ERROR(db->insertBundle(*bundle("1:42:app", 0), false), 1, "Failed to insert bundle without valid timestamp");
  EXPECT_MSR_ERROR(db->insertBundle(*bundle("", 1699999999250), false), 1, "Failed to insert bundle without App ID");
  // A message with neither field set is reported as nil, not as lacking a timestamp.
  EXPECT_MSR_ERROR(db->insertBundle(*MSRPBMeasurementBundle::initWithMessageInfo(), false), 1,
                   "Failed to insert nil bundle");
  EXPECT_EQ(shell("SELECT count(*) FROM queue"), "1\n");

  // Thirty days old with a 28-day maximum: queued all the same, with a warning.
  ASSERT_TRUE(db->insertBundle(*bundle("1:42:app", (1700000000 - 30 * 86400) * 1000LL), false));
  // The bundle just inserted ends at 1700000000 - 2592000 = 1697408000 seconds, computed in 64
  // bits by 1000LL. Only now is 12016 logged, and the row is still added.
  EXPECT_TRUE(logged(12016));
  EXPECT_EQ(shell("SELECT count(*) FROM queue"), "2\n");
  // The latest end time is still the first bundle's, since the new one is older.
  EXPECT_EQ(*db->queryLatestBundleTime(), std::optional<double>(1699999999.25));
  EXPECT_TRUE(*db->containsRealtimeBundles());
  EXPECT_FALSE(*db->isQueuedBundleTableEmpty());
}

TEST_F(MeasurementDatabaseFixture, TheBudgetedReadStopsAtTheFirstBundleThatDoesNotFit) {
  clock_.now = 1700000000;
  // Bundles of chosen sizes: the app ID pads them.
  auto sized = [](std::int64_t size) {
    std::string appID = "a";
    while (serializedSize(*bundle(appID, 1700000000000)) < size) appID += "x";
    auto b = bundle(appID, 1700000000000);
    EXPECT_EQ(serializedSize(*b), size);
    return b;
  };
  // With size limit 60, 40 fits but 40 + 30 = 70 does not, so the read stops even though the later
  // 20 would fit. A lone 100 is still returned. 20 + 30 = 50 fits, but adding 40 does not. 30 + 30
  // = 60 is allowed, so the limit is inclusive. Count limit 2 stops five small bundles after two.
  struct Case {
    std::vector<std::int64_t> sizes;
    std::int64_t countLimit, sizeLimit;
    std::vector<std::int64_t> expectedRows;
  } cases[] = {
      {{40, 30, 20}, 10, 60, {1}},
      {{100}, 10, 60, {1}},
      {{20, 30, 40}, 10, 60, {1, 2}},
      {{20, 20, 20, 20, 20}, 2, 1000, {1, 2}},
      {{30, 30, 20}, 10, 60, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    // Each case opens and resets the database so its row IDs start at 1, as the expected lists
    // assume.
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->reset());
    for (auto size : c.sizes) ASSERT_TRUE(db->insertBundle(*sized(size), false));
    auto read = db->queryBundlesWithCountLimit(c.countLimit, c.sizeLimit);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(rowIDsOf(*read), c.expectedRows);
  }
}

TEST_F(MeasurementDatabaseFixture, RetryCountsRiseUntilTheirCapAndUnreadableRowsAreSkipped) {
  auto db = open();
  ASSERT_TRUE(db);
  clock_.now = 1700000000;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->insertBundle(*bundle("1:42:app", 1700000000000, 3), false));
  // Row 1 is incremented twice and row 3 once, giving counters 5, 3 and 4 in the bundles read
  // back.
  ASSERT_TRUE(db->incrementRetryCounterForBundlesWithIDs({Value(1), Value(3)}));
  ASSERT_TRUE(db->incrementRetryCounterForBundlesWithIDs({Value(1)}));
  EXPECT_FALSE(logged(12054));
  auto read = db->queryBundlesWithRowIDs({Value(1), Value(2), Value(3)});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(NANOMessageGetInt32(*(*read)[0].bundle, 35), 5);
  EXPECT_EQ(NANOMessageGetInt32(*(*read)[1].bundle, 35), 3);
  EXPECT_EQ(NANOMessageGetInt32(*(*read)[2].bundle, 35), 4);

  // The column is set to the largest 32-bit value. The increment then leaves it unchanged and logs
  // code 12054.
  shell("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2");
  ASSERT_TRUE(db->incrementRetryCounterForBundlesWithIDs({Value(2)}));
  EXPECT_TRUE(logged(12054));
  EXPECT_EQ(shell("SELECT retry_count FROM queue WHERE rowid = 2"), "2147483647\n");

  // A text row ID is refused with code 3. An empty list gives code 3 for delete but code 1 for
  // increment.
  EXPECT_MSR_ERROR(db->queryBundlesWithRowIDs({Value(1), Value("2")}), 3, "Received invalid type for row ID to process");
  EXPECT_MSR_ERROR(db->deleteBundlesWithRowIDs({}), 3, "Received empty row IDs to process");
  EXPECT_MSR_ERROR(db->incrementRetryCounterForBundlesWithIDs({}), 1, "Failed to increment retry counter");

  // A damaged row stays in the table, and the rows after it are still read.
  shell("UPDATE queue SET data = x'1f8b0800' WHERE rowid = 1");
  // A budget of 1 << 20 = 1048576 bytes is far above these bundles' sizes, so only the unreadable
  // row is missing from the result.
  auto budgeted = db->queryBundlesWithCountLimit(10, 1 << 20);
  ASSERT_TRUE(budgeted.ok());
  EXPECT_EQ(rowIDsOf(*budgeted), (std::vector<std::int64_t>{2, 3}));
  ASSERT_TRUE(db->deleteBundlesWithRowIDs({Value(2), Value(3)}));
  EXPECT_EQ(shell("SELECT rowid FROM queue"), "1\n");
}

TEST_F(MeasurementDatabaseFixture, StaleDataIsDeletedAtMostOncePerInterval) {
  auto db = open();
  ASSERT_TRUE(db);
  clock_.now = 1700000000;
  // Maximum queue age of seven days, with the last deletion two days ago.
  remote_->maxQueue = 7 * 86400;
  persisted_->lastDelete = clock_.now - 2 * 86400;
  // Rows 1 and 2 end eight days before and after now, and row 3 ends six days before.
  shell("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 1700000000 - 8 * 86400), "
        "(x'00', 1700000000 + 8 * 86400), (x'00', 1700000000 - 6 * 86400)");
  auto first = db->maybeDeleteStaleData();
  ASSERT_TRUE(first.ok());
  // Both rows more than seven days from now are deleted, in either direction. The call answers
  // true and stores the current time as the last deletion.
  EXPECT_TRUE(*first);
  EXPECT_EQ(persisted_->lastDelete, clock_.now);
  EXPECT_EQ(shell("SELECT rowid FROM queue"), "3\n");

  shell("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 1)");
  clock_.now += 3600;
  // One hour after that deletion the call answers false, and even the row ending at time 1 stays.
  auto second = db->maybeDeleteStaleData();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(shell("SELECT count(*) FROM queue"), "2\n");
  EXPECT_MSR_ERROR(db->deleteStaleBundlesOlderThanMaxAge(-1), 1, "Cannot delete stale bundles after negative time period");
}

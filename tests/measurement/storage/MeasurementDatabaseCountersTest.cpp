// App metadata, daily counts across a day boundary and event aggregates, read back with the shell.
#include <limits>

#include "MeasurementDatabaseFixture.h"

using platform::Value;

TEST(MeasurementDailyCounts, MutatorsStartAfreshOnAnotherDay) {
  using C = MSRDailyCounts;
  // The arguments line up with the day, conversions, events, public events, errors and realtime
  // columns the database test reads back.
  const C start(100, 2, 10, 5, 1, 1);
  struct Case {
    const char* what;
    std::function<void(C&)> change;
    C expected;
  } cases[] = {
      {"same day, public conversion of 3", [](C& c) { c.incrementCountsForCurrentDay(100, true, true, 3); },
       C(100, 3, 13, 8, 1, 1)},
      {"next day, public conversion of 3", [](C& c) { c.incrementCountsForCurrentDay(101, true, true, 3); },
       C(101, 1, 3, 3, 0, 0)},
      {"same day, private event", [](C& c) { c.incrementCountsForCurrentDay(100, false, false); }, C(100, 2, 11, 5, 1, 1)},
      {"error, same day", [](C& c) { c.incrementErrorEventsCountForCurrentDay(100); }, C(100, 2, 11, 5, 2, 1)},
      {"error, next day", [](C& c) { c.incrementErrorEventsCountForCurrentDay(101); }, C(101, 0, 1, 0, 1, 0)},
      {"realtime, same day", [](C& c) { c.incrementRealtimeCountsForCurrentDay(100); }, C(100, 2, 10, 5, 1, 2)},
      {"realtime, next day", [](C& c) { c.incrementRealtimeCountsForCurrentDay(101); }, C(101, 0, 0, 0, 0, 1)},
      {"reset", [](C& c) { c.resetWithNewDay(100); }, C(100, 0, 0, 0, 0, 0)},
      {"decrement at zero", [](C& c) { c.resetWithNewDay(7); c.decrementAllEventsCount(); }, C(7, 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own copy of start, so no change leaks into the next.
    C counts = start;
    c.change(counts);
    EXPECT_EQ(counts, c.expected);
  }
}

TEST(MeasurementRowModels, CountsWrapToZeroAndNegativeValuesAreRefused) {
  std::vector<std::int64_t> codes;
  MSRMonitorLog log = [&](const MSRMonitorMessage& m) { codes.push_back(m.code); };
  const auto max = std::numeric_limits<std::int32_t>::max();
  // Each counter starts at the int32 maximum, so the three increments below wrap to zero and
  // report codes 17001, 17002 and 17003 in turn.
  auto aggregates = MSREventAggregates::initWithName("e", max, max, max, 0, log);
  ASSERT_TRUE(aggregates);
  aggregates->incrementLifetimeCount(log);
  aggregates->incrementCurrentBundleCount(log);
  aggregates->incrementCurrentSessionCount(log);
  EXPECT_EQ(aggregates->lifetimeCount() + aggregates->currentBundleCount() + aggregates->currentSessionCount(), 0);
  // The bundle index wraps in the same way, with code 4001.
  auto metadata = MSRAppMetadata::initWithLastBundleIndex(max, 0, 0, log);
  metadata->incrementLastBundleIndex(log);
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  // Negative counts are refused with no object built: 17000 for aggregates and 4000 for metadata,
  // which closes the expected list.
  EXPECT_FALSE(MSREventAggregates::initWithName("e", -1, 0, 0, 0, log));
  EXPECT_FALSE(MSRAppMetadata::initWithLastBundleIndex(-1, 0, 0, log));
  EXPECT_EQ(codes, (std::vector<std::int64_t>{17001, 17002, 17003, 4001, 17000, 4000}));
}

// Aggregates are kept only under names the engine could have logged: internal event names of 1 to 40
// letters, digits and underscores.
TEST(MeasurementRowModels, EventAggregatesTakeOnlyValidInternalEventNames) {
  // The length limit is exact: 40 letters pass and 41 fail, and a hyphen or space fails at any
  // length.
  const std::pair<std::string, bool> cases[] = {
      {"purchase", true},  {"_err", true},          {std::string(40, 'e'), true}, {"", false},
      {"bad-name", false}, {"with space", false}, {std::string(41, 'e'), false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    auto aggregates = MSREventAggregates::initWithName(name, 1, 1, 1, 0);
    EXPECT_EQ(aggregates.has_value(), valid);
    if (aggregates) {
      EXPECT_EQ(aggregates->name(), name);
    }
  }
}

// The cases fit day = floor((now − offset) / 86400): 1800 s before midnight with an offset of
// −3600 gives 1800 s past, day 20000, while an offset of 3600 at 3599 s past midnight lands one
// second before it, day 19999.
TEST_F(MeasurementDatabaseFixture, TheDayNumberFollowsTheClockAndTheMidnightOffset) {
  auto db = open();
  ASSERT_TRUE(db);
  struct Case {
    double now, offset;
    std::int32_t day;
  } cases[] = {{86400.0 * 20000 - 1800, -3600, 20000},
               {86400.0 * 20000 - 1800, 0, 19999},
               {86400.0 * 20000, 0, 20000},
               {86400.0 * 20000 + 3599, 3600, 19999}};
  for (const auto& c : cases) {
    clock_.now = c.now;
    persisted_->offset = c.offset;
    EXPECT_EQ(db->currentDay(), c.day) << c.now << " " << c.offset;
  }
}

TEST_F(MeasurementDatabaseFixture, DailyCountsCarryAcrossADayBoundaryOnlyWhenTheCallerSaysSo) {
  // Ten seconds before the start of day 20000, so the fresh counts take day 19999.
  clock_.now = 86400.0 * 20000 - 10;
  auto db = open();
  ASSERT_TRUE(db);
  auto fresh = db->dailyCounts();
  ASSERT_TRUE(fresh.ok());
  // When nothing is stored, the counts start at zero on the current day.
  EXPECT_EQ(*fresh, MSRDailyCounts(19999, 0, 0, 0, 0, 0));

  MSRDailyCounts counts = *fresh;
  counts.incrementCountsForCurrentDay(db->currentDay(), true, true, 2);
  ASSERT_TRUE(db->updateDailyCounts(counts));
  EXPECT_EQ(shell("SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, "
                  "daily_error_events_count, daily_real_time_conversion_events_count, last_bundle_index FROM app_metadata"),
            "19999|1|2|2|0|0|0\n");

  // dailyCounts does not roll the day itself; the reset happens only when the caller increments
  // with the new currentDay, which turns the stored row into day 20000 with one private event.
  clock_.now += 20;  // past midnight: the stored day is answered as it is
  auto stored = db->dailyCounts();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->day(), 19999);
  MSRDailyCounts next = *stored;
  next.incrementCountsForCurrentDay(db->currentDay(), false, false);
  ASSERT_TRUE(db->updateDailyCounts(next));
  EXPECT_EQ(shell("SELECT day, daily_events_count, daily_public_events_count FROM app_metadata"), "20000|1|0\n");
}

TEST_F(MeasurementDatabaseFixture, AppMetadataReadsNullStartAsZeroAndNeedsItsRow) {
  auto db = open();
  ASSERT_TRUE(db);
  auto metadata = MSRAppMetadata::initWithLastBundleIndex(4, 10.5, 20.25);
  ASSERT_TRUE(db->updateAppMetadata(*metadata));
  EXPECT_EQ(shell("SELECT rowid, last_bundle_index, last_bundle_start_timestamp, last_bundle_end_timestamp FROM app_metadata"),
            "1|4|10.5|20.25\n");
  // A NULL start timestamp reads back as 0.0, while the other fields keep their values.
  shell("UPDATE app_metadata SET last_bundle_start_timestamp = NULL");
  auto back = db->queryAppMetadata();
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->lastBundleIndex(), 4);
  EXPECT_EQ((*back)->lastBundleStartTimestamp, 0.0);
  EXPECT_EQ((*back)->lastBundleEndTimestamp, 20.25);

  shell("DELETE FROM app_metadata");
  // The update does not create a missing row: it fails with code 2, and the query then succeeds
  // with no value.
  EXPECT_MSR_ERROR(db->updateAppMetadata(*metadata), 2, "Failed to update record. Item doesn't exist");
  auto none = db->queryAppMetadata();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(MeasurementDatabaseFixture, EventAggregatesRoundTripWithDefaultsForMissingColumns) {
  auto db = open();
  ASSERT_TRUE(db);
  auto aggregates = MSREventAggregates::initWithName("purchase", 3, 2, 1, 1700000000.5);
  aggregates->lastSampledComplexEventID = 99;
  aggregates->lastSamplingRate = 10;
  aggregates->lastExemptFromSampling = true;
  aggregates->lastBundledDay = 19000;
  aggregates->lastBundledTimestamp = 1699999999;
  ASSERT_TRUE(db->updateEventAggregates(*aggregates));
  // Timestamps are stored as reals, so the whole-second 1699999999 reads back as 1699999999.0.
  EXPECT_EQ(shell("SELECT name, lifetime_count, current_bundle_count, last_fire_timestamp, last_bundled_timestamp, "
                  "last_sampled_complex_event_id, last_sampling_rate, last_exempt_from_sampling, last_bundled_day, "
                  "current_session_count FROM events"),
            "purchase|3|2|1700000000.5|1699999999.0|99|10|1|19000|1\n");

  // A row with only four columns set reads back with a sampling rate of 1, not exempt, day 0,
  // timestamp 0, no session count and no complex event ID.
  shell("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('_o', 1, 1, 5.0)");
  auto older = db->eventAggregatesWithName("_o");
  ASSERT_TRUE(older.ok() && older->has_value());
  EXPECT_EQ((*older)->lastSamplingRate, 1);
  EXPECT_FALSE((*older)->lastExemptFromSampling);
  EXPECT_EQ((*older)->lastBundledDay, 0);
  EXPECT_EQ((*older)->lastBundledTimestamp, 0.0);
  EXPECT_EQ((*older)->currentSessionCount(), 0);
  EXPECT_FALSE((*older)->lastSampledComplexEventID);
  EXPECT_FALSE(db->eventAggregatesWithName("absent")->has_value());

  // Of the two stored names, only one is counted as public.
  EXPECT_EQ(*db->publicEventCount(), 1);
  ASSERT_TRUE(db->clearCurrentSessionCounts());
  EXPECT_EQ(shell("SELECT group_concat(current_session_count) FROM events"), "0,0\n");
  auto all = db->allEventAggregates();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);

  // The two existing rows plus e2 to e999 make 1000 rows, the most the table takes.
  ASSERT_TRUE(db->performTransaction([&] {
    for (int i = 2; i < 1000; ++i) {
      if (!db->updateEventAggregates(*MSREventAggregates::initWithName("e" + std::to_string(i), 1, 1, 0, 1))) return false;
    }
    return true;
  }));
  // A new name past the limit is refused with code 2, but updating an existing name still succeeds
  // and the count stays 1000.
  EXPECT_MSR_ERROR(db->updateEventAggregates(*MSREventAggregates::initWithName("one_too_many", 1, 1, 0, 1)), 2,
                   "Failed to insert data type. Table is full");
  EXPECT_TRUE(db->updateEventAggregates(*aggregates));
  EXPECT_EQ(shell("SELECT count(*) FROM events"), "1000\n");
}

// The app-metadata row (bundle numbering and daily counters) and the per-event-name aggregates.
#include <cmath>
#include <limits>

#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Narrows a numeric column to 32 bits through its integer value; an absent or non-numeric value
// gives the caller's fallback.
std::int32_t int32Column(const MSRDatabase::Row& row, const char* column, std::int32_t fallback) {
  const Value* value = MSRDatabasePresentColumn(row, column);
  return value && value->isNumber() ? static_cast<std::int32_t>(value->integerValue()) : fallback;
}

// Like int32Column but keeps the double, and the fallback covers absent or non-numeric values.
double doubleColumn(const MSRDatabase::Row& row, const char* column, double fallback) {
  const Value* value = MSRDatabasePresentColumn(row, column);
  return value && value->isNumber() ? value->doubleValue() : fallback;
}

}  // namespace

// Fetches the single app-metadata row at kAppMetadataRowID. The identity converter returns the raw
// columns, so the bundle readers and the daily-count readers each pick their own columns.
Result<std::optional<MSRDatabase::Row>> MSRDatabase::appMetadataRow() {
  RowConverter<Row> identity = [](const Row& row) -> Result<Row> { return row; };
  auto rows = dataTypesFromTableWithName<Row>("app_metadata", "rowid", Value(kAppMetadataRowID), identity);
  if (!rows) return rows.error();
  // A missing row is an empty optional here, and each caller decides whether that is an error.
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(rows->front());
}

// A missing row gives an empty optional, and absent columns default to index 0 and zero
// timestamps.
Result<std::optional<MSRAppMetadata>> MSRDatabase::queryAppMetadata() {
  auto row = appMetadataRow();
  if (!row) return row.error();
  if (!row->has_value()) return std::optional<MSRAppMetadata>();
  const Row& columns = **row;
  auto metadata = MSRAppMetadata::initWithLastBundleIndex(int32Column(columns, "last_bundle_index", 0),
                                                          doubleColumn(columns, "last_bundle_start_timestamp", 0.0),
                                                          doubleColumn(columns, "last_bundle_end_timestamp", 0.0),
                                                          log_);
  // initWithLastBundleIndex fails only for a negative stored index, and that failure is returned
  // here as a wrong-state error.
  if (!metadata) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to initialize data types from dictionaries");
  return metadata;
}

// Writes only the three bundle columns to the fixed row, using updateDataType rather than an
// upsert. The daily-count columns of the same row are written by updateDailyCounts.
Status MSRDatabase::updateAppMetadata(const MSRAppMetadata& metadata) {
  Record row{{"rowid", Value(kAppMetadataRowID)},
             {"last_bundle_index", Value(metadata.lastBundleIndex())},
             {"last_bundle_start_timestamp", Value(metadata.lastBundleStartTimestamp)},
             {"last_bundle_end_timestamp", Value(metadata.lastBundleEndTimestamp)}};
  return updateDataType(row, "app_metadata", "rowid", Value(kAppMetadataRowID));
}

// Counts whole days since the epoch, shifted by the configured midnight offset. For example, wall
// time 90000 with offset 3600 gives floor(86400 / 86400) = 1. One second before that midnight
// floors to day 0, and times before the epoch give negative days.
std::int32_t MSRDatabase::currentDay() const {
  const double days = std::floor((platform::clock::wallTime() - persistedConfig_->midnightOffset()) / 86400.0);
  // A clock far outside any real date must not make the conversion undefined.
  if (!(days >= std::numeric_limits<std::int32_t>::min() && days <= std::numeric_limits<std::int32_t>::max())) {
    return 0;
  }
  return static_cast<std::int32_t>(days);
}

// Unlike queryAppMetadata, a missing metadata row is an error here.
Result<MSRDailyCounts> MSRDatabase::dailyCounts() {
  const std::int32_t today = currentDay();
  auto row = appMetadataRow();
  if (!row) return row.error();
  if (!row->has_value()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting daily counts");
  }
  const Row& columns = **row;
  // An absent day column defaults to today and absent counts default to 0, so a row without daily
  // data reads as a fresh day.
  return MSRDailyCounts(int32Column(columns, "day", today), int32Column(columns, "daily_conversions_count", 0),
                        int32Column(columns, "daily_events_count", 0),
                        int32Column(columns, "daily_public_events_count", 0),
                        int32Column(columns, "daily_error_events_count", 0),
                        int32Column(columns, "daily_real_time_conversion_events_count", 0));
}

Status MSRDatabase::updateDailyCounts(const MSRDailyCounts& counts) {
  // The record holds only the six daily columns; the bundle columns are written by
  // updateAppMetadata.
  Record row{{"day", Value(counts.day())},
             {"daily_conversions_count", Value(counts.conversionsCount())},
             {"daily_events_count", Value(counts.allEventsCount())},
             {"daily_public_events_count", Value(counts.publicEventsCount())},
             {"daily_error_events_count", Value(counts.errorEventsCount())},
             {"daily_real_time_conversion_events_count", Value(counts.realtimeCount())}};
  return updateDataType(row, "app_metadata", "rowid", Value(kAppMetadataRowID));
}

namespace {

// Converts one events row. Absent counts default to 0, the sampling rate to 1 and the exemption
// flag to false. initWithName refuses an invalid name or a negative count, and that is returned as
// wrong state.
Result<MSREventAggregates> eventAggregatesFromRow(const MSRDatabase::Row& row, const MSRMonitorLog& log) {
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting event aggregates");
  const Value* name = MSRDatabasePresentColumn(row, "name");
  // A missing or non-string name becomes an empty string, and initWithName's name check then
  // judges it.
  auto aggregates = MSREventAggregates::initWithName(
      name && name->string() ? *name->string() : std::string(), int32Column(row, "lifetime_count", 0),
      int32Column(row, "current_bundle_count", 0), int32Column(row, "current_session_count", 0),
      doubleColumn(row, "last_fire_timestamp", 0.0), log);
  if (!aggregates) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to initialize event aggregates from dictionary");
  aggregates->lastBundledTimestamp = doubleColumn(row, "last_bundled_timestamp", 0.0);
  // Set only when a number is stored, so the ID otherwise stays unset and updateEventAggregates
  // then leaves it out.
  if (const Value* id = MSRDatabasePresentColumn(row, "last_sampled_complex_event_id"); id && id->isNumber()) {
    aggregates->lastSampledComplexEventID = id->integerValue();
  }
  aggregates->lastSamplingRate = int32Column(row, "last_sampling_rate", 1);
  aggregates->lastExemptFromSampling = int32Column(row, "last_exempt_from_sampling", 0) != 0;
  aggregates->lastBundledDay = int32Column(row, "last_bundled_day", 0);
  return std::move(*aggregates);
}

}  // namespace

Result<std::vector<MSREventAggregates>> MSRDatabase::allEventAggregates() {
  RowConverter<MSREventAggregates> convert = [this](const Row& row) { return eventAggregatesFromRow(row, log_); };
  // Reads the whole events table and passes kMaxEventAggregatesRows to the reader.
  return allDataTypesFromTableWithName<MSREventAggregates>("events", kMaxEventAggregatesRows, convert);
}

Result<std::optional<MSREventAggregates>> MSRDatabase::eventAggregatesWithName(const std::string& name) {
  // An empty name is rejected before any read, and no match is an empty optional.
  if (name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty event name for getting event aggregates");
  RowConverter<MSREventAggregates> convert = [this](const Row& row) { return eventAggregatesFromRow(row, log_); };
  auto found = dataTypesFromTableWithName<MSREventAggregates>("events", "name", Value(name), convert);
  if (!found) return found.error();
  if (found->empty()) return std::optional<MSREventAggregates>();
  return std::optional<MSREventAggregates>(std::move(found->front()));
}

Status MSRDatabase::updateEventAggregates(const MSREventAggregates& aggregates) {
  if (aggregates.name().empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument,
                   "Received event aggregates object with empty name for getting dictionary representation");
  }
  Record row{{"name", Value(aggregates.name())},
             {"lifetime_count", Value(aggregates.lifetimeCount())},
             {"current_bundle_count", Value(aggregates.currentBundleCount())},
             {"last_fire_timestamp", Value(aggregates.lastFireTimestamp)},
             {"last_bundled_timestamp", Value(aggregates.lastBundledTimestamp)},
             {"last_sampling_rate", Value(aggregates.lastSamplingRate)},
             {"last_exempt_from_sampling", Value(aggregates.lastExemptFromSampling)},
             {"last_bundled_day", Value(aggregates.lastBundledDay)},
             {"current_session_count", Value(aggregates.currentSessionCount())}};
  // Written only when set, which matches the reader leaving the ID unset when no number is stored.
  if (aggregates.lastSampledComplexEventID) {
    row["last_sampled_complex_event_id"] = Value(*aggregates.lastSampledComplexEventID);
  }
  return upsertDataType(row, "events", "name", Value(aggregates.name()), kMaxEventAggregatesRows);
}

// Sets current_session_count to 0 on every events row in one store call, and leaves the other
// counters as they are.
Status MSRDatabase::clearCurrentSessionCounts() {
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->updateAllRecordsInTableWithName("events", "current_session_count", Value(0));
}

Result<std::int64_t> MSRDatabase::publicEventCount() {
  // ESCAPE '!' turns '!_' into a literal underscore, so names that start with '_' are not counted.
  // For example, '_s' is excluded and 'purchase' is counted. Without the escape, '_' would match
  // any one character and exclude every non-empty name.
  auto number = numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!number) return number.error();
  // A query that returns no value counts as 0.
  return number->has_value() ? (*number)->integerValue() : 0;
}

// The upload queue: finished bundles, gzip-compressed, until an upload succeeds or they grow stale.
#include <cmath>
#include <limits>

#include "measurement/storage/MSRDatabase.h"
#include "platform-utilities/DUUGzip.h"
#include "platform/clock/Clock.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

namespace bundle_fields {
// Field numbers inside the measurement bundle message, passed to the NANOMessage getters and
// setter below.
constexpr int32_t kEndTimestampMillis = 5;
constexpr int32_t kAppID = 14;
constexpr int32_t kRetryCounter = 35;
}  // namespace bundle_fields

// The retry count is capped at the largest int32 so it always fits the bundle's int32 retry field.
// incrementRetryCounterForBundlesWithIDs also stops raising a row once it holds this value.
constexpr std::int64_t kMaxRetryCount = std::numeric_limits<std::int32_t>::max();
// SQLite refuses statements with more parameters than this (its default limit).
constexpr std::size_t kMaxRowIDsPerStatement = 32766;
// A queued bundle never expands beyond this; anything larger is not one of ours.
constexpr std::size_t kMaxInflatedBundleSize = std::size_t{64} << 20;

// "rowid IN (?,?,...)" with one marker per row ID.
Result<std::string> rowIDCondition(const MSRDatabase::RowIDs& rowIDs) {
  // The marker list always starts with one "?", so an empty list would leave a marker with nothing
  // bound to it. Rejecting it keeps the number of markers equal to the number of row IDs.
  if (rowIDs.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty row IDs to process");
  if (rowIDs.size() > kMaxRowIDsPerStatement) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received too many row IDs to process");
  }
  // One non-integer ID rejects the whole list rather than being skipped, because the same list is
  // bound as the statement's parameters.
  for (const Value& rowID : rowIDs) {
    if (!rowID.isInteger()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received invalid type for row ID to process");
  }
  // Three row IDs give "rowid IN (?,?,?)".
  std::string markers = "?";
  for (std::size_t i = 1; i < rowIDs.size(); ++i) markers += ",?";
  return "rowid IN (" + markers + ")";
}

}  // namespace

// Checks run in order: serialized bytes, app ID, then a positive end time. Only after these pass
// does the periodic stale-data pass run, so inserting a bundle is what drives queue and raw-event
// cleanup.
Status MSRDatabase::insertBundle(const MSRPBMeasurementBundle& bundle, bool isRealtime) {
  auto bytes = bundle.protoBuffer();
  if (!bytes || bytes->empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Failed to insert nil bundle");
  if (NANOMessageGetString(bundle, bundle_fields::kAppID).value_or("").empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Failed to insert bundle without App ID");
  }
  const std::int64_t endMillis = NANOMessageGetInt64(bundle, bundle_fields::kEndTimestampMillis);
  if (endMillis <= 0) return msr_errorWithCode(MSRErrorCodeBadArgument, "Failed to insert bundle without valid timestamp");
  // A false result means cleanup was not yet due, and the insert continues. Only an error aborts
  // it.
  if (auto stale = maybeDeleteStaleData(); !stale) return stale.error();

  // The end time is converted from milliseconds to seconds, e.g. 1,500,250 ms becomes 1500.25 s.
  // The seconds value is what bundle_end_timestamp holds and what stale deletion compares.
  const double endTime = static_cast<double>(endMillis) / 1000.0;
  // fabs covers end times in the past and in the future alike. Such a bundle is still stored and
  // only reported; a later stale pass may remove it.
  if (std::fabs(platform::clock::wallTime() - endTime) > remoteConfig_->maxQueueTime()) {
    monitor(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  // Bundles are kept gzip-compressed. An empty compressed result is treated as a failure, just
  // like an error.
  auto compressed = DUUGzip::duu_dataByGzippingData(*bytes);
  if (!compressed || compressed->empty()) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to compress bundle");
  monitor(7, 12018, "Saving bundle. size (bytes)", {std::to_string(compressed->size())});
  // retry_count is copied from the bundle's own retry field, so a bundle that already carries a
  // count keeps it in the column.
  Record row{{"bundle_end_timestamp", Value(endTime)},
             {"data", Value(std::move(*compressed))},
             {"is_realtime", Value(isRealtime)},
             {"retry_count", Value(NANOMessageGetInt32(bundle, bundle_fields::kRetryCounter))}};
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->upsertRecord(row, "queue");
}

// This reverses insertBundle. It inflates the data column under a size cap, parses the bundle,
// moves the column's retry count back into the bundle, and pairs the bundle with its rowid.
Result<MSRDatabase::QueuedBundle> MSRDatabase::bundleAndRowIDFromRecord(const Row& row) {
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Cannot process empty rowData");
  auto data = row.find("data");
  if (data == row.end() || !data->second.data() || data->second.data()->empty()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed, "Cannot decompress an empty bundle data");
  }
  auto inflated = DUUGzip::duu_dataByInflatingGzippedData(*data->second.data(), kMaxInflatedBundleSize);
  if (!inflated || inflated->empty()) {
    // A failed inflate reports the inflater's own description. A successful but empty inflate gets
    // a fixed message.
    return msr_errorWithCode(MSRErrorCodeWrongState, inflated ? "Failed to decompress bundle" : inflated.error().localizedDescription());
  }
  auto bundle = MSRPBMeasurementBundle::initWithBuffer(inflated->data(), inflated->size());
  if (!bundle) return msr_errorWithCode(MSRErrorCodeWrongState, "Unable to parse bundle from decompressed data");
  auto retry = row.find("retry_count");
  // Only a positive column value overwrites the field, clipped to int32. A column of 3 sets the
  // field to 3; a column of 0 leaves whatever the stored bytes held.
  if (retry != row.end() && retry->second.isInteger()) {
    const std::int64_t count = retry->second.integerValue();
    if (count > 0) {
      NANOMessageSetInt32(*bundle, bundle_fields::kRetryCounter, static_cast<std::int32_t>(std::min(count, kMaxRetryCount)));
    }
  }
  auto rowID = row.find("rowid");
  // Without a rowid the caller could neither delete nor retry the bundle, so such a row is
  // rejected.
  if (rowID == row.end() || !rowID->second.isInteger()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed, "Cannot process rowData without row ID");
  }
  return QueuedBundle{std::move(bundle), rowID->second.integerValue()};
}

// This reads up to countLimit of the oldest rows in rowid order, then keeps bundles until the size
// budget is spent. Size is measured on each bundle re-serialized, not on the compressed column.
Result<std::vector<MSRDatabase::QueuedBundle>> MSRDatabase::queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                                       std::int64_t sizeLimit) {
  auto rows = recordsForQuery("SELECT rowid, data, retry_count FROM queue ORDER BY rowid ASC LIMIT ?",
                              {Value(countLimit)});
  if (!rows) return rows.error();
  std::vector<QueuedBundle> taken;
  std::int64_t total = 0;
  for (const Row& row : *rows) {
    auto queued = bundleAndRowIDFromRecord(row);
    if (!queued) continue;  // an unreadable row stays until stale-data deletion removes it
    auto bytes = queued->bundle->protoBuffer();
    const auto size = static_cast<std::int64_t>(bytes ? bytes->size() : 0);
    // The first bundle is always taken, even when it is larger than the budget, so an oversized
    // bundle can still be sent alone. With a limit of 100 and sizes 60 then 50, only the 60 is
    // taken.
    if (!taken.empty() && total + size > sizeLimit) break;
    taken.push_back(std::move(*queued));
    total += size;
    // Only the first bundle can push the total past the limit. In that case nothing else is read.
    if (total > sizeLimit) break;
  }
  return taken;
}

// Rows that fail to decode are dropped silently. The result can be shorter than rowIDs, and no
// order is requested.
Result<std::vector<MSRDatabase::QueuedBundle>> MSRDatabase::queryBundlesWithRowIDs(const RowIDs& rowIDs) {
  auto condition = rowIDCondition(rowIDs);
  if (!condition) return condition.error();
  auto rows = recordsForQuery("SELECT rowid, data, retry_count FROM queue WHERE " + *condition, rowIDs);
  if (!rows) return rows.error();
  std::vector<QueuedBundle> bundles;
  for (const Row& row : *rows) {
    if (auto queued = bundleAndRowIDFromRecord(row)) bundles.push_back(std::move(*queued));
  }
  return bundles;
}

Status MSRDatabase::deleteBundlesWithRowIDs(const RowIDs& rowIDs) {
  auto condition = rowIDCondition(rowIDs);
  if (!condition) return condition.error();
  // deleteRecords yields a count, which is discarded here.
  auto deleted = deleteRecords("queue", *condition, rowIDs);
  if (!deleted) return deleted.error();
  return {};
}

Status MSRDatabase::incrementRetryCounterForBundlesWithIDs(const RowIDs& rowIDs) {
  if (rowIDs.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Failed to increment retry counter");
  // This check looks at the whole queue, not just the given rows, and only triggers the monitor
  // message. A failed check does not stop the increment.
  auto capped = booleanForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                                {Value(kMaxRetryCount)});
  if (capped && *capped) {
    monitor(1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  auto condition = rowIDCondition(rowIDs);
  if (!condition) return condition.error();
  // Parameters follow marker order: every row ID, then the cap for the trailing "retry_count < ?".
  // Rows already at the cap stay unchanged.
  MSRSqliteStore::ParameterValues parameters = rowIDs;
  parameters.emplace_back(kMaxRetryCount);
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->increaseColumn("retry_count", 1, "queue", *condition + " AND retry_count < ?", parameters);
}

// This returns false while no more than the configured interval separates now from the last run,
// measured in either direction. For example, an interval of 86400 with the last run at 1000 and
// now at 50000 gives false.
Result<bool> MSRDatabase::maybeDeleteStaleData() {
  const double now = platform::clock::wallTime();
  if (std::fabs(now - persistedConfig_->lastDeleteStaleBundlesTimestamp()) <=
      remoteConfig_->databaseDeleteStaleBundlesInterval()) {
    return false;
  }
  const double maxAge = remoteConfig_->maxQueueTime();
  // Raw events are deleted before bundles. The timestamp is saved only after both succeed, so a
  // failure lets the next call try again.
  if (Status events = deleteStaleRawEventsDataOlderThanMaxAge(maxAge); !events) return events.error();
  if (Status bundles = deleteStaleBundlesOlderThanMaxAge(maxAge); !bundles) return bundles.error();
  persistedConfig_->setLastDeleteStaleBundlesTimestamp(now);
  return true;
}

Status MSRDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge) {
  if (maxAge < 0) return msr_errorWithCode(MSRErrorCodeBadArgument, "Cannot delete stale bundles after negative time period");
  // A row is deleted when its end time lies more than maxAge from now, whether before or after.
  // The casts keep the comparison numeric.
  auto deleted = deleteRecords("queue", "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                               {Value(platform::clock::wallTime()), Value(maxAge)});
  if (!deleted) return deleted.error();
  return {};
}

Result<std::optional<double>> MSRDatabase::queryLatestBundleTime() {
  // MAX over an empty queue gives NULL, which surfaces as an empty optional rather than an error.
  auto number = numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {});
  if (!number) return number.error();
  if (!number->has_value()) return std::optional<double>();
  return std::optional<double>((*number)->doubleValue());
}

Result<bool> MSRDatabase::containsRealtimeBundles() {
  // EXISTS with LIMIT 1 stops at the first matching row instead of counting them.
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {});
}

Result<bool> MSRDatabase::isQueuedBundleTableEmpty() {
  return booleanForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {});
}

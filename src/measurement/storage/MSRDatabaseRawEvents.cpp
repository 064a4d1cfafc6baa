// Raw events and the bundle-level metadata they share, stored once per fingerprint.
#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"
#include "measurement/storage/MSRDigest.h"
#include "platform/clock/Clock.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

// The fingerprint is msr_64LSBMD5 of the serialized metadata, so identical metadata maps to one
// row that many raw events share. The existence lookup runs before the empty-bytes check.
Status MSRDatabase::insertIfNotExistsRawEventMetadata(const MSRPBMeasurementBundle& metadata) {
  auto bytes = metadata.protoBuffer();
  const std::int64_t fingerprint =
      msr_64LSBMD5(bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                         : std::string_view());
  auto existing = queryRawEventsMetadataWithFingerprint(fingerprint);
  if (!existing) return existing.error();
  if (*existing) return {};
  if (!bytes || bytes->empty()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed,
                   "Received empty measurement bundle metadata for getting dictionary representation");
  }
  Record row{{"metadata_fingerprint", Value(fingerprint)}, {"metadata", Value(std::move(*bytes))}};
  // The row is keyed by fingerprint, with kMaxRawEventsMetadataRows passed as that table's row
  // limit.
  return upsertDataType(row, "raw_events_metadata", "metadata_fingerprint", Value(fingerprint),
                        kMaxRawEventsMetadataRows);
}

Result<std::shared_ptr<MSRPBMeasurementBundle>> MSRDatabase::queryRawEventsMetadataWithFingerprint(
    std::int64_t fingerprint) {
  using Bundle = std::shared_ptr<MSRPBMeasurementBundle>;
  // A row without metadata bytes, or with bytes that do not parse, becomes an error instead of a
  // null bundle.
  RowConverter<Bundle> convert = [](const Row& row) -> Result<Bundle> {
    if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting measurement bundle");
    const Value* metadata = MSRDatabasePresentColumn(row, "metadata");
    if (!metadata || !metadata->data() || metadata->data()->empty()) {
      return msr_errorWithCode(MSRErrorCodeOperationFailed, "Event metadata should not be empty for getting measurement bundle");
    }
    auto bundle = MSRPBMeasurementBundle::initWithBuffer(metadata->data()->data(), metadata->data()->size());
    if (!bundle) return msr_errorWithCode(MSRErrorCodeWrongState, "Unable to parse bundle from metadata");
    return bundle;
  };
  auto found = dataTypesFromTableWithName<Bundle>("raw_events_metadata", "metadata_fingerprint", Value(fingerprint),
                                                  convert);
  if (!found) return found.error();
  // A null pointer means no row has this fingerprint, which is distinct from a read error. If
  // several rows match, the first is returned.
  return found->empty() ? Bundle() : found->front();
}

Status MSRDatabase::deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint) {
  auto deleted = deleteRecords("raw_events_metadata", "metadata_fingerprint == ?", {Value(fingerprint)});
  if (!deleted) return deleted.error();
  return {};
}

Status MSRDatabase::deleteUnusedRawEventsMetadata() {
  // This removes metadata rows that no raw event references any longer. It is run after stale raw
  // events are deleted.
  auto deleted = deleteRecords("raw_events_metadata",
                               "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {});
  if (!deleted) return deleted.error();
  return {};
}

Result<bool> MSRDatabase::isRawEventsTableEmpty() {
  return booleanForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {});
}

// The event is stored as its event message plus separate name, timestamp, fingerprint and realtime
// columns. rawEventDataFromDictionary rebuilds it by taking the name and timestamp from the
// columns and the previous timestamp from the message.
Status MSRDatabase::insertRawEvent(const MSRDatabaseEvent& event, std::int64_t metadataFingerprint, bool isRealtime) {
  if (event.name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty event for inserting in the database");
  auto message = MSRProtoEventFromEvent(event);
  if (!message) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty raw event data for getting dictionary representation");
  }
  // The name lives only in its own column.
  NANOMessageClearField(*message, msr_event_fields::kName);
  auto data = message->protoBuffer();
  Record row{{"name", Value(event.name)},
             {"timestamp", Value(event.timestamp)},
             {"metadata_fingerprint", Value(metadataFingerprint)},
             {"data", Value(data.value_or(Value::Data{}))},
             {"is_realtime", Value(isRealtime)}};
  return insertDataType(row, "raw_events");
}

Result<std::optional<double>> MSRDatabase::queryLatestRawEventTime() {
  auto number = numberForQuery("SELECT MAX(timestamp) FROM raw_events", {});
  if (!number) return number.error();
  if (!number->has_value()) return std::optional<double>();
  return std::optional<double>((*number)->doubleValue());
}

// This returns up to kMaxRawEventsPerRead events of one fingerprint in rowid order, with
// eventFilter handed to recordsForQuery. Rows that cannot be converted are skipped.
Result<std::vector<MSRRawEventData>> MSRDatabase::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint, const MSRSqliteStore::RowFilter& eventFilter) {
  auto rows = recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(fingerprint), Value(kMaxRawEventsPerRead)}, eventFilter);
  if (!rows) return rows.error();
  std::vector<MSRRawEventData> events;
  std::optional<Error> lastError;
  for (const Row& row : *rows) {
    auto converted = rawEventDataFromDictionary(row);
    if (converted) {
      events.push_back(std::move(*converted));
    } else {
      lastError = converted.error();
    }
  }
  // An error is returned only when every row read failed. With 3 rows and 1 failure, the 2 good
  // events come back without an error.
  if (!rows->empty() && events.empty() && lastError) return *lastError;
  return events;
}

Result<bool> MSRDatabase::containsRawEventWithMetadataFingerprint(std::int64_t fingerprint) {
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                         {Value(fingerprint)});
}

Result<bool> MSRDatabase::containsRealtimeRawEvents() {
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {});
}

Status MSRDatabase::deleteRawEventsWithMaxRowID(std::int64_t maxRowID) {
  // Deletion goes by rowid alone, across all fingerprints, and includes maxRowID itself.
  auto deleted = deleteRecords("raw_events", "rowid <= ?", {Value(maxRowID)});
  if (!deleted) return deleted.error();
  return {};
}

Result<std::int64_t> MSRDatabase::deleteRawEventsOverAbsoluteLimit() {
  // Room for the insert that follows; a limit of 0 keeps nothing rather than asking for a negative offset.
  const std::int64_t keep = std::max<std::int64_t>(remoteConfig_->maxEventsStored() - 1, 0);
  // The delete walks every row it skips, once per stored event. Rowids are unique, so a table whose
  // rowids span no more than `keep` values holds at most `keep` rows: two index lookups show that
  // nothing is over the limit.
  auto span =
      numberForQuery("SELECT (SELECT max(rowid) FROM raw_events) - (SELECT min(rowid) FROM raw_events)", {});
  if (!span) return span.error();
  // An empty table gives NULL, so nothing is deleted. With maxEventsStored 1000, keep is 999;
  // rowids 5 to 900 span 895, at most 896 rows, so nothing is deleted.
  if (!*span || (*span)->integerValue() < keep) return std::int64_t{0};
  // The OFFSET skips the newest keep rows and LIMIT -1 takes all the rest. For example, 1200 rows
  // with keep 999 lose their 201 oldest. The number deleted is returned.
  return deleteRecords("raw_events",
                       "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                       {Value(keep)});
}

Status MSRDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge) {
  if (maxAge < 0) return msr_errorWithCode(MSRErrorCodeBadArgument, "Cannot delete stale raw events given negative time period");
  auto deleted = deleteRecords("raw_events", "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
                               {Value(platform::clock::wallTime()), Value(maxAge)});
  if (!deleted) return deleted.error();
  // Metadata cleanup runs only when some raw event was actually removed.
  if (*deleted == 0) return {};
  return deleteUnusedRawEventsMetadata();
}

Result<std::optional<std::int64_t>> MSRDatabase::nextMetadataFingerprintToProcess() {
  // In SQLite, a bare column next to MIN takes its value from the row holding the minimum, so this
  // is the oldest event's fingerprint. An aggregate without GROUP BY yields a single row even on
  // an empty table.
  auto rows = recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {});
  if (!rows) return rows.error();
  if (rows->size() != 1) return msr_errorWithCode(MSRErrorCodeWrongState, "Only one event metadata should be processed");
  const Value* fingerprint = MSRDatabasePresentColumn(rows->front(), "metadata_fingerprint");
  if (!fingerprint) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(fingerprint->integerValue());
}

// The rowid, data and fingerprint columns are required; name and timestamp are filled only when
// present. The previous timestamp comes from the message in milliseconds, so 1500 becomes 1.5 s.
Result<MSRRawEventData> MSRDatabase::rawEventDataFromDictionary(const Row& row) {
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty dictionary for getting raw event data");
  const Value* rowID = MSRDatabasePresentColumn(row, "rowid");
  if (!rowID) return msr_errorWithCode(MSRErrorCodeBadArgument, "Unable to find row ID in the database dictionary");
  const Value* data = MSRDatabasePresentColumn(row, "data");
  if (!data) return msr_errorWithCode(MSRErrorCodeBadArgument, "Unable to find event data in the database dictionary");
  const Value* fingerprint = MSRDatabasePresentColumn(row, "metadata_fingerprint");
  if (!fingerprint) return msr_errorWithCode(MSRErrorCodeBadArgument, "Unable to find event metadata in the database dictionary");

  auto message = data->data() ? MSRPBEvent::initWithBuffer(data->data()->data(), data->data()->size()) : nullptr;
  if (!message) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Failed to parse event from data");

  MSRDatabaseEvent event;
  if (const Value* name = MSRDatabasePresentColumn(row, "name")) event.name = name->stringValue();
  if (const Value* timestamp = MSRDatabasePresentColumn(row, "timestamp")) event.timestamp = timestamp->doubleValue();
  event.previousTimestamp =
      static_cast<double>(NANOMessageGetInt64(*message, msr_event_fields::kPreviousTimestampMillis)) / 1000.0;
  if (Status read = MSRReadEventOriginAndParameters(*message, event); !read) return read.error();
  // Wrapping the event rejects a negative row ID, which this method turns into a wrong-state
  // error.
  auto wrapped = MSRRawEventData::initWithRawEvent(std::move(event), rowID->integerValue(),
                                                   fingerprint->integerValue(), log_);
  if (!wrapped) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to initialize raw event data from dictionary");
  return std::move(*wrapped);
}

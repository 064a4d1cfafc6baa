#pragma once
// The measurement engine's database: one SQLite file, "duzeva-app-measurement.sql", in
// <Application Support>/Duzeva/Measurement. It owns the schema of thirteen tables, opens and validates the
// file, seeds the single app-metadata row, wraps transactions, and offers typed operations per table group
// (raw events, the bundle queue, counters and app metadata, user properties, audience filters,
// conditional user properties, remote configuration and purchases), all resting on a few generic row
// operations.
//
// Failures answer an error of kMSRErrorDomain: 1 bad argument, 2 a step that failed (a full table, a missing
// row, a failed conversion or compression), 3 an empty input to a row conversion; store failures come back
// with the store's own errors. Conditions that are not failures of a call go to the monitor log.
//
// Not thread-safe: the engine's serial worker queue is the only caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "measurement/storage/MSRDatabaseSeams.h"
#include "measurement/storage/MSRError.h"
#include "measurement/storage/MSRMonitorLog.h"
#include "measurement/storage/MSRSqliteStore.h"
#include "platform/foundation/Result.h"

class MSRDatabase {
 public:
  using Record = MSRSqliteStore::Record;
  using Row = MSRSqliteStore::Row;
  using Rows = MSRSqliteStore::Rows;
  using RowIDs = platform::Value::Array;
  template <class T>
  using RowConverter = std::function<platform::Result<T>(const Row&)>;
  // A queued bundle with the row it lives in.
  struct QueuedBundle {
    std::shared_ptr<MSRPBMeasurementBundle> bundle;
    std::int64_t rowID = 0;
  };

  static constexpr const char* kDatabaseName = "duzeva-app-measurement.sql";
  static constexpr std::int64_t kAppMetadataRowID = 1;
  static constexpr std::int64_t kMaxRawEventsMetadataRows = 100000;
  static constexpr std::int64_t kMaxRawEventsPerRead = 1000;
  static constexpr std::int64_t kMaxEventAggregatesRows = 1000;

  // <Application Support>/Duzeva/Measurement/<name>.
  static std::filesystem::path databasePathForName(const std::string& name);

  // Opens (creating when missing) and validates the file, and seeds the app-metadata row. A remote
  // configuration that is not given answers the defaults.
  static platform::Result<std::unique_ptr<MSRDatabase>> initWithDatabaseName(
      const std::string& name, std::shared_ptr<MSRDatabasePersistedConfig> persistedConfig,
      std::shared_ptr<const MSRDatabaseRemoteConfig> remoteConfig = nullptr, MSRMonitorLog log = {});

  // Deletes the file and sets everything up again in place. When that fails the database is left without
  // a usable store and every later operation fails until a reset succeeds.
  platform::Status reset();
  // Runs the block in one transaction (exclusive unless asked otherwise), rolled back when it answers
  // false.
  platform::Status performTransaction(const std::function<bool()>& block,
                                      MSRSqliteStore::TransactionLock lock = MSRSqliteStore::TransactionLock::Exclusive);
  std::string databasePath() const;
  // The store, for callers that need a query of their own (and tests); null after a failed reset.
  MSRSqliteStore* sqliteStore() const { return store_.get(); }

  // ---- generic row operations --------------------------------------------------------------------------

  // "SELECT rowid, * FROM <table> ORDER BY rowid LIMIT <limit>" (-1: no limit); rows that do not convert
  // are left out.
  template <class T>
  platform::Result<std::vector<T>> allDataTypesFromTableWithName(const std::string& table, std::int64_t tableLimit,
                                                                const RowConverter<T>& convert);
  // Rows whose column equals the value. Rows that came back but of which none converted fail with code 2.
  template <class T>
  platform::Result<std::vector<T>> dataTypesFromTableWithName(const std::string& table, const std::string& column,
                                                             const platform::Value& value,
                                                             const RowConverter<T>& convert);
  platform::Status insertDataType(const Record& row, const std::string& table);
  // Writes (INSERT OR REPLACE) when a row with the key exists or the table holds fewer than tableLimit rows;
  // otherwise code 2 "Failed to insert data type. Table is full".
  platform::Status upsertDataType(const Record& row, const std::string& table, const std::string& column,
                                  const platform::Value& value, std::int64_t tableLimit);
  // Writes the row's columns into the existing row with the key; code 2 when there is none.
  platform::Status updateDataType(const Record& row, const std::string& table, const std::string& column,
                                  const platform::Value& value);

  // ---- raw events and their metadata ---------------------------------------------------------------------

  platform::Status insertIfNotExistsRawEventMetadata(const MSRPBMeasurementBundle& metadata);
  // None when no row has the fingerprint.
  platform::Result<std::shared_ptr<MSRPBMeasurementBundle>> queryRawEventsMetadataWithFingerprint(
      std::int64_t fingerprint);
  platform::Status deleteRawEventMetadataWithMetadataFingerprint(std::int64_t fingerprint);
  platform::Status deleteUnusedRawEventsMetadata();
  platform::Result<bool> isRawEventsTableEmpty();
  platform::Status insertRawEvent(const MSRDatabaseEvent& event, std::int64_t metadataFingerprint,
                                  bool isRealtime);
  // None for an empty table.
  platform::Result<std::optional<double>> queryLatestRawEventTime();
  // At most 1000 events of the fingerprint, oldest first; the filter decides per row whether it is kept.
  platform::Result<std::vector<MSRRawEventData>> rawEventsWithMetadataFingerprint(
      std::int64_t fingerprint, const MSRSqliteStore::RowFilter& eventFilter = {});
  platform::Result<bool> containsRawEventWithMetadataFingerprint(std::int64_t fingerprint);
  platform::Result<bool> containsRealtimeRawEvents();
  platform::Status deleteRawEventsWithMaxRowID(std::int64_t maxRowID);
  // Keeps the newest maxEventsStored - 1 rows; answers the number deleted.
  platform::Result<std::int64_t> deleteRawEventsOverAbsoluteLimit();
  platform::Status deleteStaleRawEventsDataOlderThanMaxAge(double maxAge);
  // The fingerprint of the oldest raw event; none for an empty table.
  platform::Result<std::optional<std::int64_t>> nextMetadataFingerprintToProcess();
  platform::Result<MSRRawEventData> rawEventDataFromDictionary(const Row& row);

  // ---- bundle queue ----------------------------------------------------------------------------------------

  platform::Status insertBundle(const MSRPBMeasurementBundle& bundle, bool isRealtime);
  platform::Status incrementRetryCounterForBundlesWithIDs(const RowIDs& rowIDs);
  // Oldest first, at most countLimit, within sizeLimit bytes of uncompressed bundles (the first always).
  platform::Result<std::vector<QueuedBundle>> queryBundlesWithCountLimit(std::int64_t countLimit,
                                                                         std::int64_t sizeLimit);
  platform::Result<std::vector<QueuedBundle>> queryBundlesWithRowIDs(const RowIDs& rowIDs);
  platform::Status deleteBundlesWithRowIDs(const RowIDs& rowIDs);
  // True when the deletion was due and ran, false when it was not due.
  platform::Result<bool> maybeDeleteStaleData();
  platform::Status deleteStaleBundlesOlderThanMaxAge(double maxAge);
  platform::Result<std::optional<double>> queryLatestBundleTime();
  platform::Result<bool> containsRealtimeBundles();
  platform::Result<bool> isQueuedBundleTableEmpty();

  // ---- app metadata, daily counts and event aggregates ------------------------------------------------------

  // None when the row is missing.
  platform::Result<std::optional<MSRAppMetadata>> queryAppMetadata();
  platform::Status updateAppMetadata(const MSRAppMetadata& metadata);
  // Today's local day number: floor((now - midnightOffset) / 86400).
  std::int32_t currentDay() const;
  platform::Result<MSRDailyCounts> dailyCounts();
  platform::Status updateDailyCounts(const MSRDailyCounts& counts);
  platform::Result<std::vector<MSREventAggregates>> allEventAggregates();
  platform::Result<std::optional<MSREventAggregates>> eventAggregatesWithName(const std::string& name);
  platform::Status updateEventAggregates(const MSREventAggregates& aggregates);
  platform::Status clearCurrentSessionCounts();
  platform::Result<std::int64_t> publicEventCount();

  // ---- user properties -------------------------------------------------------------------------------------

  static constexpr std::int64_t kMaxUserAttributeRows = 1000;
  platform::Result<std::int64_t> publicUserAttributeCount();
  platform::Result<std::int64_t> userAttributeCountForOrigin(const std::string& origin);
  platform::Result<bool> containsUserAttributeWithName(const std::string& name);
  // None when absent.
  platform::Result<std::optional<MSRDatabaseUserAttribute>> userAttributeWithName(const std::string& name);
  // Properties whose name begins with "_ltv_", newest first.
  platform::Result<std::vector<MSRDatabaseUserAttribute>> allLifetimeValueUserAttributes();
  // Without internal ones, only what the app itself may see.
  platform::Result<std::vector<MSRDatabaseUserAttribute>> userAttributesIncludingInternal(bool includeInternal);
  platform::Status updateUserAttribute(const MSRDatabaseUserAttribute& attribute);
  platform::Status deleteUserAttributeWithName(const std::string& name);

  // ---- audience filters, results and complex events ---------------------------------------------------------

  platform::Result<std::vector<MSRDatabaseEventFilter>> eventFiltersForEventName(const std::string& name);
  platform::Result<std::vector<MSRDatabasePropertyFilter>> propertyFiltersForPropertyName(const std::string& name);
  // Written in order; the first that cannot be written stops the rest (those before it stay).
  platform::Status updateEventFilters(const std::vector<MSRDatabaseEventFilter>& filters);
  platform::Status updatePropertyFilters(const std::vector<MSRDatabasePropertyFilter>& filters);
  platform::Status deleteEventFilters(const std::vector<MSRDatabaseEventFilter>& filters);
  platform::Status deletePropertyFilters(const std::vector<MSRDatabasePropertyFilter>& filters);
  platform::Status deleteAllEventFilters();
  platform::Status deleteAllPropertyFilters();
  platform::Result<std::vector<std::int32_t>> allAudienceIDs();
  platform::Result<std::map<std::int32_t, std::vector<std::int32_t>>> allSessionScopedFilters();
  platform::Result<std::optional<MSRDatabaseFilterResult>> filterResultForAudienceID(std::int32_t audienceID);
  platform::Result<std::map<std::int32_t, MSRDatabaseFilterResult>> allFilterResults();
  platform::Status updateFilterResults(const std::vector<MSRDatabaseFilterResult>& results);
  platform::Status deleteFilterResults(const std::vector<MSRDatabaseFilterResult>& results);
  platform::Status updateComplexEventForAudienceEvaluation(std::int64_t eventID, std::int64_t childEventCount,
                                                          const MSRDatabaseEvent& mainEvent);
  // None when no row has the ID.
  platform::Result<std::optional<std::pair<MSRDatabaseEvent, std::int64_t>>> mainEventAndChildCountPairWithEventID(
      std::int64_t eventID);
  platform::Status deleteComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID);

  // ---- conditional user properties --------------------------------------------------------------------------

  static constexpr std::int64_t kMaxConditionalUserPropertyRows = 1000;
  platform::Result<std::optional<MSRDatabaseConditionalUserProperty>> conditionalUserPropertyWithName(
      const std::string& name);
  platform::Status updateConditionalUserProperty(const MSRDatabaseConditionalUserProperty& property);
  platform::Status deleteConditionalUserPropertyWithName(const std::string& name);
  platform::Result<std::vector<MSRDatabaseConditionalUserProperty>> timedOutConditionalUserProperties();
  platform::Result<std::vector<MSRDatabaseConditionalUserProperty>> expiredConditionalUserProperties();
  platform::Result<std::vector<MSRDatabaseConditionalUserProperty>> triggeredConditionalUserPropertiesWithEventName(
      const std::string& eventName);
  // Empty arguments match everything; the prefix and the origin are matched literally.
  platform::Result<std::vector<MSRDatabaseConditionalUserProperty>> conditionalUserPropertiesWithPrefix(
      const std::string& namePrefix, const std::string& origin);
  // Any row that cannot be read fails the whole answer.
  platform::Result<std::vector<MSRDatabaseConditionalUserProperty>> conditionalUserPropertiesWithCondition(
      const std::string& condition, const MSRSqliteStore::ParameterValues& parameterValues);

  // ---- remote configuration, purchases and subscriptions -----------------------------------------------------

  static constexpr std::int64_t kMaxPurchaseAndSubscriptionRows = 1000;
  platform::Status updateRemoteConfig(const MSRPBMeasurementConfig& config);
  platform::Status updateRemoteConfigSuccessfulTimestamp(double timestamp);
  // None while no configuration was stored.
  platform::Result<std::shared_ptr<MSRPBMeasurementConfig>> queryMeasurementConfig();
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp();
  // True when the fingerprint is new (and now stored); false for a duplicate or an empty fingerprint.
  platform::Result<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint);
  platform::Result<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID);
  platform::Result<std::int64_t> deleteSubscriptionsOverLimit();

 private:
  MSRDatabase(std::shared_ptr<MSRDatabasePersistedConfig> persistedConfig,
              std::shared_ptr<const MSRDatabaseRemoteConfig> remoteConfig, MSRMonitorLog log);

  platform::Status initializeDatabaseResources(const std::string& context, const std::string& path);
  platform::Status ensureTablesAndAppMetadata(const std::string& context, const std::string& path);
  platform::Status ensureAllTables();
  platform::Status initializeAppMetadata();
  // The open store, or code 2 when a failed reset left none.
  platform::Result<MSRSqliteStore*> openStore() const;
  platform::Result<Rows> recordsForQuery(const std::string& query, const MSRSqliteStore::ParameterValues& values,
                                         const MSRSqliteStore::RowFilter& filter = {});
  platform::Result<bool> booleanForQuery(const std::string& query, const MSRSqliteStore::ParameterValues& values);
  platform::Result<std::optional<platform::Value>> numberForQuery(const std::string& query,
                                                                  const MSRSqliteStore::ParameterValues& values);
  platform::Result<std::int64_t> deleteRecords(const std::string& table, const std::string& condition,
                                               const MSRSqliteStore::ParameterValues& values);
  platform::Result<QueuedBundle> bundleAndRowIDFromRecord(const Row& row);
  platform::Result<std::optional<Row>> appMetadataRow();
  platform::Result<bool> insertIfNotDuplicate(const std::string& table, const std::string& column,
                                              const std::string& value);
  void monitor(int level, std::int64_t code, std::string text, std::vector<std::string> contexts = {}) const;

  std::string databasePath_;
  std::shared_ptr<MSRSqliteStore> store_;
  std::shared_ptr<MSRDatabasePersistedConfig> persistedConfig_;
  std::shared_ptr<const MSRDatabaseRemoteConfig> remoteConfig_;
  MSRMonitorLog log_;
};

// The value of a column that holds one, or nullptr for a missing column or SQL NULL.
const platform::Value* MSRDatabasePresentColumn(const MSRSqliteRow& row, const char* column);

// ---- template definitions ------------------------------------------------------------------------------

template <class T>
platform::Result<std::vector<T>> MSRDatabase::allDataTypesFromTableWithName(const std::string& table,
                                                                           std::int64_t tableLimit,
                                                                           const RowConverter<T>& convert) {
  if (!convert) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil block to get all data types");
  auto rows = recordsForQuery("SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " +
                                  std::to_string(tableLimit),
                              {});
  if (!rows) return rows.error();
  std::vector<T> result;
  for (const Row& row : *rows) {
    if (auto converted = convert(row)) result.push_back(std::move(*converted));
  }
  return result;
}

template <class T>
platform::Result<std::vector<T>> MSRDatabase::dataTypesFromTableWithName(const std::string& table,
                                                                        const std::string& column,
                                                                        const platform::Value& value,
                                                                        const RowConverter<T>& convert) {
  if (table.empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty table name to create data type from table");
  }
  if (column.empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty column name to create data type from table");
  }
  if (value.isNull()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil column value to create data type from table");
  }
  if (!convert) return msr_errorWithCode(MSRErrorCodeWrongState, "Received nil block to create data type from table");
  auto rows = recordsForQuery("SELECT rowid, * FROM " + table + " WHERE " + column + " = ?", {value});
  if (!rows) return rows.error();
  std::vector<T> result;
  for (const Row& row : *rows) {
    if (auto converted = convert(row)) result.push_back(std::move(*converted));
  }
  if (!rows->empty() && result.empty()) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to initialize data types from dictionaries");
  }
  return result;
}

// The last downloaded measurement configuration (in the app-metadata row), and the de-duplication of
// reported purchases and subscriptions.
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Field number of the app ID inside the measurement config message.
constexpr int32_t kConfigAppIDField = 1;

}  // namespace

// A config is stored only when it serializes to bytes and carries an app ID. Its bytes and the
// current wall time go into the app-metadata row.
Status MSRDatabase::updateRemoteConfig(const MSRPBMeasurementConfig& config) {
  auto bytes = config.protoBuffer();
  if (!bytes || bytes->empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Invalid measurement config data");
  if (NANOMessageGetString(config, kConfigAppIDField).value_or("").empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Missing Duzeva app ID in measurement configuration");
  }
  return updateDataType({{"remote_config_data", Value(std::move(*bytes))},
                         {"remote_config_timestamp", Value(platform::clock::wallTime())}},
                        "app_metadata", "rowid", Value(kAppMetadataRowID));
}

// This moves only the timestamp and leaves the stored config untouched.
Status MSRDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp) {
  return updateDataType({{"remote_config_timestamp", Value(timestamp)}}, "app_metadata", "rowid",
                        Value(kAppMetadataRowID));
}

// A missing row or an empty blob gives a null config, meaning none is stored. Bytes that are
// present but do not parse give an error.
Result<std::shared_ptr<MSRPBMeasurementConfig>> MSRDatabase::queryMeasurementConfig() {
  using Config = std::shared_ptr<MSRPBMeasurementConfig>;
  auto rows = recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {});
  if (!rows) return rows.error();
  if (rows->empty()) return Config();
  auto column = rows->front().find("remote_config_data");
  if (column == rows->front().end() || !column->second.data() || column->second.data()->empty()) return Config();
  const Value::Data& data = *column->second.data();
  auto config = MSRPBMeasurementConfig::initWithBuffer(data.data(), data.size());
  if (!config) return msr_errorWithCode(MSRErrorCodeWrongState, "Remote config data is corrupted");
  return config;
}

Result<std::optional<double>> MSRDatabase::lastRemoteConfigUpdateTimestamp() {
  auto number = numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {});
  if (!number) return number.error();
  if (!number->has_value()) return std::optional<double>();
  return std::optional<double>((*number)->doubleValue());
}

// An empty value returns false without touching the database. The table and column are pasted into
// the SQL and only the value is bound. The result is true only when a row was inserted.
Result<bool> MSRDatabase::insertIfNotDuplicate(const std::string& table, const std::string& column,
                                               const std::string& value) {
  if (value.empty()) return false;
  auto exists = booleanForQuery("SELECT EXISTS (SELECT 1 FROM " + table + " WHERE " + column + " = ? LIMIT 1)",
                                {Value(value)});
  if (!exists) return exists.error();
  if (*exists) return false;
  auto store = openStore();
  if (!store) return store.error();
  if (Status inserted = (*store)->upsertRecord({{column, Value(value)}}, table); !inserted) return inserted.error();
  return true;
}

Result<bool> MSRDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint) {
  auto inserted = insertIfNotDuplicate("purchase_transactions", "fingerprint", fingerprint);
  // Duplicates and errors pass through unchanged. Only a fresh insert trims the table.
  if (!inserted || !*inserted) return inserted;
  // This keeps the newest kMaxPurchaseAndSubscriptionRows rows by rowid and deletes every older
  // one.
  auto trimmed = deleteRecords("purchase_transactions",
                               "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                               {Value(kMaxPurchaseAndSubscriptionRows)});
  if (!trimmed) return trimmed.error();
  return true;
}

Result<bool> MSRDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID) {
  // Unlike purchases, subscriptions are not trimmed here. deleteSubscriptionsOverLimit does that
  // separately.
  return insertIfNotDuplicate("subscriptions", "subscription_id", subscriptionID);
}

Result<std::int64_t> MSRDatabase::deleteSubscriptionsOverLimit() {
  // This returns the number of subscription rows deleted beyond the newest
  // kMaxPurchaseAndSubscriptionRows.
  return deleteRecords("subscriptions",
                       "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                       {Value(kMaxPurchaseAndSubscriptionRows)});
}

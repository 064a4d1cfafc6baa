// Conditional user properties: one row per name, with the time windows that trigger, time out and expire
// them, and the events to log at each.
#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"
#include "platform/clock/Clock.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Reads a numeric column as a double, giving 0.0 when no value is present, so an unset timeout or
// timestamp reads as zero.
double doubleColumn(const MSRDatabase::Row& row, const char* column) {
  const Value* value = MSRDatabasePresentColumn(row, column);
  return value ? value->doubleValue() : 0.0;
}
// Reads a text column; a missing value or one with no string gives an empty string rather than an
// error.
std::string textColumn(const MSRDatabase::Row& row, const char* column) {
  const Value* value = MSRDatabasePresentColumn(row, column);
  return value && value->string() ? *value->string() : std::string();
}

// Builds one property from a result row. Missing scalar columns fall back to empty text, 0.0 or
// inactive, but a stored event that is present and cannot be decoded fails the whole row.
Result<MSRDatabaseConditionalUserProperty> propertyFromRow(const MSRDatabase::Row& row) {
  MSRDatabaseConditionalUserProperty property;
  property.name = textColumn(row, "name");
  property.origin = textColumn(row, "origin");
  // Only string, integer or double values are taken; any other stored value leaves the property's
  // value unset.
  if (const Value* value = MSRDatabasePresentColumn(row, "value");
      value && (value->isString() || value->isInteger() || value->isDouble())) {
    property.value = *value;
  }
  property.triggerTimeout = doubleColumn(row, "trigger_timeout");
  property.timeToLive = doubleColumn(row, "time_to_live");
  property.triggerEventName = textColumn(row, "trigger_event_name");
  // Pairs each event column with the field it fills, so one loop decodes all three stored events.
  const std::pair<const char*, std::optional<MSRDatabaseEvent>*> events[] = {
      {"triggered_event", &property.triggeredEvent},
      {"timed_out_event", &property.timedOutEvent},
      {"expired_event", &property.expiredEvent}};
  for (const auto& [column, slot] : events) {
    // A missing event column leaves that optional empty; only bytes that are present are decoded.
    if (const Value* bytes = MSRDatabasePresentColumn(row, column)) {
      auto event = MSREventFromData(*bytes);
      // Returns the decoding error at once and discards the fields already filled.
      if (!event) return event.error();
      *slot = std::move(*event);
    }
  }
  const Value* active = MSRDatabasePresentColumn(row, "active");
  // Any non-zero integer counts as active, and a missing column means inactive.
  property.isActive = active && active->integerValue() != 0;
  property.creationTimestamp = doubleColumn(row, "creation_timestamp");
  property.triggeredTimestamp = doubleColumn(row, "triggered_timestamp");
  return property;
}

}  // namespace

Result<std::optional<MSRDatabaseConditionalUserProperty>> MSRDatabase::conditionalUserPropertyWithName(
    const std::string& name) {
  RowConverter<MSRDatabaseConditionalUserProperty> convert = propertyFromRow;
  auto found = dataTypesFromTableWithName<MSRDatabaseConditionalUserProperty>("conditional_properties", "name",
                                                                             Value(name), convert);
  if (!found) return found.error();
  // No matching row is a success with an empty optional, which callers can tell apart from a read
  // error.
  if (found->empty()) return std::optional<MSRDatabaseConditionalUserProperty>();
  return std::optional<MSRDatabaseConditionalUserProperty>(std::move(found->front()));
}

// Checks the property and then writes it as the row keyed by its name. Each check returns before
// the upsert, so a rejected property never reaches the table.
Status MSRDatabase::updateConditionalUserProperty(const MSRDatabaseConditionalUserProperty& property) {
  if (property.name.empty()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed,
                   "Received conditional user property with empty name for getting dictionary representation");
  }
  if (property.origin.empty()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed,
                   "Received conditional user property with empty origin for getting dictionary representation");
  }
  // The value must exist and be a string or a number; any other kind is rejected with the same
  // code as the empty-name case.
  if (!property.value || !(property.value->isString() || property.value->isNumber())) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed,
                   "Received conditional user property with nil value for getting dictionary representation");
  }
  const Value& value = *property.value;
  // Strings and doubles are stored as they are, and any other number is stored as its integer
  // value, so the column reads back through the integer or double branch of propertyFromRow.
  Record row{{"name", Value(property.name)},
             {"origin", Value(property.origin)},
             {"value", value.isString() || value.isDouble() ? value : Value(value.integerValue())},
             {"creation_timestamp", Value(property.creationTimestamp)},
             {"active", Value(property.isActive)},
             {"trigger_timeout", Value(property.triggerTimeout)},
             {"triggered_timestamp", Value(property.triggeredTimestamp)},
             {"time_to_live", Value(property.timeToLive)}};
  // The trigger event name and the three events are added only when set, so an unset one is left
  // out of the record instead of being written as empty text or empty bytes.
  if (!property.triggerEventName.empty()) row["trigger_event_name"] = Value(property.triggerEventName);
  if (property.triggeredEvent) row["triggered_event"] = Value(MSRDataFromEvent(*property.triggeredEvent));
  if (property.timedOutEvent) row["timed_out_event"] = Value(MSRDataFromEvent(*property.timedOutEvent));
  if (property.expiredEvent) row["expired_event"] = Value(MSRDataFromEvent(*property.expiredEvent));
  return upsertDataType(row, "conditional_properties", "name", Value(property.name), kMaxConditionalUserPropertyRows);
}

Status MSRDatabase::deleteConditionalUserPropertyWithName(const std::string& name) {
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->deleteRecordFromTableWithName("conditional_properties", "name", Value(name));
}

// Inactive properties whose age exceeds their trigger timeout at the current wall time. For
// example, created at 1000 with trigger_timeout 60 and now 1100: abs(1100 - 1000) = 100 > 60, so
// the property is returned.
Result<std::vector<MSRDatabaseConditionalUserProperty>> MSRDatabase::timedOutConditionalUserProperties() {
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {Value(platform::clock::wallTime())});
}

// Active properties whose time since triggering exceeds their time to live. Because of abs, a
// triggered time 50 seconds after now with time_to_live 30 is also returned.
Result<std::vector<MSRDatabaseConditionalUserProperty>> MSRDatabase::expiredConditionalUserProperties() {
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {Value(platform::clock::wallTime())});
}

// Inactive properties waiting for this event name that are still within their trigger timeout. The
// <= is the complement of the timed-out query's >, so at exactly the timeout a property can still
// be triggered and is not yet timed out.
Result<std::vector<MSRDatabaseConditionalUserProperty>> MSRDatabase::triggeredConditionalUserPropertiesWithEventName(
    const std::string& eventName) {
  if (eventName.empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil/empty event name for querying triggered conditional user properties");
  }
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(eventName), Value(platform::clock::wallTime())});
}

Result<std::vector<MSRDatabaseConditionalUserProperty>> MSRDatabase::conditionalUserPropertiesWithPrefix(
    const std::string& namePrefix, const std::string& origin) {
  // SQL LIKE: letter case is ignored and "_" / "%" in the caller's text match any character(s).
  std::vector<std::string> conditions;
  MSRSqliteStore::ParameterValues parameters;
  if (!origin.empty()) {
    conditions.push_back("origin LIKE ?");
    parameters.emplace_back(origin);
  }
  if (!namePrefix.empty()) {
    // The prefix is joined to '%' inside SQL, so "abc" matches every name that begins with abc.
    conditions.push_back("name LIKE ? || '%'");
    parameters.emplace_back(namePrefix);
  }
  std::string condition;
  // Joins the filters with AND in the same order as their parameters. With both filters this gives
  // "origin LIKE ? AND name LIKE ? || '%'".
  for (const auto& part : conditions) condition += (condition.empty() ? "" : " AND ") + part;
  // With neither filter the always-true "1 == 1" returns every row, because an empty condition is
  // rejected below.
  return conditionalUserPropertiesWithCondition(condition.empty() ? "1 == 1" : condition, parameters);
}

Result<std::vector<MSRDatabaseConditionalUserProperty>> MSRDatabase::conditionalUserPropertiesWithCondition(
    const std::string& condition, const MSRSqliteStore::ParameterValues& parameterValues) {
  if (condition.empty()) {
    return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty condition for querying a conditional user property");
  }
  // The caller's condition is appended to a fixed SELECT, and its '?' placeholders are bound in
  // order from parameterValues.
  auto rows = recordsForQuery("SELECT rowid, * FROM conditional_properties WHERE " + condition, parameterValues);
  if (!rows) return rows.error();
  std::vector<MSRDatabaseConditionalUserProperty> properties;
  // One row that fails to convert fails the whole result, so no partial list is returned.
  for (const Row& row : *rows) {
    auto property = propertyFromRow(row);
    if (!property) return property.error();
    properties.push_back(std::move(*property));
  }
  return properties;
}

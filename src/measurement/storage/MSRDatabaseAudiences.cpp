// Audience filters, the result bits of each audience, and main events of complex events waiting for their
// children.
#include <set>

#include "measurement/storage/MSRDatabase.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Runtime indices of the flags in the two filter messages.
struct FilterFlagFields {
  // Each member is the field index that NANOMessageGetBool reads for that flag from the parsed
  // filter message.
  int32_t sessionScoped, dynamic, sequence;
};
// The event and property filter messages hold the three flags at different indices, so each reader
// must be paired with its own set.
constexpr FilterFlagFields kEventFilterFlags{7, 5, 6};
constexpr FilterFlagFields kPropertyFilterFlags{5, 3, 4};

// The flags come from the stored message, not from the session_scoped column; data that does not parse
// has none set.
template <class Message, class Filter>
void readFlags(const Value::Data& data, const FilterFlagFields& fields, Filter& filter) {
  // An empty blob goes through the same parse. When no message comes back, the flags keep the
  // values the filter was constructed with.
  auto message = Message::initWithBuffer(data.data(), data.size());
  if (!message) return;
  filter.sessionScoped = NANOMessageGetBool(*message, fields.sessionScoped);
  filter.dynamic = NANOMessageGetBool(*message, fields.dynamic);
  filter.sequence = NANOMessageGetBool(*message, fields.sequence);
}

// A missing column reads as 0. The stored integer is cast to 32 bits, so a value outside the int32
// range does not come back unchanged.
std::int32_t int32Column(const MSRDatabase::Row& row, const char* column) {
  auto found = row.find(column);
  return found == row.end() ? 0 : static_cast<std::int32_t>(found->second.integerValue());
}
// A missing column, or one whose value is not text, reads as an empty string.
std::string textColumn(const MSRDatabase::Row& row, const char* column) {
  auto found = row.find(column);
  return found != row.end() && found->second.string() ? *found->second.string() : std::string();
}
// Answers a copy of the blob. It is none when the column is missing or does not hold data, which
// lets callers tell "absent" apart from "empty".
std::optional<Value::Data> dataColumn(const MSRDatabase::Row& row, const char* column) {
  auto found = row.find(column);
  if (found == row.end() || !found->second.data()) return std::nullopt;
  return *found->second.data();
}

// Builds one OR-ed condition from every (audience, filter) key. For example, keys (3,1) and (3,2)
// give "(audience_id=3 AND filter_id=1) OR (audience_id=3 AND filter_id=2)". The IDs are formatted
// as integer text, so no bound parameters are needed. An empty vector gives an empty string, so
// callers reject empty input first.
template <class Filter>
std::string keyConditions(const std::vector<Filter>& filters) {
  std::string condition;
  for (const Filter& filter : filters) {
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(filter.audienceID) + " AND filter_id=" +
                 std::to_string(filter.filterID) + ")";
  }
  return condition;
}

}  // namespace

// Rows are matched on event_name = ? and converted one by one. A row that does not convert is
// skipped, but if rows came back and none converted, the whole call fails with code 2.
Result<std::vector<MSRDatabaseEventFilter>> MSRDatabase::eventFiltersForEventName(const std::string& name) {
  if (name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty event name for getting event filters");
  RowConverter<MSRDatabaseEventFilter> convert = [](const Row& row) -> Result<MSRDatabaseEventFilter> {
    // Reports this row as not convertible, which only drops it unless every row fails.
    if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting event filter");
    MSRDatabaseEventFilter filter{int32Column(row, "audience_id"), int32Column(row, "filter_id"),
                                  textColumn(row, "event_name"), dataColumn(row, "data").value_or(Value::Data{})};
    // The flags are taken from the blob just read, so they can disagree with the session_scoped
    // column that allSessionScopedFilters queries.
    readFlags<MSRPBEventFilter>(filter.data, kEventFilterFlags, filter);
    return filter;
  };
  return dataTypesFromTableWithName<MSRDatabaseEventFilter>("event_filters", "event_name", Value(name), convert);
}

// Works the same way as eventFiltersForEventName, over property_filters keyed by property_name.
Result<std::vector<MSRDatabasePropertyFilter>> MSRDatabase::propertyFiltersForPropertyName(const std::string& name) {
  if (name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty property name for getting property filters");
  RowConverter<MSRDatabasePropertyFilter> convert = [](const Row& row) -> Result<MSRDatabasePropertyFilter> {
    if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting property filter");
    MSRDatabasePropertyFilter filter{int32Column(row, "audience_id"), int32Column(row, "filter_id"),
                                     textColumn(row, "property_name"), dataColumn(row, "data").value_or(Value::Data{})};
    readFlags<MSRPBPropertyFilter>(filter.data, kPropertyFilterFlags, filter);
    return filter;
  };
  return dataTypesFromTableWithName<MSRDatabasePropertyFilter>("property_filters", "property_name", Value(name),
                                                               convert);
}

// Each filter is checked inside the loop, just before it is written. An invalid filter that
// follows valid ones therefore returns code 2 after the earlier rows are already stored. Callers
// that need all-or-nothing run this inside performTransaction.
Status MSRDatabase::updateEventFilters(const std::vector<MSRDatabaseEventFilter>& filters) {
  if (filters.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty event filters to update");
  auto store = openStore();
  if (!store) return store.error();
  for (const auto& filter : filters) {
    if (filter.eventName.empty()) {
      return msr_errorWithCode(MSRErrorCodeOperationFailed,
                     "Received event filter with empty event name for getting dictionary representation");
    }
    if (filter.data.empty()) {
      return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received event filter with empty data for getting dictionary representation");
    }
    // session_scoped is written from the struct field, while readers derive the flag from the data
    // blob. The caller must keep the two in agreement for the session-scoped query to match.
    Record row{{"audience_id", Value(filter.audienceID)}, {"filter_id", Value(filter.filterID)},
               {"event_name", Value(filter.eventName)},   {"data", Value(filter.data)},
               {"session_scoped", Value(filter.sessionScoped)}};
    if (Status written = (*store)->upsertRecord(row, "event_filters"); !written) return written;
  }
  return {};
}

// Works the same way as updateEventFilters, for property_filters and propertyName.
Status MSRDatabase::updatePropertyFilters(const std::vector<MSRDatabasePropertyFilter>& filters) {
  if (filters.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty property filters to update");
  auto store = openStore();
  if (!store) return store.error();
  for (const auto& filter : filters) {
    if (filter.propertyName.empty()) {
      return msr_errorWithCode(MSRErrorCodeOperationFailed,
                     "Received property filter with empty property name for getting dictionary representation");
    }
    if (filter.data.empty()) {
      return msr_errorWithCode(MSRErrorCodeOperationFailed,
                     "Received property filter with empty data for getting dictionary representation");
    }
    Record row{{"audience_id", Value(filter.audienceID)}, {"filter_id", Value(filter.filterID)},
               {"property_name", Value(filter.propertyName)}, {"data", Value(filter.data)},
               {"session_scoped", Value(filter.sessionScoped)}};
    if (Status written = (*store)->upsertRecord(row, "property_filters"); !written) return written;
  }
  return {};
}

// Removes every listed key in a single DELETE through deleteRecords. The count of deleted rows is
// dropped.
Status MSRDatabase::deleteEventFilters(const std::vector<MSRDatabaseEventFilter>& filters) {
  if (filters.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty event filters to delete");
  auto deleted = deleteRecords("event_filters", keyConditions(filters), {});
  if (!deleted) return deleted.error();
  return {};
}

// Works the same way as deleteEventFilters, against property_filters.
Status MSRDatabase::deletePropertyFilters(const std::vector<MSRDatabasePropertyFilter>& filters) {
  if (filters.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty property filters to delete");
  auto deleted = deleteRecords("property_filters", keyConditions(filters), {});
  if (!deleted) return deleted.error();
  return {};
}

// Goes through openStore, so after a failed reset this answers code 2 instead of touching a
// missing store.
Status MSRDatabase::deleteAllEventFilters() {
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->deleteAllRecordsFromTableWithName("event_filters");
}

Status MSRDatabase::deleteAllPropertyFilters() {
  auto store = openStore();
  if (!store) return store.error();
  return (*store)->deleteAllRecordsFromTableWithName("property_filters");
}

// UNION drops duplicates, so an audience that has several filters, or filters in both tables, is
// listed once. A single row with a NULL audience_id fails the whole call with code 1 rather than
// being skipped.
Result<std::vector<std::int32_t>> MSRDatabase::allAudienceIDs() {
  auto rows = recordsForQuery("SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {});
  if (!rows) return rows.error();
  std::vector<std::int32_t> ids;
  for (const Row& row : *rows) {
    auto id = row.find("audience_id");
    if (id == row.end() || id->second.isNull()) {
      return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil audience ID for querying all audience IDs");
    }
    ids.push_back(static_cast<std::int32_t>(id->second.integerValue()));
  }
  return ids;
}

// Groups filter IDs by audience. UNION removes a pair that appears in both tables. For example,
// event pairs (4,1), (4,2) and property pair (4,1) give {4: [1, 2]}.
Result<std::map<std::int32_t, std::vector<std::int32_t>>> MSRDatabase::allSessionScopedFilters() {
  auto rows = recordsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION "
      "SELECT audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {});
  if (!rows) return rows.error();
  std::map<std::int32_t, std::vector<std::int32_t>> filters;
  for (const Row& row : *rows) {
    filters[int32Column(row, "audience_id")].push_back(int32Column(row, "filter_id"));
  }
  return filters;
}

namespace {

// A missing current_results column becomes empty data, while previous_results stays optional, so
// its absence survives conversion.
Result<MSRDatabaseFilterResult> filterResultFromRow(const MSRDatabase::Row& row) {
  if (row.empty()) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received empty dictionary for getting filter result");
  return MSRDatabaseFilterResult{int32Column(row, "audience_id"), dataColumn(row, "current_results").value_or(Value::Data{}),
                                 dataColumn(row, "previous_results")};
}

}  // namespace

// Only the first matching row is used. The answer is none when no row has the ID, and code 2 when
// rows exist but none converts.
Result<std::optional<MSRDatabaseFilterResult>> MSRDatabase::filterResultForAudienceID(std::int32_t audienceID) {
  RowConverter<MSRDatabaseFilterResult> convert = filterResultFromRow;
  auto found = dataTypesFromTableWithName<MSRDatabaseFilterResult>("audience_filter_values", "audience_id",
                                                                   Value(audienceID), convert);
  if (!found) return found.error();
  if (found->empty()) return std::optional<MSRDatabaseFilterResult>();
  return std::optional<MSRDatabaseFilterResult>(std::move(found->front()));
}

// A limit of -1 reads every row, in rowid order. Rows that do not convert are skipped without an
// error.
Result<std::map<std::int32_t, MSRDatabaseFilterResult>> MSRDatabase::allFilterResults() {
  RowConverter<MSRDatabaseFilterResult> convert = filterResultFromRow;
  auto all = allDataTypesFromTableWithName<MSRDatabaseFilterResult>("audience_filter_values", -1, convert);
  // A failed read is reported, not passed off as "no results": the evaluation would start from nothing.
  if (!all) return all.error();
  std::map<std::int32_t, MSRDatabaseFilterResult> results;
  // Keyed by audience ID, so if two rows share an ID, the one with the higher rowid replaces the
  // earlier one.
  for (auto& result : *all) results[result.audienceID] = std::move(result);
  return results;
}

Status MSRDatabase::updateFilterResults(const std::vector<MSRDatabaseFilterResult>& results) {
  if (results.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty filter results to update");
  auto store = openStore();
  if (!store) return store.error();
  for (const auto& result : results) {
    if (result.currentResults.empty()) {
      return msr_errorWithCode(MSRErrorCodeOperationFailed, "Received filter result with empty data for getting dictionary representation");
    }
    // previous_results is always set on the row, so a replace never carries over an old value.
    Record row{{"audience_id", Value(result.audienceID)}, {"current_results", Value(result.currentResults)}};
    // Absent and empty previous results are both written as SQL NULL, so the store does not keep
    // the difference between them.
    row["previous_results"] = result.previousResults && !result.previousResults->empty()
                                  ? Value(*result.previousResults)
                                  : Value();
    if (Status written = (*store)->upsertRecord(row, "audience_filter_values"); !written) return written;
  }
  return {};
}

Status MSRDatabase::deleteFilterResults(const std::vector<MSRDatabaseFilterResult>& results) {
  if (results.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received empty filter results to delete");
  // The set removes duplicates and sorts the IDs. For example, audience IDs 7, 3, 7 produce
  // "audience_id IN (3,7)". A result's data is ignored; its audience ID alone selects the row.
  std::set<std::int32_t> ids;
  for (const auto& result : results) ids.insert(result.audienceID);
  std::string list;
  for (std::int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  auto deleted = deleteRecords("audience_filter_values", "audience_id IN (" + list + ")", {});
  if (!deleted) return deleted.error();
  return {};
}

Status MSRDatabase::updateComplexEventForAudienceEvaluation(std::int64_t eventID, std::int64_t childEventCount,
                                                            const MSRDatabaseEvent& mainEvent) {
  // An event without a name is rejected before encoding. An encoding that yields no bytes is
  // treated as a failure and returns code 1.
  if (mainEvent.name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Received nil main event");
  Value::Data bytes = MSRDataFromEvent(mainEvent);
  if (bytes.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Cannot create the main event blob");
  auto store = openStore();
  if (!store) return store.error();
  // Stores the encoded main event together with the number of child events still to be processed
  // for this event ID.
  return (*store)->upsertRecord({{"main_event", Value(std::move(bytes))},
                                 {"event_id", Value(eventID)},
                                 {"children_to_process", Value(childEventCount)}},
                                "main_event_params");
}

Result<std::optional<std::pair<MSRDatabaseEvent, std::int64_t>>> MSRDatabase::mainEventAndChildCountPairWithEventID(
    std::int64_t eventID) {
  using Pair = std::pair<MSRDatabaseEvent, std::int64_t>;
  // LIMIT 1 means only one row is read even if several share the event ID. No row is answered as
  // none rather than as an error.
  auto rows = recordsForQuery("SELECT * FROM main_event_params WHERE event_id=? LIMIT 1", {Value(eventID)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Pair>();
  const Row& row = rows->front();
  auto blob = row.find("main_event");
  // This placeholder error only routes a missing column into the failure branch below, where it
  // gets its message.
  auto event = blob == row.end() ? Result<MSRDatabaseEvent>(msr_errorWithCode(MSRErrorCodeOperationFailed, ""))
                                 : MSREventFromData(blob->second);
  // A missing blob and one that does not decode both end here with code 2.
  if (!event) return msr_errorWithCode(MSRErrorCodeOperationFailed, "Main event blob is nil in database");
  auto count = row.find("children_to_process");
  // The count must be stored as an integer. A NULL or any other type fails the call instead of
  // reading as zero.
  if (count == row.end() || !count->second.isInteger()) {
    return msr_errorWithCode(MSRErrorCodeOperationFailed, "Complex event does not have children count in database");
  }
  return std::optional<Pair>(Pair(std::move(*event), count->second.integerValue()));
}

Status MSRDatabase::deleteComplexEventForAudienceEvaluationWithEventID(std::int64_t eventID) {
  // The event ID is bound as a parameter. Deleting an ID that has no row is not treated as a
  // failure here.
  auto deleted = deleteRecords("main_event_params", "event_id=?", {Value(eventID)});
  if (!deleted) return deleted.error();
  return {};
}

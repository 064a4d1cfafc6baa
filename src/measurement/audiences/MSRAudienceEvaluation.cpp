// Evaluating events and user properties of a bundle against the stored audience filters, handing the results
// to the bundle, and clearing session-scoped results at a session start.
#include <algorithm>
#include <map>

#include "measurement/audiences/MSRAudience.h"
#include "measurement/audiences/MSRAudienceLog.h"
#include "measurement/messages/NANOMessageAccessors.h"

namespace {

// Field indexes inside decoded result data: the status words, the result words, the dynamic-filter
// timestamp entries and the sequence-filter timestamp entries.
constexpr std::int32_t kStatusIndex = 0;
constexpr std::int32_t kResultsIndex = 1;
constexpr std::int32_t kDynamicIndex = 2;
constexpr std::int32_t kSequenceIndex = 3;

// Dynamic, sequence and session-scoped filters are evaluated again even after they have become
// true; any other filter is evaluated only until it first holds.
template <class Filter>
bool alwaysReevaluated(const Filter& filter) {
  return filter.dynamic || filter.sequence || filter.sessionScoped;
}

std::string flagText(bool flag) { return flag ? "YES" : "NO"; }

// Bit filterID % 64 of word filterID / 64 is cleared, so filter ID 70 clears bit 6 of word 1.
// Negative IDs are skipped because they have no bit.
void clearBits(std::vector<std::uint64_t>& words, const std::vector<std::int32_t>& filterIDs) {
  for (std::int32_t filterID : filterIDs) {
    if (filterID < 0) continue;
    const std::size_t word = static_cast<std::size_t>(filterID) / 64;
    // Words beyond the stored ones hold nothing to clear.
    if (word < words.size()) words[word] &= ~(std::uint64_t{1} << (filterID % 64));
  }
}

// Drops every entry whose field 0 (its filter ID) is among filterIDs. A missing array is read as
// empty, and the array is written back even when nothing was removed.
template <class Entry>
void removeEntriesOf(const MSRPBResultData& data, std::int32_t index, const std::vector<std::int32_t>& filterIDs) {
  auto entries = NANOMessageGetArray<Entry>(data, index).value_or(std::vector<std::shared_ptr<Entry>>{});
  std::erase_if(entries, [&](const std::shared_ptr<Entry>& entry) {
    return std::find(filterIDs.begin(), filterIDs.end(), NANOMessageGetInt32(*entry, 0)) != filterIDs.end();
  });
  NANOMessageSetArray(data, index, entries);
}

}  // namespace

// Supplies a default remote config when the environment has none, so the member is set from
// construction on.
MSRAudience::MSRAudience(MSRDatabase& database, MSRAudienceEnvironment environment)
    : database_(database), environment_(std::move(environment)) {
  if (!environment_.remoteConfig) environment_.remoteConfig = std::make_shared<MSRAudienceRemoteConfig>();
}

void MSRAudience::log(int level, std::int64_t code, const std::string& text, std::vector<std::string> contexts) const {
  MSRAudienceLog(environment_.log, level, code, text, std::move(contexts));
}

// A filter is evaluated when it is not yet true or is one of the always re-evaluated kinds. For
// example, a true static event filter is skipped, but a true dynamic one is evaluated again.
bool MSRShouldEvaluateFilter(bool currentTruth, MSRAnyFilter filter) {
  const bool reevaluated = std::visit([](auto* f) { return alwaysReevaluated(*f); }, filter);
  return !currentTruth || reevaluated;
}

// A true result is always kept. A false result replaces the stored truth only for dynamic filters
// that are not session-scoped; in every other case the caller keeps the current truth.
bool MSRShouldKeepUserPropertyEvaluation(bool evaluation, const MSRPropertyFilter& filter) {
  return evaluation || (filter.dynamic && !filter.sessionScoped);
}

// An empty buffer is not parsed; it takes the same logged path as undecodable data. A nullopt
// return means the filter was not evaluated, and the caller then leaves its result untouched.
MSRAudienceEvaluation MSREvaluateStoredEventFilter(const MSREventFilter& filter, const platform::Value::Dict& parameters,
                                                   const MSREventAggregates* aggregates, const MSRMonitorLog& log) {
  auto message = filter.data.empty() ? nullptr : MSRPBEventFilter::initWithBuffer(filter.data.data(), filter.data.size());
  if (!message) {
    MSRAudienceLog(log, 1, 6035,
                   "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, filter ID, "
                   "audience ID, dynamic",
                   {filter.eventName, std::to_string(filter.filterID), std::to_string(filter.audienceID),
                    flagText(filter.dynamic)});
    return std::nullopt;
  }
  return MSREvaluateEventFilter(message.get(), filter.eventName, parameters, aggregates, log);
}

MSRAudienceEvaluation MSREvaluateStoredPropertyFilter(bool currentTruth, const MSRPropertyFilter& filter,
                                                      const MSRDatabaseUserAttribute& property,
                                                      const MSRMonitorLog& log) {
  auto message =
      filter.data.empty() ? nullptr : MSRPBPropertyFilter::initWithBuffer(filter.data.data(), filter.data.size());
  if (!message) {
    MSRAudienceLog(log, 1, 6036,
                   "User property filter contains no data or corrupt data. User property will not be evaluated. User "
                   "property name, filter ID, audience ID, dynamic",
                   {filter.propertyName, std::to_string(filter.filterID), std::to_string(filter.audienceID),
                    flagText(filter.dynamic)});
    return std::nullopt;
  }
  MSRAudienceEvaluation evaluation = MSREvaluatePropertyFilter(message.get(), &property, log);
  // A false result for a filter that is already true and not re-evaluated is turned into nullopt,
  // so that it cannot record anything.
  if (evaluation == false && currentTruth && !alwaysReevaluated(filter)) return std::nullopt;
  return evaluation;
}

// The value comes from the first field present, checked in the order string (2), double (5),
// integer (3). Field 0 holds milliseconds, so 1500 becomes a last-set timestamp of 1.5 seconds. A
// missing or empty name, or no value field, yields nullopt.
std::optional<MSRDatabaseUserAttribute> MSRUserAttributeFromNanoUserAttribute(const MSRPBUserAttribute& property) {
  MSRDatabaseUserAttribute attribute;
  if (NANOMessageHasField(property, 2)) {
    attribute.value = platform::Value(NANOMessageGetString(property, 2).value_or(""));
  } else if (NANOMessageHasField(property, 5)) {
    attribute.value = platform::Value(NANOMessageGetDouble(property, 5));
  } else if (NANOMessageHasField(property, 3)) {
    attribute.value = platform::Value(NANOMessageGetInt64(property, 3));
  } else {
    return std::nullopt;
  }
  auto name = NANOMessageGetString(property, 1);
  if (!name || name->empty()) return std::nullopt;
  attribute.name = *name;
  attribute.lastSetTimestamp = static_cast<double>(NANOMessageGetInt64(property, 0)) / 1000.0;
  return attribute;
}

// Every filter result read or changed is kept per audience for the whole call. Several filters of
// one audience therefore build on the same result, and all changes are saved together in one write
// at the end. If any read fails, the call stops before anything is saved. When the caller gives no
// timestamps cache, a private one lives for this call only.
template <class Filter, class Evaluate>
bool MSRAudience::evaluateFilters(const std::vector<Filter>& filters, const std::string& name, double timestamp,
                                  MSRAudienceTimestampsCache* cache, bool propertyFilters, Evaluate evaluate) {
  std::map<std::int32_t, MSRFilterResult> updated;
  std::map<std::int32_t, std::optional<MSRFilterResult>> read;
  MSRAudienceTimestampsCache privateCache(environment_.log);
  MSRAudienceTimestampsCache& timestamps = cache != nullptr ? *cache : privateCache;
  for (const Filter& filter : filters) {
    std::optional<MSRFilterResult> current;
    if (auto found = updated.find(filter.audienceID); found != updated.end()) {
      current = found->second;
    } else if (auto earlier = read.find(filter.audienceID); earlier != read.end()) {
      current = earlier->second;
    } else {
      auto stored = database_.filterResultForAudienceID(filter.audienceID);
      if (!stored) {
        log(1, propertyFilters ? 6005 : 6001,
            propertyFilters
                ? "Unable to query filter result for audience. Property will not be evaluated. Property name, error"
                : "Unable to query filter result for audience. Event will not be evaluated. Event name, error",
            {name, stored.error().description()});
        return false;
      }
      current = *stored;
      read[filter.audienceID] = current;  // none included: each result is read once per call
    }
    // The truth is taken from the latest known result, so a filter updated earlier in this loop
    // already counts as true here.
    const bool currentTruth = MSRIsFilterResultTrueForFilterID(current, filter.filterID, environment_.log);
    if (!MSRShouldEvaluateFilter(currentTruth, &filter)) continue;
    auto [evaluation, recorded] = evaluate(currentTruth, filter);
    // Nullopt means the filter was not evaluated: it produces no timestamp and no result change.
    if (!evaluation) continue;
    // The cache is loaded from the current result before it is changed, so the updated result
    // carries both the existing timestamps and the new ones.
    timestamps.populateCachedTimestamps(current, filter.audienceID);
    // An evaluation timestamp is recorded only for a true evaluation; a false one updates the
    // recorded truth alone.
    if (*evaluation) timestamps.addEvaluationTimestamp(timestamp, &filter);
    updated[filter.audienceID] =
        MSRUpdatedFilterResult(filter.filterID, filter.audienceID, current, recorded, timestamps);
  }
  // No database write happens when no filter produced an evaluation.
  if (updated.empty()) return true;
  std::vector<MSRFilterResult> results;
  // The std::map yields the results in ascending audience ID order.
  for (auto& [audienceID, result] : updated) results.push_back(std::move(result));
  if (auto saved = database_.updateFilterResults(results); !saved) {
    log(1, propertyFilters ? 6007 : 6003,
        propertyFilters
            ? "Unable to save updated Audience filter results. User property will not be evaluated. User property "
              "name, error"
            : "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error",
        {name, saved.error().description()});
    return false;
  }
  return true;
}

bool MSRAudience::evaluateFiltersForEvent(const MSRDatabaseEvent& event, const MSREventAggregates* aggregates,
                                          MSRAudienceTimestampsCache* cache) {
  return evaluateFiltersForEventName(event.name, event.parameters, aggregates, event.timestamp, cache);
}

bool MSRAudience::evaluateFiltersForEventName(const std::string& name, const platform::Value::Dict& parameters,
                                              const MSREventAggregates* aggregates, double eventTimestamp,
                                              MSRAudienceTimestampsCache* cache) {
  auto filters = database_.eventFiltersForEventName(name);
  if (!filters) {
    log(1, 6000, "Unable to query event filters for event. Event will not be evaluated. Event name, error",
        {name, filters.error().description()});
    return false;
  }
  return evaluateFilters(*filters, name, eventTimestamp, cache, false,
                         [&](bool currentTruth, const MSREventFilter& filter) {
                           // The pair holds the raw evaluation and the truth to record.
                           MSRAudienceEvaluation e =
                               MSREvaluateStoredEventFilter(filter, parameters, aggregates, environment_.log);
                           // An event filter, once true, stays true; only its timestamps move on.
                           return std::pair{e, e.value_or(false) || currentTruth};
                         });
}

bool MSRAudience::evaluateFiltersForUserProperty(const MSRDatabaseUserAttribute& property,
                                                 MSRAudienceTimestampsCache* cache, double evaluationTimestamp) {
  auto filters = database_.propertyFiltersForPropertyName(property.name);
  if (!filters) {
    log(1, 6004, "Unable to query property filters for property. Property will not be evaluated. Property name, error",
        {property.name, filters.error().description()});
    return false;
  }
  return evaluateFilters(*filters, property.name, evaluationTimestamp, cache, true,
                         [&](bool currentTruth, const MSRPropertyFilter& filter) {
                           MSRAudienceEvaluation e =
                               MSREvaluateStoredPropertyFilter(currentTruth, filter, property, environment_.log);
                           const bool evaluation = e.value_or(false);
                           // For example, a dynamic, non-session-scoped filter that now evaluates
                           // false records false, while a static filter that evaluates false keeps
                           // its current truth.
                           return std::pair{e, MSRShouldKeepUserPropertyEvaluation(evaluation, filter) ? evaluation
                                                                                                       : currentTruth};
                         });
}

bool MSRAudience::evaluateFiltersForNanoUserProperty(const MSRPBUserAttribute& property,
                                                     MSRAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
  auto attribute = MSRUserAttributeFromNanoUserAttribute(property);
  if (!attribute) {
    log(2, 6039, "Could not convert user property from nano format.");
    return false;
  }
  // When no evaluation time is given, the property's last-set timestamp is used.
  return evaluateFiltersForUserProperty(*attribute, cache, evaluationTime.value_or(attribute->lastSetTimestamp));
}

// Each audience whose current data decodes and has a non-zero status becomes one leaf. Field 3
// tells whether the audience had no previous data. Field 2 carries the previous data only when it
// differs from the current data. Afterwards each handed-over result is written back from its
// audience ID, the re-encoded current data and the stored current bytes.
std::optional<std::vector<std::shared_ptr<MSRPBAudienceLeafFilterResult>>> MSRAudience::resultsForBundling() {
  auto stored = database_.allFilterResults();
  if (!stored) {
    log(1, 6019, "Unable to query Audience filter results. Audience results will not be bundled. Error",
        {stored.error().description()});
    return std::nullopt;
  }
  std::vector<std::shared_ptr<MSRPBAudienceLeafFilterResult>> leaves;
  std::vector<MSRFilterResult> handedOver;
  for (const auto& [audienceID, result] : *stored) {
    auto current = MSRDecodeResultData(result.currentResults);
    if (!current) {
      log(2, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
          {std::to_string(audienceID)});
      continue;
    }
    if (!MSRAnyNonZeroWord(MSRResultWords(*current, kStatusIndex))) {
      log(2, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
          {std::to_string(audienceID)});
      continue;
    }
    auto leaf = MSRPBAudienceLeafFilterResult::initWithMessageInfo();
    NANOMessageSetInt32(*leaf, 0, audienceID);
    // When previous data exists and matches the current encoding byte for byte, the sequence
    // timestamps are trimmed. When it exists and differs, it is attached to the leaf. An
    // undecodable previous buffer is not attached at all.
    if (result.previousResults && !result.previousResults->empty()) {
      NANOMessageSetBool(*leaf, 3, false);
      auto previous = MSRDecodeResultData(*result.previousResults);
      if (previous && previous->protoBuffer() == current->protoBuffer()) {
        // Unchanged since the last hand-over: the first sequence filter keeps only its latest timestamp.
        auto sequence = NANOMessageGetArray<MSRPBSequenceFilterResultTimestamp>(*current, kSequenceIndex)
                            .value_or(std::vector<std::shared_ptr<MSRPBSequenceFilterResultTimestamp>>{});
        if (!sequence.empty()) {
          auto timestamps = NANOMessageGetArray(*sequence.front(), 1).value_or(platform::Value::Array{});
          // For example, timestamps [10, 20, 30] are cut down to [30]. A single timestamp is left
          // as it is.
          if (timestamps.size() >= 2) {
            NANOMessageSetArray(*sequence.front(), 1, platform::Value::Array{timestamps.back()});
            NANOMessageSetArray(*current, kSequenceIndex, sequence);
          }
        }
      } else if (previous) {
        NANOMessageSetMessage(*leaf, 2, *previous);
      }
    } else {
      NANOMessageSetBool(*leaf, 3, true);
    }
    NANOMessageSetMessage(*leaf, 1, *current);
    leaves.push_back(std::move(leaf));
    handedOver.push_back(
        MSRFilterResult{audienceID, current->protoBuffer().value_or(std::vector<std::uint8_t>{}), result.currentResults});
  }
  // Nothing to hand over is not a failure (the database refuses an empty list).
  if (!handedOver.empty()) {
    if (auto saved = database_.updateFilterResults(handedOver); !saved) {
      log(1, 6022, "Unable to save updated Audience filter results. Audience results will not be bundled. Error",
          {saved.error().description()});
      return std::nullopt;
    }
  }
  return leaves;
}

// For each audience that has session-scoped filters and a stored result, the bits of those filters
// are cleared from the status and result words, and their timestamp entries are removed. A result
// that does not decode, or whose status words are all zero after clearing, is deleted instead. The
// first failure stops the loop; audiences handled before it stay changed.
bool MSRAudience::clearEvaluationResultsForSessionScopedFilters() {
  auto sessionScoped = database_.allSessionScopedFilters();
  if (!sessionScoped) {
    log(1, 6040, "Unable to query all session scoped filters. Session scoped results will not be cleared. Error",
        {sessionScoped.error().description()});
    return false;
  }
  auto stored = database_.allFilterResults();
  if (!stored) {
    log(1, 6041, "Unable to query all filter results. Session scoped results will not be cleared. Error",
        {stored.error().description()});
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    auto found = stored->find(audienceID);
    if (found == stored->end()) continue;
    const MSRFilterResult& result = found->second;
    auto current = MSRDecodeResultData(result.currentResults);
    // When decoding fails, these vectors stay empty and the result is deleted below.
    std::vector<std::uint64_t> status, results;
    if (current) {
      status = MSRResultWords(*current, kStatusIndex);
      results = MSRResultWords(*current, kResultsIndex);
    }
    clearBits(status, filterIDs);
    clearBits(results, filterIDs);
    if (!current || !MSRAnyNonZeroWord(status)) {
      if (auto deleted = database_.deleteFilterResults({result}); !deleted) {
        log(1, 6042, "Unable to delete filter results. Session scoped results will not be cleared. Error",
            {deleted.error().description()});
        return false;
      }
      continue;
    }
    MSRSetResultWords(*current, kStatusIndex, status);
    MSRSetResultWords(*current, kResultsIndex, results);
    removeEntriesOf<MSRPBDynamicFilterResultTimestamp>(*current, kDynamicIndex, filterIDs);
    removeEntriesOf<MSRPBSequenceFilterResultTimestamp>(*current, kSequenceIndex, filterIDs);
    // The rewritten data and the stored current bytes build the replacement record, as in
    // resultsForBundling.
    MSRFilterResult cleared{audienceID, current->protoBuffer().value_or(std::vector<std::uint8_t>{}),
                            result.currentResults};
    if (auto saved = database_.updateFilterResults({cleared}); !saved) {
      log(2, 6043, "Unable to update filter results. Session scoped results will not be cleared. Error",
          {saved.error().description()});
      return false;
    }
  }
  return true;
}

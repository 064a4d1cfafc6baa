// Storing the audience definitions of a new measurement configuration.
#include <algorithm>
#include <optional>

#include "measurement/audiences/MSRAudience.h"
#include "measurement/audiences/MSRAudienceLog.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/storage/MSRError.h"

namespace {

// The error codes put on the returned error: 9 for checks of the audience itself, 10 for event
// filter checks, 11 for property filter checks.
constexpr std::int64_t kAudienceErrorCode = 9;
constexpr std::int64_t kEventFilterErrorCode = 10;
constexpr std::int64_t kPropertyFilterErrorCode = 11;

// The checks of one number-or-string filter; the description of the failed check, or empty.
std::string filterProblem(const MSRPBFilter& filter, const char* exactlyOne, const char* badNumber,
                          const char* badString, const MSRMonitorLog& log) {
  // Field 1 of a filter holds the number filter and field 0 holds the string filter.
  auto number = NANOMessageGetMessage<MSRPBNumberFilter>(filter, 1);
  auto string = NANOMessageGetMessage<MSRPBStringFilter>(filter, 0);
  // Both present or both absent fails with the exactly-one description.
  if ((number != nullptr) == (string != nullptr)) return exactlyOne;
  if (number && !MSRIsValidNumberFilter(*number, log)) return badNumber;
  if (string && !MSRIsValidStringFilter(*string, log)) return badString;
  // An empty description means every check passed; callers test for empty.
  return {};
}

}  // namespace

// The checks run in order, and the first one that fails returns false. The error is set only when
// the caller passes one. Later checks are not run, so the error always names the first problem
// found.
bool MSRValidateAudienceDefinition(const MSRPBAudience& audience, const std::set<std::int32_t>& acceptedAudienceIDs,
                                   const MSRAudienceRemoteConfig& limits, platform::Error* error,
                                   const MSRMonitorLog& log) {
  auto fail = [&](std::int64_t code, const std::string& description) {
    if (error != nullptr) *error = msr_errorWithCode(code, description);
    return false;
  };
  // The audience ID field must be present; an ID of zero is valid when set explicitly.
  if (!NANOMessageHasField(audience, 0)) return fail(kAudienceErrorCode, "Missing audience ID");
  const std::int32_t audienceID = NANOMessageGetInt32(audience, 0);
  if (audienceID < 0) return fail(kAudienceErrorCode, "Audience ID is negative");
  // acceptedAudienceIDs holds the earlier valid audiences of the same list, so the first audience
  // with an ID is kept and later repeats are rejected.
  if (acceptedAudienceIDs.contains(audienceID)) return fail(kAudienceErrorCode, "Duplicate audience ID");
  auto eventFilters = NANOMessageGetArray<MSRPBEventFilter>(audience, 2);
  auto propertyFilters = NANOMessageGetArray<MSRPBPropertyFilter>(audience, 1);
  // At least one of the two arrays must be present; a missing one is then treated as empty.
  if (!eventFilters && !propertyFilters) return fail(kAudienceErrorCode, "Audience missing filters arrays");
  if (!eventFilters) eventFilters.emplace();
  if (!propertyFilters) propertyFilters.emplace();
  const std::int64_t maxFilters = limits.maxFiltersPerAudience();
  const auto filterCount = static_cast<std::int64_t>(eventFilters->size() + propertyFilters->size());
  // Both kinds together must number from 1 to the limit. With a limit of 10, six event and five
  // property filters (11) are rejected, and so are two present but empty arrays (0).
  if (filterCount < 1 || filterCount > maxFilters) {
    return fail(kAudienceErrorCode, "Audience filter count out of range");
  }
  // One ID set covers event and property filters, so no event filter and property filter of an
  // audience may share an ID.
  std::set<std::int32_t> filterIDs;
  for (const auto& filter : *eventFilters) {
    auto name = NANOMessageGetString(*filter, 1);
    if (!name || name->empty()) return fail(kEventFilterErrorCode, "Event filter missing event name");
    if (!NANOMessageHasField(*filter, 0)) return fail(kEventFilterErrorCode, "Missing event filter ID");
    const std::int32_t filterID = NANOMessageGetInt32(*filter, 0);
    // IDs must lie in [0, maxFilters): with a limit of 10, ID 9 passes and ID 10 fails.
    if (filterID < 0 || filterID >= maxFilters) return fail(kEventFilterErrorCode, "Event filter ID is out of range");
    if (!filterIDs.insert(filterID).second) return fail(kEventFilterErrorCode, "Duplicate event filter ID");
    // Field 4 of an event filter is its optional count filter. A count filter with its field 1
    // flag set is rejected.
    if (auto count = NANOMessageGetMessage<MSRPBNumberFilter>(*filter, 4)) {
      if (NANOMessageGetBool(*count, 1)) return fail(kEventFilterErrorCode, "Event filter has float event count filter");
      if (!MSRIsValidNumberFilter(*count, log)) {
        return fail(kEventFilterErrorCode, "Event filter has invalid event count filter");
      }
    }
    // Missing parameter filters count as none; their number is capped by the per-filter parameter
    // limit.
    auto parameterFilters = NANOMessageGetArray<MSRPBFilter>(*filter, 2)
                                .value_or(std::vector<std::shared_ptr<MSRPBFilter>>{});
    if (static_cast<std::int64_t>(parameterFilters.size()) > limits.maxParametersPerFilter()) {
      return fail(kEventFilterErrorCode, "Event filter parameters filters count out of range");
    }
    for (const auto& parameterFilter : parameterFilters) {
      // Every parameter filter needs a non-empty parameter name in field 3 before its
      // number-or-string check runs.
      auto parameterName = NANOMessageGetString(*parameterFilter, 3);
      if (!parameterName || parameterName->empty()) {
        return fail(kEventFilterErrorCode, "Event filter missing parameter name");
      }
      std::string problem = filterProblem(*parameterFilter, "Event filter must have exactly one of number or string filter",
                                          "Event filter has invalid number filter",
                                          "Event filter has invalid string filter", log);
      if (!problem.empty()) return fail(kEventFilterErrorCode, problem);
    }
  }
  // Property filters get the same name, ID-presence and ID-range checks as event filters, and
  // their IDs go into the same set.
  for (const auto& filter : *propertyFilters) {
    auto name = NANOMessageGetString(*filter, 1);
    if (!name || name->empty()) return fail(kPropertyFilterErrorCode, "Property filter missing property name");
    if (!NANOMessageHasField(*filter, 0)) return fail(kPropertyFilterErrorCode, "Missing property filter ID");
    const std::int32_t filterID = NANOMessageGetInt32(*filter, 0);
    if (filterID < 0 || filterID >= maxFilters) {
      return fail(kPropertyFilterErrorCode, "Property filter ID is out of range");
    }
    if (!filterIDs.insert(filterID).second) return fail(kPropertyFilterErrorCode, "Duplicate property filter ID");
    // A property filter wraps exactly one inner filter in field 2, checked by the same
    // number-or-string rule as the parameter filters.
    auto inner = NANOMessageGetMessage<MSRPBFilter>(*filter, 2);
    if (!inner) return fail(kPropertyFilterErrorCode, "Property filter has no filter");
    std::string problem = filterProblem(*inner, "Property filter must have exactly one of number or string filter",
                                        "Property filter has invalid number filter",
                                        "Property filter has invalid string filter", log);
    if (!problem.empty()) return fail(kPropertyFilterErrorCode, problem);
  }
  return true;
}

namespace {
// Answers none when there is no map or the name is not in it; the caller then keeps the delivered
// name.
std::optional<std::string> internalName(const MSRAudienceNameMap* names, const std::string& name) {
  if (!names) return std::nullopt;
  const auto found = names->find(name);
  if (found == names->end()) return std::nullopt;
  return found->second;
}
}  // namespace

// Validates each audience, maps names to internal ones and collects filter records. Nothing is
// written until the whole list is processed; then stale results are pruned and the filter tables
// are cleared and refilled.
bool MSRAudience::updateAudiences(const std::vector<std::shared_ptr<MSRPBAudience>>& audiences) {
  // The environment must carry the remote configuration, which supplies every limit used below.
  const auto& limits = *environment_.remoteConfig;
  // Too many audiences leaves the database untouched: stored definitions and results stay as they
  // were. The call still answers true, because no database step failed.
  if (static_cast<std::int64_t>(audiences.size()) > limits.maxAudienceCount()) {
    log(2, 6008, "Configuration contains too many audiences. Audiences will not be saved. Audience count",
        {std::to_string(audiences.size())});
    return true;
  }
  std::set<std::int32_t> accepted;
  std::vector<MSREventFilter> eventRecords;
  std::vector<MSRPropertyFilter> propertyRecords;
  for (const auto& audience : audiences) {
    // Null entries are skipped silently and do not count as accepted.
    if (!audience) continue;
    platform::Error error;
    // An invalid audience is logged and skipped; the valid ones around it are still saved.
    if (!MSRValidateAudienceDefinition(*audience, accepted, limits, &error, environment_.log)) {
      log(2, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
          {std::to_string(NANOMessageGetInt32(*audience, 0)), error.description()});
      continue;
    }
    const std::int32_t audienceID = NANOMessageGetInt32(*audience, 0);
    // The ID is recorded only after validation, so a later audience with the same ID is rejected
    // as a duplicate.
    accepted.insert(audienceID);
    // The checks saw the names as delivered; the engine stores and matches internal names.
    for (const auto& filter : NANOMessageGetArray<MSRPBEventFilter>(*audience, 2).value_or(
             std::vector<std::shared_ptr<MSRPBEventFilter>>{})) {
      const std::string name = NANOMessageGetString(*filter, 1).value_or("");
      // An event name found in the public-to-internal map is replaced by its internal name;
      // otherwise it is kept as delivered.
      if (auto internal = internalName(environment_.publicToInternalEventNames, name)) {
        NANOMessageSetString(*filter, 1, *internal);
      }
      auto parameterFilters = NANOMessageGetArray<MSRPBFilter>(*filter, 2)
                                  .value_or(std::vector<std::shared_ptr<MSRPBFilter>>{});
      // The parameter filters are written back to the event filter only when at least one
      // parameter was renamed.
      bool renamed = false;
      for (auto& parameterFilter : parameterFilters) {
        const std::string parameter = NANOMessageGetString(*parameterFilter, 3).value_or("");
        if (auto internal = internalName(environment_.publicToInternalParameterNames, parameter)) {
          NANOMessageSetString(*parameterFilter, 3, *internal);
          renamed = true;
        }
      }
      if (renamed) NANOMessageSetArray(*filter, 2, parameterFilters);
      // Records are built from the filters after renaming, so the stored names are the internal
      // ones.
      eventRecords.push_back(MSREventFilterFromMessage(audienceID, *filter));
    }
    for (const auto& filter : NANOMessageGetArray<MSRPBPropertyFilter>(*audience, 1).value_or(
             std::vector<std::shared_ptr<MSRPBPropertyFilter>>{})) {
      const std::string name = NANOMessageGetString(*filter, 1).value_or("");
      if (auto internal = internalName(environment_.publicToInternalUserPropertyNames, name)) {
        NANOMessageSetString(*filter, 1, *internal);
      }
      propertyRecords.push_back(MSRPropertyFilterFromMessage(audienceID, *filter));
    }
  }
  // Pruning uses the newly accepted IDs and runs before the old filters are deleted. If it fails,
  // nothing is deleted or saved.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  // Existing event filters are deleted first and property filters second; each failure stops the
  // update at that point.
  if (auto deleted = database_.deleteAllEventFilters(); !deleted) {
    log(1, 6010, "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
        {deleted.error().description()});
    return false;
  }
  if (auto deleted = database_.deleteAllPropertyFilters(); !deleted) {
    log(1, 6011, "Unable to delete existing Audience user property filters. Audiences will not be saved. Error",
        {deleted.error().description()});
    return false;
  }
  // An empty record list skips the save, so a configuration without valid audiences leaves both
  // filter tables empty.
  if (!eventRecords.empty()) {
    if (auto saved = database_.updateEventFilters(eventRecords); !saved) {
      log(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
          {saved.error().description()});
      return false;
    }
  }
  if (!propertyRecords.empty()) {
    if (auto saved = database_.updatePropertyFilters(propertyRecords); !saved) {
      log(1, 6013, "Unable to save Audience user property filters. Audiences will not be saved. Error",
          {saved.error().description()});
      return false;
    }
  }
  return true;
}

// Acts only when the stored results exceed the limit from the remote configuration; otherwise it
// succeeds without changes.
bool MSRAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& acceptedAudienceIDs) {
  auto results = database_.allFilterResults();
  if (!results) {
    log(1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error",
        {results.error().description()});
    return false;
  }
  const std::int64_t limit = environment_.remoteConfig->maxFilterResultCount();
  // With a limit of 1000, exactly 1000 results prune nothing, while 1001 go on to the stale check.
  if (static_cast<std::int64_t>(results->size()) <= limit) return true;
  log(3, 6016,
      "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter result count, max "
      "filter result count",
      {std::to_string(results->size()), std::to_string(limit)});
  // The stored audience IDs are read before updateAudiences replaces the definitions, so results
  // of audiences still stored are kept.
  auto storedIDs = database_.allAudienceIDs();
  if (!storedIDs) {
    log(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
        {storedIDs.error().description()});
    return false;
  }
  std::vector<MSRFilterResult> stale;
  for (const auto& [audienceID, result] : *results) {
    // Each result's audience is looked up by a linear search of the stored IDs.
    const bool stored = std::find(storedIDs->begin(), storedIDs->end(), audienceID) != storedIDs->end();
    // A result is stale only when its audience is neither stored nor newly accepted. With stored
    // {1,2} and accepted {2,3}, a result for audience 4 is deleted and one for audience 1 is kept.
    if (!stored && !acceptedAudienceIDs.contains(audienceID)) stale.push_back(result);
  }
  // Nothing stale is nothing to do: refusing it would fail every later configuration apply as well.
  if (stale.empty()) return true;
  if (auto deleted = database_.deleteFilterResults(stale); !deleted) {
    log(1, 6018, "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
        {deleted.error().description()});
    return false;
  }
  return true;
}

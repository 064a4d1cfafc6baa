#pragma once
// The audiences of the downloaded measurement configuration: storing their definitions (event and
// user-property filters) and keeping, per audience, which filters have been evaluated and which are true,
// with the timestamps of dynamic and sequence filters, for hand-over in bundles. All state lives in the
// measurement database. Runs on the measurement worker queue only.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/audiences/MSRAudienceFilterPrimitives.h"
#include "measurement/audiences/MSRAudienceRecords.h"
#include "measurement/audiences/MSRAudienceSeams.h"
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/foundation/Error.h"

class MSRAudience {
 public:
  // The database must outlive the audience.
  explicit MSRAudience(MSRDatabase& database, MSRAudienceEnvironment environment = {});

  MSRDatabase& database() const { return database_; }

  // ---- definitions ----
  // Replaces the stored definitions with the valid ones of the list; false when a database step failed.
  bool updateAudiences(const std::vector<std::shared_ptr<MSRPBAudience>>& audiences);
  // Under pressure of the result limit, deletes the results of audiences neither stored nor accepted.
  bool maybeDeleteStaleFilterResults(const std::set<std::int32_t>& acceptedAudienceIDs);

  // ---- evaluation ----
  bool evaluateFiltersForEvent(const MSRDatabaseEvent& event, const MSREventAggregates* aggregates,
                               MSRAudienceTimestampsCache* cache);
  bool evaluateFiltersForEventName(const std::string& name, const platform::Value::Dict& parameters,
                                   const MSREventAggregates* aggregates, double eventTimestamp,
                                   MSRAudienceTimestampsCache* cache);
  bool evaluateFiltersForNanoUserProperty(const MSRPBUserAttribute& property, MSRAudienceTimestampsCache* cache,
                                          std::optional<double> evaluationTime);
  bool evaluateFiltersForUserProperty(const MSRDatabaseUserAttribute& property, MSRAudienceTimestampsCache* cache,
                                      double evaluationTimestamp);
  // One leaf result per audience with anything evaluated; none when a database step failed.
  std::optional<std::vector<std::shared_ptr<MSRPBAudienceLeafFilterResult>>> resultsForBundling();
  bool clearEvaluationResultsForSessionScopedFilters();

 private:
  template <class Filter, class Evaluate>
  bool evaluateFilters(const std::vector<Filter>& filters, const std::string& name, double timestamp,
                       MSRAudienceTimestampsCache* cache, bool propertyFilters, Evaluate evaluate);
  void log(int level, std::int64_t code, const std::string& text, std::vector<std::string> contexts = {}) const;

  MSRDatabase& database_;
  MSRAudienceEnvironment environment_;
};

// Decision rules of the evaluator.
bool MSRShouldEvaluateFilter(bool currentTruth, MSRAnyFilter filter);
bool MSRShouldKeepUserPropertyEvaluation(bool evaluation, const MSRPropertyFilter& filter);
MSRAudienceEvaluation MSREvaluateStoredEventFilter(const MSREventFilter& filter, const platform::Value::Dict& parameters,
                                                   const MSREventAggregates* aggregates, const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluateStoredPropertyFilter(bool currentTruth, const MSRPropertyFilter& filter,
                                                      const MSRDatabaseUserAttribute& property,
                                                      const MSRMonitorLog& log = {});
// The user property of its bundle form: string, else double, else integer value; none without a value.
std::optional<MSRDatabaseUserAttribute> MSRUserAttributeFromNanoUserAttribute(const MSRPBUserAttribute& property);

// Checks one definition against the limits and the IDs accepted so far; the error says why it is invalid.
bool MSRValidateAudienceDefinition(const MSRPBAudience& audience, const std::set<std::int32_t>& acceptedAudienceIDs,
                                   const MSRAudienceRemoteConfig& limits, platform::Error* error,
                                   const MSRMonitorLog& log = {});

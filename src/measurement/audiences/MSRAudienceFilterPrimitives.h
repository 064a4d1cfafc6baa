#pragma once
// Judging one filter of an audience definition against one event or one user property, and the validity
// checks of number and string filters. An evaluation answers true, false, or none: none means "not
// evaluated", and the caller leaves the stored result of the filter as it was. Every refusal is a monitor
// line; nothing is raised.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/audiences/MSRAudienceDecimal.h"
#include "measurement/audiences/MSRAudienceRegex.h"
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "measurement/storage/MSRMonitorLog.h"

using MSRAudienceEvaluation = std::optional<bool>;

enum MSRNumberFilterComparisonType : std::int32_t {
  MSRNumberFilterComparisonNone = 0,
  MSRNumberFilterComparisonLessThan = 1,
  MSRNumberFilterComparisonGreaterThan = 2,
  MSRNumberFilterComparisonEqual = 3,
  MSRNumberFilterComparisonBetween = 4,
};

enum MSRStringFilterMatchType : std::int32_t {
  MSRStringFilterMatchNone = 0,
  MSRStringFilterMatchRegularExpression = 1,
  MSRStringFilterMatchBeginsWith = 2,
  MSRStringFilterMatchEndsWith = 3,
  MSRStringFilterMatchContains = 4,
  MSRStringFilterMatchExact = 5,
  MSRStringFilterMatchInList = 6,
};

MSRAudienceEvaluation MSREvaluateEventFilter(const MSRPBEventFilter* filter, const std::string& eventName,
                                             const platform::Value::Dict& parameters,
                                             const MSREventAggregates* aggregates, const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluatePropertyFilter(const MSRPBPropertyFilter* filter,
                                                const MSRDatabaseUserAttribute* userProperty,
                                                const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluateFilter(const MSRPBFilter& filter, const MSRDatabaseValue& value,
                                        const MSRMonitorLog& log = {});

bool MSRIsValidNumberFilter(const MSRPBNumberFilter& filter, const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluateNumberFilterWithDouble(const MSRPBNumberFilter& filter, double value,
                                                        const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluateNumberFilterWithInt64(const MSRPBNumberFilter& filter, std::int64_t value,
                                                       const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluateNumberFilterWithDecimal(const MSRPBNumberFilter& filter,
                                                         const MSRAudienceDecimal& value,
                                                         const MSRMonitorLog& log = {});

// Compiles a regular-expression filter afresh; the compiled expression goes to `regex` when one is given.
bool MSRIsValidStringFilterWithRegex(const MSRPBStringFilter& filter, std::shared_ptr<MSRAudienceRegex>* regex,
                                     const MSRMonitorLog& log = {});
bool MSRIsValidStringFilter(const MSRPBStringFilter& filter, const MSRMonitorLog& log = {});
MSRAudienceEvaluation MSREvaluateStringFilter(const MSRPBStringFilter& filter, const std::optional<std::string>& text,
                                              const MSRMonitorLog& log = {});

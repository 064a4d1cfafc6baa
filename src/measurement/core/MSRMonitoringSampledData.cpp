/*
 * Holds the single sampled monitor record and turns it into the text that bundling sends. The
 * monitor feeds each monitorable call through insertOrUpdateSampledDataWithKey. It later asks
 * monitoringDataForDispatchWithSamplePeriod for the dispatch text, which also drops a sample once
 * it has been sent. The record is kept as a four-element array so it can be stored and restored.
 */
#include <algorithm>
#include <climits>
#include <cmath>

#include "measurement/core/MSRMonitor.h"
#include "platform/foundation/Format.h"

using platform::Value;

// A stored value of any other shape (wrong length or wrong element kinds) is ignored, and the
// object starts with no sample.
MSRMonitoringSampledData::MSRMonitoringSampledData(const std::optional<Value>& stored) {
  if (stored && isValidUserDefaultsArrayEntry(*stored)) data_ = *stored->array();
}

bool MSRMonitoringSampledData::isValidUserDefaultsArrayEntry(const Value& value) {
  const auto* array = value.array();
  return array && array->size() == 4 && (*array)[0].isString() && (*array)[1].isInteger() &&
         (*array)[2].isString() && (*array)[3].isDate();
}

// Without a sample the population is 0.
std::int64_t MSRMonitoringSampledData::population() const { return data_ ? (*data_)[1].integerValue() : 0; }

void MSRMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext, double now,
                                                                std::uint32_t randomBelowPopulation) {
  // The first call after a reset starts a new sample with population 1. Its date marks when the
  // sample began and is not changed by later calls.
  if (!data_) {
    data_ = Value::Array{Value(encodedContext), Value(1), Value(key), Value::fromDate(now)};
    return;
  }
  // A 32-bit count that stays at its largest value rather than wrapping to a negative population.
  const auto population = static_cast<std::int32_t>(std::min<std::int64_t>((*data_)[1].integerValue() + 1, INT32_MAX));
  (*data_)[1] = Value(population);
  // Reservoir of size one: the new record replaces the kept one with probability 1/population.
  if (population > 0 && randomBelowPopulation % static_cast<std::uint32_t>(population) == 0) {
    (*data_)[0] = Value(encodedContext);
    (*data_)[2] = Value(key);
  }
}

std::string MSRMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, std::int64_t population,
                                                                 const std::string& context) {
  if (!context.empty()) return platform::format("%d:%@:%@", population, key, context);
  return platform::format("%d:%@", population, key);
}

std::optional<std::string> MSRMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp, double now) {
  if (!data_) {
    // The no-data marker needs a positive last-dispatch timestamp more than one period away from
    // now in either direction; a zero timestamp means nothing was dispatched before.
    if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) return "0:";
    return std::nullopt;
  }
  const double began = (*data_)[3].date()->secondsSince1970;
  // Example: period 86400, sample began at 1000, now 90000. Since 1000 < 3600 the sample is sent;
  // a sample begun at 5000 would be kept and nothing returned.
  if (!(began < now - samplePeriod)) return std::nullopt;
  std::string text = monitoringURLParamWithKey(*(*data_)[2].string(), (*data_)[1].integerValue(),
                                               *(*data_)[0].string());
  // Dropping the sample resets the population, so the next call starts a fresh sample with a new
  // start date.
  data_.reset();
  return text;
}

std::optional<Value> MSRMonitoringSampledData::sampledData() const {
  if (!data_) return std::nullopt;
  return Value(*data_);
}

// Event sampling: of the events of a name with a sampling rate N only about one in N is uploaded, each
// carrying the rate; the first event of a name on each local day is always uploaded and marked exempt.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "measurement/upload/MSRRawEventMetadata.h"

namespace {

namespace e = msr_event_field;

// Whole local days since the epoch: seconds plus the zone offset, divided by 86400 and truncated
// toward zero. For example, 90,000,000 ms with offset 0 is 90,000 s, or 1.04 days, giving day 1. A
// NaN or a value outside int32 gives 0, which sampleEvents also reads as no recorded day.
std::int32_t localDayNumber(std::int64_t timestampMillis, double offsetSeconds) {
  const double days = std::trunc((static_cast<double>(timestampMillis) / 1000.0 + offsetSeconds) / 86400.0);
  if (!(days >= std::numeric_limits<std::int32_t>::min() && days <= std::numeric_limits<std::int32_t>::max())) return 0;
  return static_cast<std::int32_t>(days);
}

// Returns the integer value of the first parameter with the given name. If that parameter has no
// integer field the result is empty, even when a later parameter of the same name has one.
std::optional<std::int64_t> integerParameter(const MSRPBEvent& event, const std::string& name) {
  auto params = NANOMessageGetArray<MSRPBEventParam>(event, e::kParams);
  for (const auto& param : params.value_or(std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    if (NANOMessageGetString(*param, e::kParamName) == name) {
      if (!NANOMessageHasField(*param, e::kParamInt)) return std::nullopt;
      return NANOMessageGetInt64(*param, e::kParamInt);
    }
  }
  return std::nullopt;
}

}  // namespace

// An event is sampled only when sampling is enabled and its name has a rate above 1. A rate of 1
// or less is logged as invalid, and the event is then uploaded unsampled.
bool MSRMeasurementUpload::canEventBeSampled(const MSRPBEvent& event) {
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  const std::string name = NANOMessageGetString(event, e::kName).value_or("");
  if (!remoteConfig.settings().isEventSamplingEnabled() || !remoteConfig.eventHasSamplingRate(name)) return false;
  if (remoteConfig.samplingRateForEvent(name) <= 1) {
    monitor().logWithLevel(5, 23154, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

// Filters a batch of events by sampling, then writes the updated sampling state back to each event
// aggregate row. On a database error it logs, fills error when one is given and returns nullopt.
std::optional<MSRMeasurementUpload::Events> MSRMeasurementUpload::sampleEvents(const Events& events,
                                                                               platform::Error* error) {
  MSRDatabase& database = *parts_.database;
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  auto all = database.allEventAggregates();
  if (!all) {
    monitor().logWithLevel(1, 23157, "Unable to query all event aggregates for cache. error", all.error());
    if (error != nullptr) *error = all.error();
    return std::nullopt;
  }
  // A working copy of the aggregates keyed by name, changed per event and saved once after the
  // loop. Events whose name has no aggregate are still sampled but leave no state behind.
  std::map<std::string, MSREventAggregates> cache;
  for (const MSREventAggregates& aggregates : *all) {
    if (!aggregates.name().empty()) cache.emplace(aggregates.name(), aggregates);
  }
  // The account offset is given in minutes, so -300 becomes -18000 seconds for localDayNumber.
  const double offset = remoteConfig.settings().analyticsAccountTimeZoneOffsetMinutes() * 60.0;

  // Appends an integer parameter unless one of that name already exists, so handling the same
  // event again does not duplicate _sr or _efs.
  auto addParameter = [&](MSRPBEvent& event, const char* name, std::int64_t value, std::int64_t failureCode,
                          const char* failureText) {
    auto params = NANOMessageGetArray<MSRPBEventParam>(event, e::kParams)
                      .value_or(std::vector<std::shared_ptr<MSRPBEventParam>>{});
    for (const auto& param : params) {
      if (NANOMessageGetString(*param, e::kParamName) == std::string(name)) {
        monitor().logWithLevel(4, 23156, "Event parameter already exists. Parameter name", name);
        return;
      }
    }
    auto param = MSRPBEventParam::initWithMessageInfo();
    if (!param) {
      monitor().logWithLevel(2, failureCode, failureText);
      return;
    }
    NANOMessageSetString(*param, e::kParamName, std::string(name));
    NANOMessageSetInt64(*param, e::kParamInt, value);
    params.push_back(std::move(param));
    NANOMessageSetArray(event, e::kParams, params);
  };
  auto markSampled = [&](MSRPBEvent& event, std::int32_t rate) {
    addParameter(event, "_sr", rate, 23153, "Failed to create sampling rate parameter");
  };

  Events output;
  for (const auto& event : events) {
    const std::string name = NANOMessageGetString(*event, e::kName).value_or("");
    if (name.empty()) {
      monitor().logWithLevel(2, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    const std::int64_t millis = NANOMessageGetInt64(*event, e::kTimestamp);
    const double ts = static_cast<double>(millis) / 1000.0;
    const std::int32_t day = localDayNumber(millis, offset);
    auto found = cache.find(name);
    MSREventAggregates* aggregates = found == cache.end() ? nullptr : &found->second;

    if (!canEventBeSampled(*event)) {
      if (aggregates != nullptr) {
        aggregates->lastBundledTimestamp = ts;
        aggregates->lastBundledDay = day;
      }
      output.push_back(event);
      continue;
    }
    const std::int32_t rate = remoteConfig.samplingRateForEvent(name);
    // The event is kept when randomBelow returns 0; with rate 10, that is one of the ten values
    // below 10.
    const bool roll = randomBelow(static_cast<std::uint32_t>(rate)) == 0;
    if (roll) {
      if (aggregates != nullptr) {
        aggregates->lastSamplingRate = rate;
        // A kept event clears the remembered complex event ID, which is set again only when a
        // later event of that name is dropped.
        aggregates->lastSampledComplexEventID.reset();
        aggregates->lastBundledTimestamp = ts;
        aggregates->lastBundledDay = day;
      }
      markSampled(*event, rate);
      output.push_back(event);
      continue;
    }
    // With no recorded day, the event's previous-timestamp field gives the last day. An event on a
    // different local day is kept and marked exempt even though its roll failed.
    std::int32_t lastDay = aggregates != nullptr ? aggregates->lastBundledDay : 0;
    if (lastDay == 0) lastDay = localDayNumber(NANOMessageGetInt64(*event, e::kPreviousTimestamp), offset);
    if (lastDay != day) {
      markSampled(*event, rate);
      addParameter(*event, "_efs", 1, 23158, "Failed to create exempt from sampling parameter");
      if (aggregates != nullptr) {
        aggregates->lastBundledTimestamp = ts;
        aggregates->lastBundledDay = day;
        aggregates->lastExemptFromSampling = true;
      }
      output.push_back(event);
    } else if (aggregates != nullptr) {
      if (auto complexID = integerParameter(*event, "_eid")) aggregates->lastSampledComplexEventID = *complexID;
    }
    if (aggregates != nullptr) aggregates->lastSamplingRate = rate;
  }

  // Each cached aggregate is read again and only its sampling fields are overwritten, so other
  // columns keep their stored values. Names whose row no longer exists are skipped.
  for (const auto& [name, cached] : cache) {
    auto stored = database.eventAggregatesWithName(name);
    if (!stored) {
      monitor().logWithLevel(1, 23151, "Unable to query event aggregates to update database. Name, error", name,
                             stored.error());
      if (error != nullptr) *error = stored.error();
      return std::nullopt;
    }
    if (!*stored) continue;
    MSREventAggregates updated = **stored;
    // A zero bundled timestamp in the cache does not overwrite the stored one.
    if (cached.lastBundledTimestamp != 0) updated.lastBundledTimestamp = cached.lastBundledTimestamp;
    updated.lastSamplingRate = cached.lastSamplingRate;
    updated.lastSampledComplexEventID = cached.lastSampledComplexEventID;
    updated.lastExemptFromSampling = cached.lastExemptFromSampling;
    updated.lastBundledDay = cached.lastBundledDay;
    if (platform::Status saved = database.updateEventAggregates(updated); !saved) {
      monitor().logWithLevel(1, 23152,
                             "Failed to update event aggregates after removing removing events due to sampling. Error",
                             saved.error());
      if (error != nullptr) *error = saved.error();
      return std::nullopt;
    }
  }
  return output;
}

/*
 * Builds and updates the in-memory storage models: app metadata, daily counts, event aggregates
 * and raw event data. Factory functions check their inputs and return an empty optional on bad
 * values. Most of these failures are reported through the caller's monitor log, or through the
 * default log when none is given. Counters kept in 32 bits wrap to 0 with a report instead of
 * overflowing. Daily counts start afresh whenever a call names a day other than the stored one.
 */
#include "measurement/storage/MSRDatabaseModels.h"

#include <limits>

#include "measurement/events/MSRDataTypeValidator.h"

namespace {

constexpr std::int32_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// Sends one monitor message to the given log, or to the default log when the given one is empty.
void report(const MSRMonitorLog& log, int level, std::int64_t code, std::string text,
            std::vector<std::string> contexts = {}) {
  MSRMonitorMessage message{level, code, std::move(text), std::move(contexts)};
  if (log) {
    log(message);
  } else {
    MSRDefaultMonitorLog()(message);
  }
}

// Counts are kept in 32 bits and start again at 0 instead of overflowing.
void incrementWrapping(std::int32_t& count, const MSRMonitorLog& log, std::int64_t code, const char* text) {
  // At the limit the count resets to 0 and a level-5 message is reported. For example, 2147483647
  // becomes 0, never 2147483648.
  if (count >= kMaxCount) {
    count = 0;
    report(log, 5, code, text);
  } else {
    ++count;
  }
}

}  // namespace

std::optional<MSRAppMetadata> MSRAppMetadata::initWithLastBundleIndex(std::int32_t lastBundleIndex,
                                                                      double lastBundleStartTimestamp,
                                                                      double lastBundleEndTimestamp,
                                                                      const MSRMonitorLog& log) {
  // A negative index is refused with a level-2 report using code 4000; zero is accepted.
  if (lastBundleIndex < 0) {
    report(log, 2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return std::nullopt;
  }
  MSRAppMetadata metadata;
  metadata.lastBundleIndex_ = lastBundleIndex;
  metadata.lastBundleStartTimestamp = lastBundleStartTimestamp;
  metadata.lastBundleEndTimestamp = lastBundleEndTimestamp;
  return metadata;
}

void MSRAppMetadata::incrementLastBundleIndex(const MSRMonitorLog& log) {
  incrementWrapping(lastBundleIndex_, log, 4001, "Bundle index overflow. Bundle index reset to 0.");
}

void MSRDailyCounts::incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion,
                                                  std::int32_t effectiveEventCount) {
  // Any other day, earlier or later, replaces every count with this event's share, and the error
  // and realtime counts restart at 0.
  if (day != day_) {
    day_ = day;
    conversionsCount_ = isConversion ? 1 : 0;
    // effectiveEventCount is added instead of 1, so one call can count several events. For
    // example, 3 on a new day sets all events to 3.
    allEventsCount_ = effectiveEventCount;
    publicEventsCount_ = isPublicEvent ? effectiveEventCount : 0;
    errorEventsCount_ = 0;
    realtimeCount_ = 0;
    return;
  }
  if (isConversion) ++conversionsCount_;
  allEventsCount_ += effectiveEventCount;
  if (isPublicEvent) publicEventsCount_ += effectiveEventCount;
}

void MSRDailyCounts::incrementErrorEventsCountForCurrentDay(std::int32_t day) {
  // The constructor takes day, conversions, all events, public, errors and realtime in that order,
  // so a new day starts with one event that is also one error.
  if (day != day_) {
    *this = MSRDailyCounts(day, 0, 1, 0, 1, 0);
    return;
  }
  // Each error event also counts toward the all-events total.
  ++allEventsCount_;
  ++errorEventsCount_;
}

void MSRDailyCounts::incrementRealtimeCountsForCurrentDay(std::int32_t day) {
  if (day != day_) {
    *this = MSRDailyCounts(day, 0, 0, 0, 0, 1);
    return;
  }
  ++realtimeCount_;
}

void MSRDailyCounts::resetWithNewDay(std::int32_t day) { *this = MSRDailyCounts(day, 0, 0, 0, 0, 0); }

// Stops at 0 instead of going negative.
void MSRDailyCounts::decrementAllEventsCount() { allEventsCount_ = allEventsCount_ > 0 ? allEventsCount_ - 1 : 0; }

std::optional<MSREventAggregates> MSREventAggregates::initWithName(const std::string& name,
                                                                   std::int32_t lifetimeCount,
                                                                   std::int32_t currentBundleCount,
                                                                   std::int32_t currentSessionCount,
                                                                   double lastFireTimestamp,
                                                                   const MSRMonitorLog& log) {
  // An invalid name fails without any report.
  if (!MSRDataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
  // Negative counts are refused with a level-5 report using code 17000.
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    report(log, 5, 17000, "Failed to create event aggregates object. Received negative count.");
    return std::nullopt;
  }
  MSREventAggregates aggregates;
  aggregates.name_ = name;
  aggregates.lifetimeCount_ = lifetimeCount;
  aggregates.currentBundleCount_ = currentBundleCount;
  aggregates.currentSessionCount_ = currentSessionCount;
  aggregates.lastFireTimestamp = lastFireTimestamp;
  return aggregates;
}

void MSREventAggregates::incrementLifetimeCount(const MSRMonitorLog& log) {
  incrementWrapping(lifetimeCount_, log, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void MSREventAggregates::incrementCurrentBundleCount(const MSRMonitorLog& log) {
  incrementWrapping(currentBundleCount_, log, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void MSREventAggregates::incrementCurrentSessionCount(const MSRMonitorLog& log) {
  incrementWrapping(currentSessionCount_, log, 17003, "Session count overflow. Session count reset to 0.");
}

std::optional<MSRRawEventData> MSRRawEventData::initWithRawEvent(MSRDatabaseEvent rawEvent, std::int64_t rowID,
                                                                 std::int64_t metadataFingerprint,
                                                                 const MSRMonitorLog& log) {
  // Only a negative row ID is refused, so 0 is accepted. The refused ID is passed as a context in
  // the level-4 report.
  if (rowID < 0) {
    report(log, 4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID",
           {std::to_string(rowID)});
    return std::nullopt;
  }
  MSRRawEventData data;
  data.rawEvent_ = std::move(rawEvent);
  data.rowID_ = rowID;
  data.metadataFingerprint_ = metadataFingerprint;
  return data;
}

#pragma once
// Row models of the measurement database: the app-metadata row (bundle numbering and daily counters), the
// per-event-name aggregates, and a stored raw event. The event itself is the measurement core's; until the
// core exists, MSRDatabaseEvent stands in for it with just the fields the database stores.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/storage/MSRMonitorLog.h"
#include "platform/foundation/Value.h"

// Stands in for MSRValue: an integer, a double, a string, or an array of parameter dictionaries (each a
// dictionary of name to integer, double or string).
using MSRDatabaseValue = platform::Value;

// Stands in for MSREvent: a logged event as the database stores and reads it back.
struct MSRDatabaseEvent {
  std::string origin;
  std::string name;
  double timestamp = 0;          // seconds since 1970
  double previousTimestamp = 0;  // seconds since 1970; 0 when none
  platform::Value::Dict parameters;
  bool operator==(const MSRDatabaseEvent&) const = default;
};

// Stands in for MSRUserAttribute: a user property as the database stores it.
struct MSRDatabaseUserAttribute {
  std::string origin;
  std::string name;
  MSRDatabaseValue value;         // integer, double or string
  double lastSetTimestamp = 0;    // seconds since 1970
  bool operator==(const MSRDatabaseUserAttribute&) const = default;
};

// Stand in for the audience component's MSREventFilter and MSRPropertyFilter: one filter of an audience
// with its serialized filter message and the flags read from that message.
struct MSRDatabaseEventFilter {
  std::int32_t audienceID = 0;
  std::int32_t filterID = 0;
  std::string eventName;
  platform::Value::Data data;  // a serialized EventFilter message
  bool sessionScoped = false;
  bool dynamic = false;
  bool sequence = false;
  bool operator==(const MSRDatabaseEventFilter&) const = default;
};
struct MSRDatabasePropertyFilter {
  std::int32_t audienceID = 0;
  std::int32_t filterID = 0;
  std::string propertyName;
  platform::Value::Data data;  // a serialized PropertyFilter message
  bool sessionScoped = false;
  bool dynamic = false;
  bool sequence = false;
  bool operator==(const MSRDatabasePropertyFilter&) const = default;
};

// Stands in for MSRFilterResult: the current and previous result bits of one audience.
struct MSRDatabaseFilterResult {
  std::int32_t audienceID = 0;
  platform::Value::Data currentResults;
  std::optional<platform::Value::Data> previousResults;  // none when there are none
  bool operator==(const MSRDatabaseFilterResult&) const = default;
};

// Stands in for MSRConditionalUserProperty: a user property that becomes active when its trigger event is
// logged within a time-out, and the events to log when it is triggered, times out or expires.
struct MSRDatabaseConditionalUserProperty {
  std::string name;
  std::string origin;
  std::optional<MSRDatabaseValue> value;
  double creationTimestamp = 0;
  bool isActive = false;
  double triggerTimeout = 0;
  double triggeredTimestamp = 0;
  double timeToLive = 0;
  std::string triggerEventName;  // empty when none
  std::optional<MSRDatabaseEvent> triggeredEvent;
  std::optional<MSRDatabaseEvent> timedOutEvent;
  std::optional<MSRDatabaseEvent> expiredEvent;
  bool operator==(const MSRDatabaseConditionalUserProperty&) const = default;
};

// Index and time span of the last bundle.
class MSRAppMetadata {
 public:
  // None (and monitor message 4000) for a negative index.
  static std::optional<MSRAppMetadata> initWithLastBundleIndex(std::int32_t lastBundleIndex,
                                                               double lastBundleStartTimestamp,
                                                               double lastBundleEndTimestamp,
                                                               const MSRMonitorLog& log = {});
  std::int32_t lastBundleIndex() const { return lastBundleIndex_; }
  // Wraps to 0 after the largest index (monitor message 4001).
  void incrementLastBundleIndex(const MSRMonitorLog& log = {});
  double lastBundleStartTimestamp = 0;
  double lastBundleEndTimestamp = 0;

 private:
  std::int32_t lastBundleIndex_ = 0;
};

// The counters behind the daily event limits; every mutator starts the counts afresh on another day.
class MSRDailyCounts {
 public:
  MSRDailyCounts(std::int32_t day, std::int32_t conversionsCount, std::int32_t allEventsCount,
                 std::int32_t publicEventsCount, std::int32_t errorEventsCount, std::int32_t realtimeCount)
      : day_(day),
        conversionsCount_(conversionsCount),
        allEventsCount_(allEventsCount),
        publicEventsCount_(publicEventsCount),
        errorEventsCount_(errorEventsCount),
        realtimeCount_(realtimeCount) {}

  std::int32_t day() const { return day_; }
  std::int32_t conversionsCount() const { return conversionsCount_; }
  std::int32_t allEventsCount() const { return allEventsCount_; }
  std::int32_t publicEventsCount() const { return publicEventsCount_; }
  std::int32_t errorEventsCount() const { return errorEventsCount_; }
  std::int32_t realtimeCount() const { return realtimeCount_; }

  void incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent, bool isConversion,
                                    std::int32_t effectiveEventCount = 1);
  void incrementErrorEventsCountForCurrentDay(std::int32_t day);
  void incrementRealtimeCountsForCurrentDay(std::int32_t day);
  void resetWithNewDay(std::int32_t day);
  void decrementAllEventsCount();

  bool operator==(const MSRDailyCounts&) const = default;

 private:
  std::int32_t day_;
  std::int32_t conversionsCount_;
  std::int32_t allEventsCount_;
  std::int32_t publicEventsCount_;
  std::int32_t errorEventsCount_;
  std::int32_t realtimeCount_;
};

// Counts and sampling state of one event name.
class MSREventAggregates {
 public:
  // None for a name that is no valid internal event name (the validator says why), or after monitor
  // message 17000 for a negative count.
  static std::optional<MSREventAggregates> initWithName(const std::string& name, std::int32_t lifetimeCount,
                                                        std::int32_t currentBundleCount,
                                                        std::int32_t currentSessionCount, double lastFireTimestamp,
                                                        const MSRMonitorLog& log = {});
  const std::string& name() const { return name_; }
  std::int32_t lifetimeCount() const { return lifetimeCount_; }
  std::int32_t currentBundleCount() const { return currentBundleCount_; }
  std::int32_t currentSessionCount() const { return currentSessionCount_; }
  // Each wraps to 0 after the largest count (monitor messages 17001-17003).
  void incrementLifetimeCount(const MSRMonitorLog& log = {});
  void incrementCurrentBundleCount(const MSRMonitorLog& log = {});
  void incrementCurrentSessionCount(const MSRMonitorLog& log = {});

  double lastFireTimestamp = 0;
  double lastBundledTimestamp = 0;
  std::optional<std::int64_t> lastSampledComplexEventID;
  std::int32_t lastSamplingRate = 1;
  bool lastExemptFromSampling = false;
  std::int32_t lastBundledDay = 0;

 private:
  MSREventAggregates() = default;
  std::string name_;
  std::int32_t lifetimeCount_ = 0;
  std::int32_t currentBundleCount_ = 0;
  std::int32_t currentSessionCount_ = 0;
};

// A raw event read back from the database with its row and metadata fingerprint.
class MSRRawEventData {
 public:
  // None (monitor message 28001) for a negative row ID.
  static std::optional<MSRRawEventData> initWithRawEvent(MSRDatabaseEvent rawEvent, std::int64_t rowID,
                                                         std::int64_t metadataFingerprint,
                                                         const MSRMonitorLog& log = {});
  const MSRDatabaseEvent& rawEvent() const { return rawEvent_; }
  std::int64_t rowID() const { return rowID_; }
  std::int64_t metadataFingerprint() const { return metadataFingerprint_; }

 private:
  MSRRawEventData() = default;
  MSRDatabaseEvent rawEvent_;
  std::int64_t rowID_ = 0;
  std::int64_t metadataFingerprint_ = 0;
};

// Bundling: one run of raw events of one metadata fingerprint becomes one queued upload bundle, inside one
// database transaction.
#include <cmath>
#include <limits>

#include "measurement/audiences/MSRAudience.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/storage/MSRDatabaseEventCoding.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "measurement/upload/MSRRawEventMetadata.h"
#include "platform/clock/Clock.h"

using platform::Value;

namespace {

// Public event names the engine keeps under an internal name in bundles.
const char* internalNameForPublicEvent(const std::string& name) { return name == "ad_impression" ? "_ai" : nullptr; }

// A marker counts as set only when the parameter exists and its integer is exactly 1; absent, 0 or
// 2 all read as unmarked.
bool isMarked(const MSRDatabaseEvent& event, const char* marker) {
  const Value* value = event.parameters.count(marker) ? &event.parameters.at(marker) : nullptr;
  return value != nullptr && value->integer() == std::int64_t{1};
}

// Unmarking removes the parameter rather than writing 0, so isMarked and the stored parameters
// always agree.
void setMarked(MSRDatabaseEvent& event, const char* marker, bool marked) {
  if (marked) {
    event.parameters[marker] = Value(std::int64_t{1});
  } else {
    event.parameters.erase(marker);
  }
}

std::optional<std::int64_t> integerParameter(const MSRDatabaseEvent& event, const char* name) {
  auto it = event.parameters.find(name);
  return it == event.parameters.end() ? std::nullopt : it->second.integer();
}

// Names starting with an underscore are the engine's internal ones; an empty name is not public
// either.
bool isPublicEventName(const std::string& name) { return !name.empty() && name[0] != '_'; }

}  // namespace

// Runs bundleOneRun inside one database transaction, so the bundle insert, count and aggregate
// updates and raw-row deletions commit together.
bool MSRMeasurementUpload::bundleRawEvents() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents", &monitor());
  bool consumed = false;
  platform::Status committed = parts_.database->performTransaction([&] { return bundleOneRun(consumed); });
  // A commit that fails leaves every raw row in place: nothing was consumed.
  consumed = consumed && committed.ok();
  // Passing 0 lifts any upload suspension once raw events were really consumed.
  if (consumed) setSuspendedUploadTimestamp(0);
  return consumed;
}

// Any failure logs and returns false to performTransaction; true with consumed still false means
// nothing was due. Order: next fingerprint, its run of raw events, filtering and limits,
// engagement, aggregates and audience filters, sampling, bundle metadata, insert, then deletion of
// the consumed raw rows.
bool MSRMeasurementUpload::bundleOneRun(bool& consumed) {
  MSRDatabase& database = *parts_.database;
  MSRRemoteConfigSettings& settings = parts_.remoteConfig->settings();

  auto next = database.nextMetadataFingerprintToProcess();
  if (!next) {
    monitor().logWithLevel(1, 23095, "Unable to fetch next event metadata. Error", next.error());
    return false;
  }
  // When no fingerprint is pending, fingerprint 0 is used.
  const std::int64_t fingerprint = next->value_or(0);

  auto rawEvents = rawEventsWithMetadataFingerprint(fingerprint);
  if (!rawEvents) return false;
  if (rawEvents->empty()) {
    // An empty run with no unreadable row noted means nothing to bundle; the pass commits without
    // consuming.
    if (!unreadableRawRowID_) return true;
    // The oldest row cannot be read (23096 said why) and would block every later bundle: it goes.
    const std::int64_t rowID = *unreadableRawRowID_;
    unreadableRawRowID_.reset();
    // The bad row is passed as the maximum row ID, so it is deleted and the next pass starts after
    // it.
    if (!deleteConsumedRawEvents(fingerprint, rowID)) return false;
    consumed = true;
    return true;
  }

  auto metadata = database.queryRawEventsMetadataWithFingerprint(fingerprint);
  // A read error and a missing metadata record both fail the pass; only the first puts an error
  // into the log context.
  if (!metadata || !*metadata) {
    monitor().logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error", fingerprint,
                           metadata ? MSRMonitorContext() : MSRMonitorContext(metadata.error()));
    return false;
  }
  MSRPBMeasurementBundle& bundle = **metadata;

  auto processed = processRawEvents(*rawEvents, fingerprint);
  if (!processed) return false;
  // An empty result means every event was rejected, and processRawEvents has already deleted their
  // raw rows.
  if (processed->empty()) return true;

  // Engagement and session-start work read every raw event of the run, including those
  // processRawEvents rejected.
  if (!evaluationTimeFromRawEvents(*rawEvents, bundle)) return false;

  MSRAudienceTimestampsCache cache;
  std::vector<MSRDatabaseEvent> plainEvents;
  for (const MSRRawEventData& raw : *processed) plainEvents.push_back(raw.rawEvent());
  // Aggregates are updated before sampling, so lifetime and session counts include events later
  // sampled away.
  auto events = eventsAfterUpdatingEventAggregates(plainEvents, cache);
  if (!events) return false;

  Events protoEvents;
  for (const MSRDatabaseEvent& event : *events) {
    // Events that cannot be converted to a proto are dropped without a log.
    if (auto proto = MSRProtoEventFromEvent(event)) protoEvents.push_back(std::move(proto));
  }

  // Sampling is skipped while debug mode is on.
  if (settings.isEventSamplingEnabled() && !monitor().isDebugModeEnabled()) {
    platform::Error error;
    auto sampled = sampleEvents(protoEvents, &error);
    if (!sampled) return false;
    protoEvents = std::move(*sampled);
  }

  // The last raw row of the run is the upper bound later handed to deleteConsumedRawEvents.
  const std::int64_t lastRowID = rawEvents->back().rowID();
  if (protoEvents.empty()) {
    monitor().logWithLevel(5, 23159, "No events left after sampling. Dropping bundle");
    if (!deleteConsumedRawEvents(fingerprint, lastRowID)) return false;
    consumed = true;
    return true;
  }
  NANOMessageSetArray(bundle, msr_bundle_field::kEvents, protoEvents);

  // start and end span every raw timestamp of the run, including rejected and sampled events; e.g.
  // 100.5, 90.2 and 130 give start 90.2 and end 130.
  double start = std::numeric_limits<double>::max();
  double end = std::numeric_limits<double>::min();
  for (const MSRRawEventData& raw : *rawEvents) {
    start = std::min(start, raw.rawEvent().timestamp);
    end = std::max(end, raw.rawEvent().timestamp);
  }

  // Links this bundle to the previous one and advances the stored sequential index; failure fails
  // the pass.
  if (!updateAppMetadataForBundle(bundle, start, end)) return false;

  auto attributes = NANOMessageGetArray<MSRPBUserAttribute>(bundle, msr_bundle_field::kUserAttributes);
  for (const auto& attribute : attributes.value_or(std::vector<std::shared_ptr<MSRPBUserAttribute>>{})) {
    // User attributes are evaluated at the bundle's start time, reusing the timestamps cache
    // filled while evaluating events.
    if (!parts_.audience->evaluateFiltersForNanoUserProperty(*attribute, &cache, start)) return false;
  }

  auto results = parts_.audience->resultsForBundling();
  if (!results) {
    monitor().logWithLevel(1, 23113, "Unable to read audience evaluation results");
    return false;
  }
  if (!results->empty()) NANOMessageSetArray(bundle, msr_bundle_field::kAudienceResults, *results);

  addBundleMetadataIntoBundle(bundle, start, end);

  // The stitching token stays only when the feature is on and analytics storage is not denied.
  if (!settings.sessionStitchingTokenFeatureEnabled() || parts_.links->isAnalyticsStorageDenied()) {
    NANOMessageClearField(bundle, msr_bundle_field::kSessionStitchingToken);
  }

  bool realtime = false;
  // Uses events, not protoEvents, so an event sampled away can still make the bundle real-time.
  for (const MSRDatabaseEvent& event : *events) realtime = realtime || isMarked(event, "_r");

  if (platform::Status inserted = database.insertBundle(bundle, realtime); !inserted) {
    monitor().logWithLevel(1, 23115, "Unable to insert bundle. Error", inserted.error());
    return false;
  }
  if (settings.isConsentSettingsEnabled()) {
    monitor().logWithLevel(8, 23221, parts_.links->consentDescription());
  }
  monitor().logWithLevel(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                         NANOMessageGetInt32(bundle, msr_bundle_field::kBundleSequentialIndex),
                         NANOMessageGetInt64(bundle, msr_bundle_field::kEndTimestamp));

  // Raw rows are deleted only after a successful insert, inside the same transaction.
  if (!deleteConsumedRawEvents(fingerprint, lastRowID)) return false;
  consumed = true;
  return true;
}

// Reads the leading run of one fingerprint: consecutive row IDs in the first event's hour bucket,
// at most uploadMaxEventsPerBundle events, with serialized size kept under
// uploadMaxSizeLimitBytes. Returns none on a read error, or an empty list when only an unreadable
// first row was found.
std::optional<std::vector<MSRRawEventData>> MSRMeasurementUpload::rawEventsWithMetadataFingerprint(
    std::int64_t fingerprint) {
  MSRDatabase& database = *parts_.database;
  MSRRemoteConfigSettings& settings = parts_.remoteConfig->settings();
  const std::int64_t maxEvents = settings.uploadMaxEventsPerBundle();
  const std::int64_t maxSize = settings.uploadMaxSizeLimitBytes();
  std::int32_t firstHour = 0;
  std::int64_t lastRowID = 0;
  std::int64_t totalSize = 0;
  // Cleared on each call so an unreadable row noted by an earlier pass is never deleted by
  // mistake.
  unreadableRawRowID_.reset();

  auto filter = [&](std::size_t position, const MSRDatabase::Row& row) -> bool {
    // The first event passes even when the maximum is 0 or negative; with maxEvents 50 the run
    // ends at position 50, the 51st event.
    if (position != 0 && static_cast<std::int64_t>(position) >= maxEvents) return false;
    auto raw = database.rawEventDataFromDictionary(row);
    if (!raw) {
      monitor().logWithLevel(4, 23096, "Failed to filter raw event. Error", raw.error());
      // A later unreadable row ends the run; the oldest one is dropped by the caller so it cannot jam.
      if (position == 0) {
        const Value* rowID = MSRDatabasePresentColumn(row, "rowid");
        if (rowID != nullptr) unreadableRawRowID_ = rowID->integerValue();
      }
      return false;
    }
    const double seconds = std::floor(raw->rawEvent().timestamp);
    const auto clamped = std::clamp(seconds, double(std::numeric_limits<std::int32_t>::min()),
                                    double(std::numeric_limits<std::int32_t>::max()));
    // Seconds are floored and clamped to int32 so the cast is defined, then bucketed by 3600; e.g.
    // 7199.9 gives hour 1, while 7200 gives hour 2 and ends the run.
    const std::int32_t hour = static_cast<std::int32_t>(clamped) / 3600;
    if (position == 0) {
      firstHour = hour;
    } else if (hour != firstHour || raw->rowID() != lastRowID + 1) {
      return false;
    }
    std::int64_t size = 0;
    // Size is the serialized proto's length; an event that cannot be converted counts as 0 bytes.
    if (auto proto = MSRProtoEventFromEvent(raw->rawEvent())) {
      size = static_cast<std::int64_t>(proto->protoBuffer().value_or(std::vector<std::uint8_t>{}).size());
    }
    // The first event is always taken, whatever its size: the queue sends a lone oversized bundle, and
    // refusing it would stop bundling for good.
    if (position != 0 && totalSize + size >= maxSize) return false;
    // With maxSize 1000 and events of 600 then 500 bytes, 600 + 500 = 1100 >= 1000 stops the run
    // after the first.
    totalSize += size;
    lastRowID = raw->rowID();
    return true;
  };

  auto rows = database.rawEventsWithMetadataFingerprint(fingerprint, filter);
  if (!rows) {
    // A failed read with an unreadable first row noted becomes an empty run, and the caller
    // answers it by deleting that row.
    if (unreadableRawRowID_) return std::vector<MSRRawEventData>{};
    monitor().logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", rows.error());
    return std::nullopt;
  }
  return std::move(*rows);
}

std::optional<std::vector<MSRRawEventData>> MSRMeasurementUpload::processRawEvents(
    const std::vector<MSRRawEventData>& rawEvents, std::int64_t fingerprint) {
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  MSRRemoteConfigSettings& settings = remoteConfig.settings();
  std::vector<MSRRawEventData> kept;
  for (const MSRRawEventData& raw : rawEvents) {
    const std::string& name = raw.rawEvent().name;
    const char* internal = internalNameForPublicEvent(name);
    // With internal names blocklisted and public ones not, an event with an internal alias is kept
    // and bypasses every later check here.
    if (internal != nullptr && settings.blocklistInternal() && !settings.blocklistPublic()) {
      kept.push_back(raw);
      continue;
    }
    // Either the public name or its internal alias being blocklisted rejects the event.
    if (remoteConfig.isEventBlocklisted(name) || (internal != nullptr && remoteConfig.isEventBlocklisted(internal))) {
      monitor().logWithLevel(4, 23099, "Rejected event. Event name", MSREventNameDisplayString(name));
      continue;
    }
    // An _e event with _fr equal to 1 is dropped when redundant engagement removal is on.
    if (settings.redundantEngagementRemovalEnabled() && name == "_e" &&
        integerParameter(raw.rawEvent(), "_fr") == std::int64_t{1}) {
      continue;
    }
    kept.push_back(raw);
  }
  if (kept.empty()) {
    // Every event was rejected: raw rows up to the run's last one are deleted, and the empty list
    // tells the caller to commit.
    if (!deleteConsumedRawEvents(fingerprint, rawEvents.back().rowID())) return std::nullopt;
    monitor().logWithLevel(4, 23100, "Rejected all events.");
    return kept;
  }

  auto counts = parts_.database->dailyCounts();
  if (!counts) {
    monitor().logWithLevel(1, 23101, "Failed to query daily event counts. Error", counts.error());
    return std::nullopt;
  }
  bool changed = false;
  std::vector<MSRRawEventData> output;
  for (const MSRRawEventData& raw : kept) {
    MSRDatabaseEvent event = raw.rawEvent();
    // The rename happens before the limit checks, so the limits and the bundle both see the
    // internal name.
    if (const char* internal = internalNameForPublicEvent(event.name)) event.name = internal;
    // Both checks run into separate variables so neither is short-circuited; each may change
    // counts and markers.
    const bool conversionChanged = checkConversion(event, *counts);
    const bool realtimeChanged = checkRealtime(event, *counts);
    changed = changed || conversionChanged || realtimeChanged;
    validatePurchaseEvent(event);
    // An event whose raw data cannot be rebuilt is dropped.
    if (auto rebuilt = MSRRawEventData::initWithRawEvent(std::move(event), raw.rowID(), raw.metadataFingerprint())) {
      output.push_back(std::move(*rebuilt));
    }
  }
  if (changed) {
    if (platform::Status updated = parts_.database->updateDailyCounts(*counts); !updated) {
      monitor().logWithLevel(2, 23106, "Failed to update daily event counts. Name, error", nullptr, updated.error());
      return std::nullopt;
    }
  }
  return output;
}

std::int32_t MSRMeasurementUpload::dayNumber() const { return parts_.database->currentDay(); }

// Marks custom conversions, then counts a public marked event while conversionsCount is under
// maxConversionsPerDay. Returns true only when counts changed; e.g. limit 10 with 10 already
// counted removes _c and returns false.
bool MSRMeasurementUpload::checkConversion(MSRDatabaseEvent& event, MSRDailyCounts& counts) {
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  if (remoteConfig.isEventCustomConversion(event.name)) setMarked(event, "_c", true);
  // Internal events and unmarked events are neither counted nor unmarked here.
  if (!isPublicEventName(event.name) || !isMarked(event, "_c")) return false;
  const std::int32_t limit = remoteConfig.settings().maxConversionsPerDay();
  if (counts.conversionsCount() < limit) {
    counts.incrementCountsForCurrentDay(dayNumber(), false, true);
    counts.decrementAllEventsCount();
    return true;
  }
  setMarked(event, "_c", false);
  monitor().logWithLevel(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
                         MSREventNameDisplayString(event.name), limit);
  return false;
}

// Only events marked _r or _c are considered. Debug mode, _iap, _f and _fx are marked real-time
// without using the limit. Others are marked while realtimeCount is under
// maxRealtimeEventCountPerDay and unmarked otherwise. Returns true only when the count was
// incremented.
bool MSRMeasurementUpload::checkRealtime(MSRDatabaseEvent& event, MSRDailyCounts& counts) {
  if (!isMarked(event, "_r") && !isMarked(event, "_c")) return false;
  const std::string name = MSREventNameDisplayString(event.name);
  if (monitor().isDebugModeEnabled() || event.name == "_iap" || event.name == "_f" || event.name == "_fx") {
    setMarked(event, "_r", true);
    monitor().logWithLevel(7, 23105,
                           "Event is not subject to real-time event count daily limit. Marking an event as "
                           "real-time. Event name, parameters",
                           name, Value(event.parameters));
    return false;
  }
  if (counts.realtimeCount() < parts_.remoteConfig->settings().maxRealtimeEventCountPerDay()) {
    counts.incrementRealtimeCountsForCurrentDay(dayNumber());
    setMarked(event, "_r", true);
    monitor().logWithLevel(7, 23103,
                           "Event is under real-time event count daily limit. Marking the event as real-time. "
                           "Event name, parameters",
                           name, Value(event.parameters));
    return true;
  }
  setMarked(event, "_r", false);
  monitor().logWithLevel(4, 23104,
                         "Number of real-time events is over the real-time event count daily limit. Event is no "
                         "longer real-time. Event name, parameters",
                         name, Value(event.parameters));
  return false;
}

void MSRMeasurementUpload::validatePurchaseEvent(MSRDatabaseEvent& event) {
  // A purchase from a sandbox receipt gets sandbox = 1 in its parameters.
  if (event.name == "_iap" && parts_.links->isSandboxReceipt()) event.parameters["sandbox"] = Value(std::int64_t{1});
}

// Sums _et, resets session-scoped audience state and counts on a session start, then adds the sum
// to _lte and, after deleting _se on a session start, to _se. Only a failed audience clear or
// re-evaluation returns false.
bool MSRMeasurementUpload::evaluationTimeFromRawEvents(const std::vector<MSRRawEventData>& rawEvents,
                                                       MSRPBMeasurementBundle& bundle) {
  bool sessionStart = false;
  std::int64_t engagement = 0;
  for (const MSRRawEventData& raw : rawEvents) {
    sessionStart = sessionStart || raw.rawEvent().name == "_s";
    auto et = integerParameter(raw.rawEvent(), "_et");
    // Any _fr parameter, whatever its value, keeps the event's _et out of the sum.
    if (et && raw.rawEvent().parameters.count("_fr") == 0) {
      // Saturating: an absurd stored value must not wrap the total into a negative one.
      if (__builtin_add_overflow(engagement, *et, &engagement)) engagement = std::numeric_limits<std::int64_t>::max();
    }
  }
  if (sessionStart) {
    // Stale session-scoped bits must not reach the bundle: a failed clear or evaluation fails the pass.
    if (!parts_.audience->clearEvaluationResultsForSessionScopedFilters()) return false;
    auto attributes = NANOMessageGetArray<MSRPBUserAttribute>(bundle, msr_bundle_field::kUserAttributes);
    for (const auto& attribute : attributes.value_or(std::vector<std::shared_ptr<MSRPBUserAttribute>>{})) {
      if (!parts_.audience->evaluateFiltersForNanoUserProperty(*attribute, nullptr, std::nullopt)) return false;
    }
    if (platform::Status cleared = parts_.database->clearCurrentSessionCounts(); !cleared) {
      monitor().logWithLevel(1, 23185, "Failed to clear event session counts. Error", cleared.error());
      // A failed session-count clear is logged but the pass goes on; engagement is then not
      // updated at all.
      return true;
    }
  }
  // A failed lifetime update skips the session update and still succeeds.
  if (!updateUserEngagement(engagement, bundle, false)) return true;
  if (sessionStart) {
    // Deleting _se on a session start makes the session total restart from this run's engagement.
    if (platform::Status deleted = parts_.database->deleteUserAttributeWithName("_se"); !deleted) {
      monitor().logWithLevel(1, 23188, "Unable to delete session engagement property on session start. Error",
                             deleted.error());
      return true;
    }
  }
  updateUserEngagement(engagement, bundle, true);
  return true;
}

// Adds engagement to the stored attribute, saturating, and saves it through links. It then mirrors
// the total into the bundle's attribute of that name, adding one when missing. Negative input
// fails and zero is a no-op; e.g. stored 5000 plus 1200 writes 6200.
bool MSRMeasurementUpload::updateUserEngagement(std::int64_t engagement, MSRPBMeasurementBundle& bundle,
                                                bool sessionScoped) {
  namespace e = msr_event_field;
  MSRScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement", &monitor());
  if (engagement < 0) {
    monitor().logWithLevel(2, 23186, "User engagement time is negative.");
    return false;
  }
  if (engagement == 0) return true;
  const std::string name = sessionScoped ? "_se" : "_lte";
  auto stored = parts_.database->userAttributeWithName(name);
  if (!stored) {
    monitor().logWithLevel(1, 23187, "Failed to query for user engagement user property. Name, error", name,
                           stored.error());
    return false;
  }
  std::int64_t total = engagement;
  if (*stored) {
    if (auto previous = (*stored)->value.integer()) {
      if (__builtin_add_overflow(total, *previous, &total)) total = std::numeric_limits<std::int64_t>::max();
    }
  }
  const double now = platform::clock::wallTime();
  auto attribute = MSRUserAttribute::make("auto", name, MSRValue(total), now);
  if (!attribute || !parts_.links->setUserPropertyInDatabaseOnWorkerQueue(*attribute)) return false;

  auto attributes =
      NANOMessageGetArray<MSRPBUserAttribute>(bundle, msr_bundle_field::kUserAttributes).value_or(
          std::vector<std::shared_ptr<MSRPBUserAttribute>>{});
  std::shared_ptr<MSRPBUserAttribute> target;
  for (const auto& candidate : attributes) {
    // If several attributes share the name, the last one is updated.
    if (NANOMessageGetString(*candidate, e::kAttributeName) == name) target = candidate;
  }
  if (!target) {
    target = MSRPBUserAttribute::initWithMessageInfo();
    if (!target) return false;
    NANOMessageSetString(*target, e::kAttributeName, name);
    attributes.push_back(target);
  }
  // Other value kinds are cleared so the attribute carries only the integer total.
  NANOMessageClearField(*target, e::kAttributeString);
  NANOMessageClearField(*target, e::kAttributeDouble);
  NANOMessageSetInt64(*target, e::kAttributeInt, total);
  NANOMessageSetInt64(*target, e::kAttributeSetTimestamp, MSRMillisecondsFromSeconds(now));
  NANOMessageSetArray(bundle, msr_bundle_field::kUserAttributes, attributes);
  return true;
}

// For each event, stamps it with the previous fire time and bumps its bundle, lifetime and session
// counts. New events get aggregates starting at 1, 1, 1. The aggregates are saved and audience
// filters evaluated; any failure returns none.
std::optional<std::vector<MSRDatabaseEvent>> MSRMeasurementUpload::eventsAfterUpdatingEventAggregates(
    const std::vector<MSRDatabaseEvent>& events, MSRAudienceTimestampsCache& cache) {
  std::vector<MSRDatabaseEvent> output;
  for (MSRDatabaseEvent event : events) {
    auto stored = parts_.database->eventAggregatesWithName(event.name);
    if (!stored) {
      monitor().logWithLevel(1, 23107, "Failed to query event aggregates. Name, error",
                             MSREventNameDisplayString(event.name), stored.error());
      return std::nullopt;
    }
    std::optional<MSREventAggregates> aggregates = *stored;
    if (aggregates) {
      // previousTimestamp is read before lastFireTimestamp is overwritten with this event's time.
      event.previousTimestamp = aggregates->lastFireTimestamp;
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->lastFireTimestamp = event.timestamp;
    } else {
      aggregates = MSREventAggregates::initWithName(event.name, 1, 1, 1, event.timestamp);
      if (!aggregates) return std::nullopt;
    }
    if (platform::Status updated = parts_.database->updateEventAggregates(*aggregates); !updated) {
      monitor().logWithLevel(1, 23108, "Failed to update event aggregates. Error", updated.error());
      return std::nullopt;
    }
    if (!parts_.audience->evaluateFiltersForEvent(event, &*aggregates, &cache)) return std::nullopt;
    output.push_back(std::move(event));
  }
  return output;
}

// Copies the previous bundle's end and start into this bundle, using end for start when no start
// was stored, with 0 meaning none. It then records this bundle's span and next sequential index.
bool MSRMeasurementUpload::updateAppMetadataForBundle(MSRPBMeasurementBundle& bundle, double start, double end) {
  namespace f = msr_bundle_field;
  auto stored = parts_.database->queryAppMetadata();
  if (!stored || !*stored) {
    monitor().logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error",
                           stored ? MSRMonitorContext() : MSRMonitorContext(stored.error()));
    return false;
  }
  MSRAppMetadata metadata = **stored;
  if (metadata.lastBundleEndTimestamp > 0) {
    NANOMessageSetInt64(bundle, f::kPreviousEndTimestamp, MSRMillisecondsFromSeconds(metadata.lastBundleEndTimestamp));
  }
  if (metadata.lastBundleStartTimestamp > 0) {
    NANOMessageSetInt64(bundle, f::kPreviousStartTimestamp,
                        MSRMillisecondsFromSeconds(metadata.lastBundleStartTimestamp));
  } else if (metadata.lastBundleEndTimestamp > 0) {
    NANOMessageSetInt64(bundle, f::kPreviousStartTimestamp,
                        MSRMillisecondsFromSeconds(metadata.lastBundleEndTimestamp));
  }
  // The index is advanced before being copied, so the bundle carries its own new index.
  metadata.incrementLastBundleIndex();
  metadata.lastBundleStartTimestamp = start;
  metadata.lastBundleEndTimestamp = end;
  NANOMessageSetInt32(bundle, f::kBundleSequentialIndex, metadata.lastBundleIndex());
  if (platform::Status updated = parts_.database->updateAppMetadata(metadata); !updated) {
    monitor().logWithLevel(1, 23112, "Unable to update the app metadata. Error", updated.error());
    return false;
  }
  return true;
}

// Adds experiment IDs, sampled monitoring data, the config version, a fallback app ID and the
// bundle's start and end timestamps.
void MSRMeasurementUpload::addBundleMetadataIntoBundle(MSRPBMeasurementBundle& bundle, double start, double end) {
  namespace f = msr_bundle_field;
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  std::vector<std::int64_t> experiments = remoteConfig.experimentIDs();
  if (!experiments.empty()) {
    Value::Array ids;
    for (std::int64_t id : experiments) ids.emplace_back(id);
    NANOMessageSetArray(bundle, f::kExperimentIDs, ids);
  }
  auto monitoring = monitor().monitoringDataForDispatchWithSamplePeriod(
      remoteConfig.settings().monitoringSamplePeriod(), parts_.persistedConfig->lastMonitorDataSampledTimestamp());
  if (monitoring && !monitoring->empty()) {
    NANOMessageSetString(bundle, f::kMonitoringData, monitoring);
    // The sample time is recorded only when monitoring data was attached.
    parts_.persistedConfig->setLastMonitorDataSampledTimestamp(platform::clock::wallTime());
  }
  // The version is set only with a measurement config loaded and a non-negative version.
  if (remoteConfig.measurementConfig() && remoteConfig.version() >= 0) {
    NANOMessageSetInt64(bundle, f::kConfigVersion, remoteConfig.version());
  }
  auto appID = NANOMessageGetString(bundle, f::kAppID);
  // App ID order: the bundle's own, then the links' app ID, then the main bundle identifier.
  if (!appID || appID->empty()) {
    std::string fallback = parts_.links->appID();
    NANOMessageSetString(bundle, f::kAppID, fallback.empty() ? parts_.bundleIdentifier : fallback);
  }
  NANOMessageSetInt64(bundle, f::kStartTimestamp, MSRMillisecondsFromSeconds(start));
  NANOMessageSetInt64(bundle, f::kEndTimestamp, MSRMillisecondsFromSeconds(end));
}

// Deletes raw rows up to maxRowID, then the fingerprint's metadata once none of its raw events
// remain; any failure logs and returns false.
bool MSRMeasurementUpload::deleteConsumedRawEvents(std::int64_t fingerprint, std::int64_t maxRowID) {
  MSRDatabase& database = *parts_.database;
  if (platform::Status deleted = database.deleteRawEventsWithMaxRowID(maxRowID); !deleted) {
    monitor().logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", maxRowID, deleted.error());
    return false;
  }
  auto remains = database.containsRawEventWithMetadataFingerprint(fingerprint);
  if (!remains) {
    monitor().logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error", fingerprint,
                           remains.error());
    return false;
  }
  if (!*remains) {
    if (platform::Status deleted = database.deleteRawEventMetadataWithMetadataFingerprint(fingerprint); !deleted) {
      monitor().logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error", fingerprint,
                             deleted.error());
      return false;
    }
  }
  return true;
}

// The upload: when to send (one alarm, retries that double, back-off, suspension), what to send (a prefix
// of the bundle queue of one app and one device, stamped at upload time) and what a response means.
#include <cmath>
#include <limits>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/storage/MSRDigest.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "measurement/upload/MSRRawEventMetadata.h"
#include "platform/clock/Clock.h"

namespace {

// Machine epsilon for double. isZero treats any value smaller than it in magnitude as zero, and
// that is how an unset timestamp or "no next time" is recognised.
constexpr double kEpsilon = 2.220446049250313e-16;
// Uploads stop for one hour after a failed deletion of uploaded bundles, measured against
// secondsSinceBoot.
constexpr double kSuspensionSeconds = 3600;
// Used when the computed delay is zero, so the alarm is armed for 1 ms.
constexpr double kMinimumAlarmDelay = 0.001;
constexpr std::int32_t kBatchBundlesField = 0;

bool isZero(double value) { return std::fabs(value) < kEpsilon; }

std::string nonEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

// Used on every path that schedules nothing: cancels the alarm, ends the background task, and
// either registers this object as reachability delegate, so a network change calls
// reachabilityDidChange, or clears the delegate.
void MSRMeasurementUpload::cancelScheduleAndWatchReachability(bool watch) {
  if (parts_.network) {
    parts_.network->setReachabilityDelegate(watch ? std::weak_ptr<DUUNetworkReachabilityDelegate>(weak_from_this())
                                                  : std::weak_ptr<DUUNetworkReachabilityDelegate>());
  }
  parts_.alarm->cancel();
  parts_.links->terminateBackgroundTask();
}

// Must run on the background thread. It checks suspension, pending data, a next upload time and
// the network in that order, then applies back-off and arms a single alarm that runs uploadData on
// the worker queue.
void MSRMeasurementUpload::updateSchedule() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule", &monitor());
  if (suspendedSince_) {
    // Boot-relative seconds keep the one-hour suspension independent of wall-clock changes. Once
    // the hour has passed the mark is cleared and scheduling continues.
    const double elapsed = std::fabs(secondsSinceBoot() - *suspendedSince_);
    if (elapsed < kSuspensionSeconds) {
      monitor().logWithLevel(3, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
                             kSuspensionSeconds - elapsed);
      cancelScheduleAndWatchReachability(false);
      return;
    }
    suspendedSince_.reset();
  }
  if (!parts_.links->hasDataToUpload()) {
    parts_.remoteConfig->activateNewSnapshot();
    monitor().logWithLevel(8, 23024, "No data to upload. Upload task will not be scheduled");
    cancelScheduleAndWatchReachability(false);
    return;
  }
  double next = nextUploadingTime();
  if (isZero(next)) {
    monitor().logWithLevel(8, 23025, "No next uploading time. Upload task will not be scheduled");
    cancelScheduleAndWatchReachability(false);
    return;
  }
  // Without a network, watching reachability is the only way scheduling resumes from here.
  if (!networkConnected()) {
    monitor().logWithLevel(8, 23026, "No network. Upload task will not be scheduled");
    cancelScheduleAndWatchReachability(true);
    return;
  }
  if (parts_.network) parts_.network->setReachabilityDelegate({});

  const double now = platform::clock::wallTime();
  const double backoff = parts_.persistedConfig->lastBackoffTimestamp();
  const double backoffInterval = parts_.remoteConfig->settings().uploadingBackoffInterval();
  // Back-off holds until its interval has passed. With backoff at 1000, interval 600 and now 1200,
  // 600 exceeds 200, so next becomes at least 1600.
  if (!isZero(backoff) && backoffInterval > now - backoff) next = std::max(backoff + backoffInterval, next);

  // An armed alarm is never pushed later: only an earlier time replaces it.
  if (auto armed = parts_.alarm->scheduledTimestamp(); armed && !isZero(*armed) && next >= *armed) {
    monitor().logWithLevel(8, 23027,
                           "Do not schedule an upload task. Task already exists. Will be executed in seconds",
                           *armed - now);
    return;
  }
  double delay = next - now;
  if (isZero(delay)) delay = kMinimumAlarmDelay;
  std::weak_ptr<MSRMeasurementUpload> weak = weak_from_this();
  // The alarm callback only hops onto the worker queue, because uploadData must run on the
  // background thread. Both closures hold weak references, so a destroyed object turns them into
  // no-ops.
  parts_.alarm->runAfterDelay(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->parts_.scheduler->scheduleOnWorkerQueueBlockID("MSRMeasurement:1643", [weak] {
      if (auto engine = weak.lock()) engine->uploadData();
    });
  });
  monitor().logWithLevel(8, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
}

// Returns the wall time of the next upload, or 0 when no data time is known or all retries are
// used up. updateSchedule treats 0 as nothing to schedule.
double MSRMeasurementUpload::nextUploadingTime() {
  MSRDatabase& database = *parts_.database;
  MSRRemoteConfigSettings& settings = parts_.remoteConfig->settings();
  const double lastSuccess = parts_.persistedConfig->lastSuccessfulUploadTimestamp();
  const double lastFailure = parts_.persistedConfig->lastFailedUploadTimestamp();

  double latestRawEvent = 0;
  // A failed query is logged and counted as time 0, leaving the other query to decide.
  if (auto time = database.queryLatestRawEventTime(); !time) {
    monitor().logWithLevel(5, 23029, "Failed to query latest raw event time. Error", time.error());
  } else {
    latestRawEvent = time->value_or(0);
  }
  double latestBundle = 0;
  if (auto time = database.queryLatestBundleTime(); !time) {
    monitor().logWithLevel(5, 23030, "Failed to query latest bundle time. Error", time.error());
  } else {
    latestBundle = time->value_or(0);
  }
  const double latest = std::max(latestBundle, latestRawEvent);
  if (isZero(latest)) return 0;

  const bool debugMode = monitor().isDebugModeEnabled();
  // Debug mode counts as real-time. Otherwise, real-time bundles or real-time raw events select
  // the real-time interval, and a failed query counts as none.
  bool realtime = debugMode;
  if (!realtime) {
    if (auto bundles = database.containsRealtimeBundles(); !bundles) {
      monitor().logWithLevel(5, 23031, "Failed to query for real-time bundle indicator. Error", bundles.error());
    } else {
      realtime = *bundles;
    }
  }
  if (!realtime) {
    if (auto raw = database.containsRealtimeRawEvents(); !raw) {
      monitor().logWithLevel(5, 23032, "Failed to query for real-time raw event indicator. Error", raw.error());
    } else {
      realtime = *raw;
    }
  }
  const double interval = realtime ? settings.uploadingRealTimeInterval() : settings.uploadingInterval();
  const double now = platform::clock::wallTime();
  // Data stamped in the future (a clock set back) is mirrored into the past instead of delaying forever.
  const double base = now - std::fabs(latest - now);
  // Within one interval of the last success, the next upload waits for that interval to end; for
  // example, interval 3600 with a success 1000 s ago gives now + 2600. Otherwise it is the initial
  // delay after the newest data.
  double candidate = std::fabs(now - lastSuccess) < interval ? lastSuccess + interval
                                                               : base + settings.uploadingInitialDelayInterval();
  // A failure at or after the newest data takes the retry path, where each retry adds
  // retryInterval doubled per attempt. With 30 s and 3 retries, candidate grows by 30, 60 and 120,
  // and the first sum past lastFailure is returned; if none passes, 0 stops scheduling.
  if (lastFailure >= base) {
    const std::int32_t retries = settings.uploadingRetryCount();
    const double retryInterval = settings.uploadingRetryInterval();
    for (std::int32_t i = 0; i < retries; ++i) {
      candidate += std::ldexp(retryInterval, i);
      if (candidate > lastFailure) return candidate;
    }
    return 0;
  }
  // Debug mode caps the wait at the debug interval after the newest data; this cap is not reached
  // on the retry path.
  if (debugMode) return std::min(candidate, base + settings.uploadingDebugModeInterval());
  return candidate;
}

// Uploads at once when connected with data waiting; otherwise updateSchedule decides.
void MSRMeasurementUpload::uploadDataOrRegisterAlarm() {
  if (networkConnected() && parts_.links->hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

// Ready only when neither this object nor the network client has a request in flight. A pending
// flag without a busy client is logged but still reports not ready.
bool MSRMeasurementUpload::isNetworkReadyForRequest() const {
  const bool clientBusy = parts_.network && parts_.network->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !clientBusy;
  if (!clientBusy) monitor().logWithLevel(1, 23041, "Analytics is uploading but network is not uploading");
  return false;
}

// Called as reachability delegate. Scheduling moves to the worker queue because updateSchedule
// checks that it is on the background thread.
void MSRMeasurementUpload::reachabilityDidChange() {
  std::weak_ptr<MSRMeasurementUpload> weak = weak_from_this();
  parts_.scheduler->scheduleOnWorkerQueueBlockID("MSRMeasurement:980", [weak] {
    if (auto self = weak.lock()) self->updateSchedule();
  });
}

// Keeps the leading bundles that share the given app ID and match the device ID, stopping at the
// first that does not. For app IDs A, A, B, A only the first two are kept and the rest stay
// queued. Giving both device IDs is rejected with an empty result.
std::vector<MSRMeasurementUpload::QueuedPair> MSRMeasurementUpload::filteredBundlesWithCompatibleAppID(
    const std::optional<std::string>& appID, const std::optional<std::string>& resettableDeviceID,
    const std::optional<std::string>& vendorDeviceID, const std::vector<QueuedPair>& bundles) {
  namespace f = msr_bundle_field;
  const std::string resettable = nonEmpty(resettableDeviceID);
  const std::string vendor = nonEmpty(vendorDeviceID);
  if (!resettable.empty() && !vendor.empty()) {
    monitor().logWithLevel(2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const std::string deviceID = !resettable.empty() ? resettable : vendor;
  const std::int32_t deviceField = !resettable.empty() ? f::kResettableDeviceID : f::kVendorDeviceID;
  std::vector<QueuedPair> compatible;
  for (const QueuedPair& pair : bundles) {
    const std::string bundleDevice = nonEmpty(NANOMessageGetString(*pair.bundle, deviceField));
    const bool sameApp = nonEmpty(NANOMessageGetString(*pair.bundle, f::kAppID)) == nonEmpty(appID);
    // An empty device ID on either side matches anything. Which field is compared depends on which
    // filter ID was given.
    const bool sameDevice = bundleDevice.empty() || deviceID.empty() || bundleDevice == deviceID;
    if (!sameApp || !sameDevice) break;
    compatible.push_back(pair);
  }
  return compatible;
}

// Must run on the background thread. It bundles raw events while the configuration is not expired,
// queries queued bundles within the count and size limits, stamps and filters them, and posts one
// batch whose completion runs networkUploadCompletionHandler.
void MSRMeasurementUpload::uploadData() {
  namespace f = msr_bundle_field;
  MSRScheduler::checkOnBackgroundThreadWithMethodName("uploadData", &monitor());
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  MSRRemoteConfigSettings& settings = remoteConfig.settings();
  MSRPersistedConfig& persisted = *parts_.persistedConfig;
  if (suspendedSince_) {
    updateSchedule();
    return;
  }
  monitor().logWithLevel(8, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    monitor().logWithLevel(8, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (!networkConnected() || !parts_.network) {
    monitor().logWithLevel(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  if (!remoteConfig.isExpired()) {
    const std::int32_t maxBundles = settings.maxBundlesCreatedPerIteration();
    // Bundles raw events until the configured maximum is reached or bundleRawEvents returns false;
    // all the work is in the loop condition.
    for (std::int32_t i = 0; i < maxBundles && bundleRawEvents(); ++i) {
    }
  }
  auto queued = parts_.database->queryBundlesWithCountLimit(settings.uploadMaxBundlesLimit(),
                                                            settings.uploadMaxSizeLimitBytes());
  if (!queued) {
    monitor().logWithLevel(1, 23036, "Failed to query bundles. Error", queued.error());
    parts_.links->terminateBackgroundTask();
    return;
  }
  // An empty queue either refreshes an expired configuration through fetchRemoteConfig or ends the
  // background task.
  if (queued->empty()) {
    remoteConfig.activateNewSnapshot();
    monitor().logWithLevel(8, 23037, "No data to upload");
    if (remoteConfig.isExpired()) {
      fetchRemoteConfig();
    } else {
      parts_.links->terminateBackgroundTask();
    }
    return;
  }

  const std::optional<std::string> signals = parts_.links->consentSignals();
  const bool gate = settings.gateIDFAOnATTMASEnabled();
  const MSRBundleIdentityFacts identity = parts_.links->bundleIdentityFacts();
  std::vector<QueuedPair> bundles;
  for (const MSRDatabase::QueuedBundle& item : *queued) {
    MSRAddConsentAndIdentifiersToBundle(*item.bundle, signals, gate, identity);
    bundles.push_back({item.bundle, item.rowID});
  }
  const double now = platform::clock::wallTime();
  if (const double lastSuccess = persisted.lastSuccessfulUploadTimestamp(); !isZero(lastSuccess)) {
    monitor().logWithLevel(8, 23038, "Uploading events. Elapsed time since last successful upload (s)",
                           std::fabs(now - lastSuccess));
  }

  std::optional<std::string> resettable;
  std::optional<std::string> vendor;
  // The device ID filter comes from the first bundle that carries either ID, checking the
  // resettable ID first in each bundle. The app ID filter comes from the front bundle, which
  // exists because the queue is not empty.
  for (const QueuedPair& pair : bundles) {
    if (auto value = NANOMessageGetString(*pair.bundle, f::kResettableDeviceID); value && !value->empty()) {
      resettable = value;
      break;
    }
    if (auto value = NANOMessageGetString(*pair.bundle, f::kVendorDeviceID); value && !value->empty()) {
      vendor = value;
      break;
    }
  }
  auto kept = filteredBundlesWithCompatibleAppID(NANOMessageGetString(*bundles.front().bundle, f::kAppID), resettable,
                                                 vendor, bundles);

  const std::int64_t uploadMillis = MSRMillisecondsFromSeconds(now);
  const std::vector<std::string> dataControls = remoteConfig.dataControls();
  const bool checksum = settings.checksumEnabled();
  std::vector<std::shared_ptr<MSRPBMeasurementBundle>> batchBundles;
  std::vector<std::int64_t> rowIDs;
  for (const QueuedPair& pair : kept) {
    MSRPBMeasurementBundle& bundle = *pair.bundle;
    NANOMessageSetInt64(bundle, f::kUploadingZezVersion, MSRIdentity::rovEravaruzodoLibraryVersion());
    NANOMessageSetInt64(bundle, f::kUploadTimestamp, uploadMillis);
    MSRApplyDataControlsToBundle(bundle, dataControls, identity);
    // The checksum is taken over the serialized bundle after the version, timestamp and data
    // controls are set, so it covers those values.
    if (checksum) {
      const auto bytes = bundle.protoBuffer().value_or(std::vector<std::uint8_t>{});
      NANOMessageSetInt64(bundle, f::kChecksum,
                          msr_64LSBMD5(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    batchBundles.push_back(pair.bundle);
    rowIDs.push_back(pair.rowID);
  }
  auto batch = MSRPBMeasurementBatch::initWithMessageInfo();
  if (batchBundles.empty() || !batch) {
    // The row IDs are recorded here too. With no kept bundles the list is empty, and
    // setUploadInProgressWithBundleIDs ignores it.
    setUploadInProgressWithBundleIDs(rowIDs);
    parts_.links->terminateBackgroundTask();
    return;
  }
  NANOMessageSetArray(*batch, kBatchBundlesField, batchBundles);
  const auto payload = batch->protoBuffer().value_or(std::vector<std::uint8_t>{});
  monitor().logWithLevel(7, 23039, "Measurement data sent to network. Timestamp (ms), data", uploadMillis,
                         static_cast<std::int64_t>(batchBundles.size()));
  // The sent rows are remembered so the completion can delete them on success or raise their retry
  // count on failure.
  setUploadInProgressWithBundleIDs(rowIDs);

  // The upload counts as failed until a success clears this mark, so if no completion arrives,
  // nextUploadingTime stays on the retry path.
  persisted.setLastFailedUploadTimestamp(now);
  isNetworkRequestPending_ = true;
  parts_.network->setTimeoutInterval(settings.networkTimeout());
  std::weak_ptr<MSRMeasurementUpload> weak = weak_from_this();
  auto session = parts_.network->postURL(
      requestURL(remoteConfig.uploadURL()), payload, parts_.scheduler->workerQueue(), false,
      [weak](const DUUNetwork::HTTPResponse& response, const DUUNetwork::ResponseData&,
             const std::optional<platform::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        self->isNetworkRequestPending_ = false;
        self->networkUploadCompletionHandler(response, error);
      });
  if (!session || session->empty()) {
    // The completion still reports the failure; the sent rows stay recorded so that it counts their retry.
    monitor().logWithLevel(2, 23040, "Unable to create network session.");
  }
}

// Refuses an empty list and will not overwrite the non-empty list of an unfinished upload; the
// completion handler resets the list.
void MSRMeasurementUpload::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs) {
  if (rowIDs.empty()) {
    monitor().logWithLevel(2, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (uploadingBundleIDs_ && !uploadingBundleIDs_->empty()) {
    monitor().logWithLevel(2, 23047, "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = rowIDs;
}

// Raises the retry count of the rows in the current upload, so it must be called before
// uploadingBundleIDs_ is reset.
void MSRMeasurementUpload::incrementRetryCounter() {
  MSRDatabase::RowIDs ids;
  for (std::int64_t id : uploadingBundleIDs_.value_or(std::vector<std::int64_t>{})) ids.emplace_back(id);
  if (platform::Status raised = parts_.database->incrementRetryCounterForBundlesWithIDs(ids); !raised) {
    monitor().logWithLevel(2, 23166, "Failed to update the bundles' retry counts. Error", raised.error());
  }
}

// Any status other than 200 or 204, including 0 for no response, is a failure.
void MSRMeasurementUpload::networkUploadCompletionHandler(const DUUNetwork::HTTPResponse& response,
                                                          const std::optional<platform::Error>& error) {
  MSRPersistedConfig& persisted = *parts_.persistedConfig;
  const long status = response ? response->statusCode : 0;
  const double now = platform::clock::wallTime();
  if (status != 200 && status != 204) {
    persisted.setLastFailedUploadTimestamp(now);
    if (status == 503 || status == 429) persisted.setLastBackoffTimestamp(now);
    monitor().logWithLevel(7, 23043, "Network upload failed. Will retry later. Code, error",
                           static_cast<std::int64_t>(status), error ? MSRMonitorContext(*error) : MSRMonitorContext());
    // On failure the rows stay queued with a higher retry count, and the schedule is recomputed
    // from the new failure mark.
    incrementRetryCounter();
    uploadingBundleIDs_.reset();
    updateSchedule();
    return;
  }
  monitor().logWithLevel(7, 23044, "Successful upload. Got network response. Code, size",
                         static_cast<std::int64_t>(status), response->expectedContentLength());
  persisted.setLastSuccessfulUploadTimestamp(now);
  persisted.setLastFailedUploadTimestamp(0);
  persisted.setLastBackoffTimestamp(0);
  // Scheduling runs here, before the sent rows are deleted.
  updateSchedule();
  MSRDatabase::RowIDs ids;
  for (std::int64_t id : uploadingBundleIDs_.value_or(std::vector<std::int64_t>{})) ids.emplace_back(id);
  if (!MSRRemoveBundlesFromDatabaseWithIDs(*parts_.database, ids, monitor())) {
    monitor().logWithLevel(1, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
                           kSuspensionSeconds);
    // A failed deletion leaves the sent rows queued, so uploads are suspended for an hour, counted
    // from boot-relative seconds.
    suspendedSince_ = secondsSinceBoot();
  } else {
    suspendedSince_.reset();
  }
  uploadingBundleIDs_.reset();
  // The follow-up order is: more data uploads again; an expired configuration calls uploadData,
  // which reaches fetchRemoteConfig when the queue is empty; then a postponed conversion request
  // is handled; otherwise the upload is rescheduled.
  if (networkConnected() && parts_.links->hasDataToUpload()) {
    uploadData();
  } else if (parts_.remoteConfig->isExpired()) {
    uploadData();
  } else if (parts_.links->takePostponedConversionRequest()) {
    parts_.links->retrieveConversionResponse();
  } else {
    updateSchedule();
  }
}

// Deletes the given rows and logs any database error. The boolean result lets callers react, as
// networkUploadCompletionHandler does by suspending uploads.
bool MSRRemoveBundlesFromDatabaseWithIDs(MSRDatabase& database, const MSRDatabase::RowIDs& rowIDs,
                                         MSRMonitor& monitor) {
  platform::Status deleted = database.deleteBundlesWithRowIDs(rowIDs);
  if (!deleted) {
    monitor.logWithLevel(1, 23122, "Failed to delete bundles from database. Error", deleted.error());
    return false;
  }
  return true;
}

#pragma once
// The measurement engine's road from stored raw events to the network, on the engine's worker queue:
// bundling raw events into queued upload bundles (with aggregates, audience results and sampling), the
// measurement configuration fetch, and the upload schedule with its retries, back-off and suspension.
// Every method but reachabilityDidChange runs on the worker queue; nothing here takes a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/storage/MSRDatabase.h"
#include "measurement/upload/MSRUploadEngineLinks.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform/foundation/Error.h"

class MSRAlarm;
class MSRAudience;
class MSRAudienceTimestampsCache;
class MSRMonitor;
class MSRPersistedConfig;
class MSRRemoteConfig;
class MSRScheduler;

// Deletes queued bundles that were delivered; false (after logging 23122) when the database refuses.
bool MSRRemoveBundlesFromDatabaseWithIDs(MSRDatabase& database, const MSRDatabase::RowIDs& rowIDs,
                                         MSRMonitor& monitor);

struct MSRMeasurementUploadParts {
  std::shared_ptr<MSRDatabase> database;
  std::shared_ptr<MSRRemoteConfig> remoteConfig;
  std::shared_ptr<MSRPersistedConfig> persistedConfig;
  std::shared_ptr<MSRAudience> audience;
  std::shared_ptr<MSRScheduler> scheduler;
  std::shared_ptr<DUUNetwork> network;
  std::shared_ptr<MSRAlarm> alarm;  // made on the worker queue when empty
  std::shared_ptr<MSRUploadEngineLinks> links;
  MSRMonitor* monitor = nullptr;  // the process-wide monitor when empty
  // Whether the network can be used; the network client's reachability when empty.
  std::function<bool()> isNetworkConnected;
  // A uniformly random integer in [0, rate); the system's generator when empty.
  std::function<std::uint32_t(std::uint32_t rate)> randomBelow;
  // The main bundle's identifier, the app ID of last resort in a bundle.
  std::string bundleIdentifier;
  // The URL a request really goes to; the URL itself when empty (tests point it at a local server).
  std::function<std::string(const std::string& url)> requestURL;
};

class MSRMeasurementUpload : public DUUNetworkReachabilityDelegate,
                             public std::enable_shared_from_this<MSRMeasurementUpload> {
 public:
  using Events = std::vector<std::shared_ptr<MSRPBEvent>>;

  static std::shared_ptr<MSRMeasurementUpload> make(MSRMeasurementUploadParts parts);
  // A pending upload alarm keeps itself alive until it fires, so the upload stops it when it goes.
  ~MSRMeasurementUpload() override;

  // ---- bundling ----
  // Builds at most one bundle in one transaction; true when raw events were consumed (a bundle was queued
  // or every event was sampled away).
  bool bundleRawEvents();
  // The sampling pass over a bundle's events; none (and the error) when the aggregates cannot be read or
  // written.
  std::optional<Events> sampleEvents(const Events& events, platform::Error* error);

  // ---- configuration fetch ----
  void fetchRemoteConfig();

  // ---- upload ----
  void updateSchedule();
  // Seconds since 1970; 0 when nothing is to be scheduled.
  double nextUploadingTime();
  void uploadDataOrRegisterAlarm();
  void uploadData();
  bool isNetworkReadyForRequest() const;
  void reachabilityDidChange() override;

  // Lifts (0) or keeps the suspension of uploads; the bundler lifts it after consuming raw events.
  void setSuspendedUploadTimestamp(double secondsSinceBoot);
  bool isUploadSuspended() const { return suspendedSince_.has_value(); }
  bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
  // Another request of the engine (an on-device conversion query, the deferred deep link) holds the
  // network: uploads and configuration fetches wait until it is cleared.
  void setNetworkRequestPending(bool pending) { isNetworkRequestPending_ = pending; }

  struct QueuedPair {
    std::shared_ptr<MSRPBMeasurementBundle> bundle;
    std::int64_t rowID = 0;
  };
  // The leading run of bundles of one app and one device.
  std::vector<QueuedPair> filteredBundlesWithCompatibleAppID(const std::optional<std::string>& appID,
                                                             const std::optional<std::string>& resettableDeviceID,
                                                             const std::optional<std::string>& vendorDeviceID,
                                                             const std::vector<QueuedPair>& bundles);

  explicit MSRMeasurementUpload(MSRMeasurementUploadParts parts);

 private:
  struct RawRun;
  // bundling
  bool bundleOneRun(bool& consumed);
  std::optional<std::vector<MSRRawEventData>> rawEventsWithMetadataFingerprint(std::int64_t fingerprint);
  std::optional<std::vector<MSRRawEventData>> processRawEvents(const std::vector<MSRRawEventData>& rawEvents,
                                                               std::int64_t fingerprint);
  bool checkConversion(MSRDatabaseEvent& event, MSRDailyCounts& counts);
  bool checkRealtime(MSRDatabaseEvent& event, MSRDailyCounts& counts);
  void validatePurchaseEvent(MSRDatabaseEvent& event);
  // NO only when the audiences' session-start work failed, which fails the bundling pass; a failed
  // engagement update is logged and does not.
  bool evaluationTimeFromRawEvents(const std::vector<MSRRawEventData>& rawEvents, MSRPBMeasurementBundle& bundle);
  bool updateUserEngagement(std::int64_t engagement, MSRPBMeasurementBundle& bundle, bool sessionScoped);
  std::optional<std::vector<MSRDatabaseEvent>> eventsAfterUpdatingEventAggregates(
      const std::vector<MSRDatabaseEvent>& events, MSRAudienceTimestampsCache& cache);
  bool updateAppMetadataForBundle(MSRPBMeasurementBundle& bundle, double start, double end);
  void addBundleMetadataIntoBundle(MSRPBMeasurementBundle& bundle, double start, double end);
  bool deleteConsumedRawEvents(std::int64_t fingerprint, std::int64_t maxRowID);
  std::int32_t dayNumber() const;
  // sampling
  bool canEventBeSampled(const MSRPBEvent& event);
  std::uint32_t randomBelow(std::uint32_t rate) const;
  // configuration fetch
  void networkRemoteConfigFetchCompletionHandler(const DUUNetwork::HTTPResponse& response,
                                                 const DUUNetwork::ResponseData& data,
                                                 const std::optional<platform::Error>& error);
  bool storeMeasurementConfig(const platform::Value::Data& body);
  // upload
  void networkUploadCompletionHandler(const DUUNetwork::HTTPResponse& response,
                                      const std::optional<platform::Error>& error);
  void incrementRetryCounter();
  void setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs);
  void cancelScheduleAndWatchReachability(bool watch);
  bool networkConnected() const;
  std::string requestURL(const std::string& url) const;
  double secondsSinceBoot() const;

  MSRMonitor& monitor() const;

  MSRMeasurementUploadParts parts_;
  std::optional<double> suspendedSince_;  // seconds since boot; none while uploads are not suspended
  bool isNetworkRequestPending_ = false;
  std::optional<std::vector<std::int64_t>> uploadingBundleIDs_;
  std::optional<std::int64_t> unreadableRawRowID_;  // the oldest raw row of a run, when it cannot be read
};

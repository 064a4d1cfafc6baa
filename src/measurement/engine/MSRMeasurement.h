#pragma once
// The measurement engine: one object per process that owns the measurement database, the remote
// configuration, the audience evaluator, the session reporter, the worker-queue scheduler and the upload
// alarm, and through which every event and user property passes. It starts on its worker queue the first
// time it is enabled (consent, identity, the decision to wipe stored data, opening the database, building
// the components) and then writes the automatic lifecycle events. Every event takes the same chain on the
// worker queue: allowlist, sessions, de-duplication, conditional user properties, blocklist, event editing,
// and one database transaction that applies the daily limits and writes the raw event.
//
// Methods whose names end in OnWorkerQueue, and the steps they call, run on the worker queue only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/MSRMeasurementPeers.h"
#include "measurement/engine/MSRSessionReporter.h"
#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/purchases/MSRStoreTypes.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform/notifications/NotificationCenter.h"

class MSRAlarm;
class MSRAudience;
class MSRDatabase;
class MSRIdentity;
class MSRMonitor;
class MSRPersistedConfig;
class MSRRemoteConfig;
class MSRRemoteConfigExperimentClient;
class MSRRemoteConfigSettings;
class MSRRemoteConfigStorage;
class MSRScheduler;
class MSRUserDefaults;

inline constexpr const char* kMSRMeasurementDatabaseName = "duzeva-app-measurement.sql";
inline constexpr const char* kMSRStoredDeepLinkKey = "/duzeva/measurement/deep_link";
inline constexpr const char* kMSRStoredDeepLinkTimestampKey = "/duzeva/measurement/deep_link_timestamp_seconds";
inline constexpr std::int32_t kMSRMaxUserPropertiesPerOrigin = 25;
// What the application shell posts once it has launched, when it comes to the front and when it is about
// to leave it.
inline constexpr const char* kMSRMeasurementAppDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* kMSRMeasurementAppDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* kMSRMeasurementAppWillResignActiveNotification =
    "NSApplicationWillResignActiveNotification";
// The remote-config library that owns the feature rollouts registers a class of this name when linked in.
inline constexpr const char* kMSRRemoteConfigSDKClassName = "DZORemoteConfig";
// The configuration is fetched again on activation once it is this old (seconds).
inline constexpr double kMSRRemoteConfigRefreshOnActivationInterval = 604800;

// Whoever wants to hear from the engine; held weakly.
class MSRMeasurementDelegate {
 public:
  virtual ~MSRMeasurementDelegate() = default;
};

// Everything the engine is made with; empty members fall back to the process's own objects.
struct MSRMeasurementOptions {
  std::string appID;
  bool isAnalyticsCollectionEnabled = true;
  bool isAnalyticsCollectionDeactivated = false;
  std::set<std::string> safelistedEvents;  // empty: no allowlist
  std::string databaseName = kMSRMeasurementDatabaseName;
  std::shared_ptr<MSRPersistedConfig> persistedConfig;  // empty: the shared one
  std::shared_ptr<MSRScheduler> scheduler;              // empty: the worker queue "com.duzeva.vove.worker"
  std::shared_ptr<MSRAlarm> alarm;                      // empty: "Measurement timer" on the worker queue
  std::function<std::shared_ptr<MSRIdentity>()> identity;  // empty: the shared identity
  std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient;
  std::shared_ptr<MSRUserDefaults> standardUserDefaults;  // where a stored campaign link is kept
  MSRMeasurementPeers peers;
  MSRMonitor* monitor = nullptr;  // empty: the process-wide monitor
  // empty: a client watching the measurement host (none, after 23010, when it cannot be made)
  std::shared_ptr<DUUNetwork> network;
  platform::notifications::NotificationCenter* notificationCenter = nullptr;  // empty: the default centre
};

class MSRMeasurement : public DUUNetworkLoggerDelegate, public std::enable_shared_from_this<MSRMeasurement> {
 public:
  // ---- the process-wide instance ----
  using WhenPublished = std::function<void(std::shared_ptr<MSRMeasurement>)>;
  // Creates the shared instance once per process; an empty app ID leaves the process without one. The
  // engine is published, then handed to whenPublished, and only then is its enabling decision queued.
  static void initializeSharedInstance(MSRMeasurementOptions options, const WhenPublished& whenPublished = {});
  static bool hasSharedInstance();
  static std::shared_ptr<MSRMeasurement> sharedInstance();
  static MSRMonitor& monitor();
  // The shared instance's configuration, or the default one.
  static std::shared_ptr<MSRRemoteConfig> remoteConfig();

  // Empty (logged, 23170) for an empty app ID. Queues the enabling decision on the worker queue.
  static std::shared_ptr<MSRMeasurement> make(MSRMeasurementOptions options);
  ~MSRMeasurement() override;

  // ---- switching on and off ----
  bool shouldEnableMeasurement() const;
  void setEnabled(bool enabled);  // any thread
  void setEnabledOnWorkerQueue(bool enabled);
  bool startMeasurementOnWorkerQueue();
  bool didInitializeComponents() const;
  bool shouldWipeDataWithAppID(const std::string& appID, const std::optional<std::string>& appIDFromZEZ,
                               const std::optional<std::string>& appIDFromDaDav,
                               const std::optional<std::string>& persistedAppIDFromZEZ,
                               const std::optional<std::string>& persistedAppIDFromDaDav);
  void setProspectiveConsentSettings();
  void updatePersistedAppIDFromZEZAndDaDav();
  void setSessionTimeoutInterval(double seconds);  // any thread

  // ---- automatic lifecycle events ----
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  void reportStoredCampaignEventOnWorkerQueue(std::optional<std::int64_t> clickTimestampMillis);
  // Any thread but the worker queue (23163 there): a link that opened the running application, reported
  // as a campaign on the worker queue.
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds);
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void backfillSessionNumber();
  static std::int64_t timestampMillisRoundedUpToNextHour(std::int64_t milliseconds);
  bool isVersionSameAsOriginalVersion() const;

  // ---- the event chain ----
  void handleInternalEventOnWorkerQueue(MSREvent event);
  void handleEventOnWorkerQueue(MSREvent event);
  std::optional<MSREvent> eventAfterSafelistingEvent(const MSREvent& event);
  bool dedupeSubscriptionEvent(const MSREvent& event);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const MSREvent& event);
  MSREvent appExceptionEventWithDazozovaFeatureRollouts(MSREvent event);
  void writeEventOnWorkerQueue(MSREvent event);
  void writeFilteredEventOnWorkerQueue(MSREvent event);
  void writeSessionStartEventOnWorkerQueue(const MSREvent& event);
  void processSessionFromEvent(const MSREvent& event);

  // ---- raw-event storage and daily limits ----
  bool updateLifetimeValueWithEvent(const MSREvent& event);
  bool shouldProcessEvent(const MSREvent& event, MSRDailyCounts& dailyCounts, bool isPublicEvent);
  bool isRealtimeEvent(MSREvent& event, MSRDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(MSREvent& event);
  bool writeEvent(MSREvent& event, bool isPublicEvent, bool isRealtime);
  std::shared_ptr<MSRPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<MSRUserAttribute>& userAttributes);
  void logFirstOpenConsentedEvent(double timestamp);

  // ---- event logging and user properties ----
  // Any thread; each schedules one block on the worker queue and returns at once.
  using Interceptor = std::function<void(const std::string& origin, const std::string& name,
                                         const MSRParameterInput& parameters, double timestamp)>;
  using UserAttributeCallback = std::function<void(std::optional<MSRUserAttribute>)>;
  using UserPropertiesCallback = std::function<void(platform::Value::Dict)>;
  struct LogRequest {
    std::string origin;
    bool isPublicEvent = true;
    std::string name;
    MSRParameterInput parameters;
    double timestamp = 0;
    bool enabled = true;             // the facade's collection switch
    bool ignoreEnabled = false;
    bool ignoreInterceptor = false;
    Interceptor interceptor;         // may be empty
    MSRParameterInput addedScreenParameters;
  };
  void logEventWithOrigin(LogRequest request);
  void logEvent(std::optional<MSREvent> event);
  void setDefaultEventParameters(std::optional<platform::Value::Dict> parameters);
  void setUserAttribute(std::optional<MSRUserAttribute> attribute);
  void removeUserAttribute(std::optional<MSRUserAttribute> attribute);
  // The callbacks run on the background-priority global queue, never on the worker queue.
  void userAttributeWithName(std::string name, UserAttributeCallback callback);
  void userPropertiesIncludingInternal(bool includeInternal, UserPropertiesCallback callback);
  static void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(std::int32_t)> callback);

  void logEventOnWorkerQueueWithOrigin(const LogRequest& request);
  void logEventOnWorkerQueue(MSREvent event, bool notifyEventListeners);
  MSRParameterInput parametersWithAddedDefaultEventParameters(const MSRParameterInput& parameters);
  void handleSetDefaultEventParametersOnWorkerQueue(const std::optional<platform::Value::Dict>& parameters);
  void removeUserAttributeOnWorkerQueue(const std::string& name);
  double firstOpenTimestamp();
  void setUserAttributeOnWorkerQueue(const MSRUserAttribute& attribute);
  bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute);
  bool hasUserPropertyUserIDOnWorkerQueue();
  std::optional<std::string> previousFirstOpenCount();
  void setPreviousFirstOpenCount(const std::optional<std::string>& count);

  // ---- reset and data wipe ----
  // Any thread but the worker queue: wipes on the worker queue and waits.
  bool resetAnalyticsDataWithAppInstanceID(const std::optional<std::string>& appInstanceID);
  bool wipeoutAnalyticsDataAndResetComponents();
  bool hasDataToUpload();
  bool removeBundlesFromDatabaseWithIDs(const platform::Value::Array& rowIDs);

  // ---- application lifecycle, network log lines and purchases ----
  // Once per process, when the analytics library is registered (before the application can finish
  // launching): the launch is handled whether or not an engine exists by then. The handler runs on the
  // posting thread; a launch with user info keeps its link for the start-up, which reports it (a start-up
  // that ran before the launch finds it at the next launch).
  static void subscribeForAppDidFinishLaunchingNotifications(std::shared_ptr<MSRMeasurementLaunch> launch);
  static void handleAppDidFinishLaunching(const platform::notifications::Notification& notification);
  // Once, from the start-up; the handlers run on the posting thread.
  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent();
  void handleAppWillResignActiveEvent();
  void handleAppWillEnterForegroundNotification();
  void terminateBackgroundTask();
  static bool isDazozovaRemoteConfigSDKPresent();
  // The network client's levels (3 error … 7 debug) as the monitor's.
  static std::int64_t monitorLevelForNetworkLevel(std::int64_t level);
  using DUUNetworkLoggerDelegate::DUUNetwork_logWithLevel;
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                               const std::vector<DUUNetworkLogContext>& contexts) override;
  // Keeps the purchased transactions not reported before, in input order; the callback runs on the
  // default-priority global queue. Nothing is called back once the engine is gone.
  using PurchaseTransactionsCallback = std::function<void(std::vector<MSRStoreTransaction>)>;
  void filterPurchaseTransactions(std::vector<MSRStoreTransaction> transactions, PurchaseTransactionsCallback callback);

  // ---- accessors ----
  bool isEnabled() const { return enabled_; }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  void setIsAnalyticsCollectionEnabled(bool enabled) { isAnalyticsCollectionEnabled_ = enabled; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  void setIsAnalyticsCollectionDeactivated(bool deactivated) { isAnalyticsCollectionDeactivated_ = deactivated; }
  // The request state and the suspension belong to the upload (the upload-scheduler peer).
  bool isNetworkRequestPending() const;
  // Worker queue.
  void setIsNetworkRequestPending(bool pending);
  void setSuspendedUploadTimestamp(double secondsSinceBoot);
  const std::shared_ptr<DUUNetwork>& network() const { return network_; }
  std::shared_ptr<MSRMeasurementDelegate> measurementDelegate() const;
  void setMeasurementDelegate(std::weak_ptr<MSRMeasurementDelegate> delegate);
  const std::string& appID() const { return appID_; }
  const std::set<std::string>& safelistedEvents() const { return safelistedEvents_; }
  double initTimestamp() const { return initTimestamp_; }
  MSRScheduler& scheduler() const { return *scheduler_; }
  const std::shared_ptr<MSRAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<MSRPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  // Valid once the components are initialised (worker queue).
  const std::shared_ptr<MSRDatabase>& database() const { return database_; }
  const std::shared_ptr<MSRRemoteConfig>& remoteConfigInstance() const { return remoteConfig_; }
  // Any thread.
  std::shared_ptr<MSRRemoteConfig> publishedRemoteConfig() const;
  const std::shared_ptr<MSRIdentity>& identity() const { return identity_; }
  const std::shared_ptr<MSRAudience>& audience() const { return audience_; }
  // Any thread: a reset replaces the reporter on the worker queue.
  std::shared_ptr<MSRSessionReporter> sessionReporter() const;
  const MSRMeasurementPeers& peers() const { return peers_; }
  // The configuration's settings, or the default configuration's before the components exist.
  MSRRemoteConfigSettings& settings() const;

  explicit MSRMeasurement(MSRMeasurementOptions options);

 private:
  // make without the enabling decision queued.
  static std::shared_ptr<MSRMeasurement> build(MSRMeasurementOptions options);
  bool initializeComponents();
  void finishInitialization();
  // Worker queue: a new session reporter in place of the current one (start-up, reset).
  void replaceSessionReporter();
  void logInternalEvent(const std::string& name, const MSRParameters& parameters);
  void logErrorCodeEvent(std::int64_t code);
  void logErrorEvent(std::int64_t code, const std::string& name, std::int64_t maxLength);
  MSRParameterInput screenParameters() const;
  MSRUserDefaults& standardUserDefaults() const;
  bool deferredAnalyticsCollectionIsSet() const;

  MSRMonitor* monitor_;
  std::string databaseName_;
  std::atomic<bool> didInitializeComponents_{false};  // set on the worker queue, read anywhere
  std::shared_ptr<MSRAlarm> alarm_;
  std::shared_ptr<MSRAudience> audience_;
  std::shared_ptr<MSRDatabase> database_;
  std::shared_ptr<MSRRemoteConfigStorage> remoteConfigStorage_;
  std::shared_ptr<MSRIdentity> identity_;
  std::function<std::shared_ptr<MSRIdentity>()> identitySource_;
  std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  std::shared_ptr<MSRRemoteConfig> remoteConfig_;  // written once on the worker queue
  mutable std::mutex remoteConfigLock_;            // publishes remoteConfig_ to other threads
  std::shared_ptr<MSRRemoteConfigExperimentClient> experimentClient_;
  std::shared_ptr<MSRScheduler> scheduler_;
  std::shared_ptr<MSRSessionReporter> sessionReporter_;  // written on the worker queue
  mutable std::mutex sessionReporterLock_;                // publishes sessionReporter_ to other threads
  std::shared_ptr<MSRUserDefaults> standardUserDefaults_;
  MSRMeasurementPeers peers_;
  std::string previousZEZAppID_;
  double initTimestamp_ = 0;
  std::string appID_;
  std::set<std::string> safelistedEvents_;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  std::atomic<bool> isAnalyticsCollectionEnabled_;
  std::atomic<bool> isAnalyticsCollectionDeactivated_;
  std::shared_ptr<DUUNetwork> network_;
  platform::notifications::NotificationCenter* notificationCenter_;
  std::vector<platform::notifications::ObserverToken> lifecycleObservers_;
  mutable std::mutex measurementDelegateLock_;
  std::weak_ptr<MSRMeasurementDelegate> measurementDelegate_;
};

// Events of the ad network's origin and the two interop events skip the interceptor and the listeners.
bool MSREventBypassesInterceptor(const MSREvent& event);

// The event's parameters as the input of a new event.
MSRParameterInput MSRParameterInputFromParameters(const MSRParameters& parameters);
// The database's forms of an event and a user property, and back.
MSRDatabaseEvent MSRDatabaseEventFromEvent(const MSREvent& event);
MSRDatabaseUserAttribute MSRDatabaseUserAttributeFromAttribute(const MSRUserAttribute& attribute);
std::optional<MSRUserAttribute> MSRUserAttributeFromDatabase(const MSRDatabaseUserAttribute& attribute);

// Stored campaign links in the standard user defaults.
void MSRStoreDeepLink(MSRUserDefaults& defaults, const std::string& link);
bool MSRHasStoredDeepLink(MSRUserDefaults& defaults);
bool MSRIsStoredDeepLinkExpired(MSRUserDefaults& defaults, double ttl);
void MSRRemoveStoredDeepLink(MSRUserDefaults& defaults);

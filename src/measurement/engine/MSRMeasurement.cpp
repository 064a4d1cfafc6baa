// Creation of the engine, switching it on and off, and the one-time start-up on the worker queue.
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/engine/MSRMeasurementAudiences.h"

#include "app-configuration/DZOApp.h"
#include "measurement/audiences/MSRAudience.h"
#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRDatabaseSeamAdapters.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/core/RIZOderozuri.h"
#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSREngineLinks.h"
#include "measurement/identity/MSRIdentifiers.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"
#include "measurement/upload/MSRRawEventMetadata.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/foundation/CheckedMutex.h"
#include "platform/runtime/Runtime.h"

namespace {

// The lock guards these fields alone: the engine is made outside it, since making it waits on the
// persisted state's queue, whose work may ask for the engine.
struct SharedInstanceState {
  // Guards only the two fields below; build() runs outside it.
  platform::CheckedMutex mutex{"MSRMeasurement shared instance"};
  // Set by the first initializeSharedInstance call and never cleared, so each later call returns
  // at once, even when the first one failed or had an empty app ID.
  bool creationAttempted = false;
  // Stays null when creation was skipped or failed; callers must check before use.
  std::shared_ptr<MSRMeasurement> instance;
};

SharedInstanceState& sharedState() {
  // Allocated once and never freed, so the state and its mutex stay usable while static objects
  // are torn down at process exit.
  static auto* state = new SharedInstanceState;
  return *state;
}

// Absent and empty text both count as unset; the wipe rules and the carried app instance ID rely
// on that.
bool isSet(const std::optional<std::string>& text) { return text && !text->empty(); }

constexpr const char* kHintLink = "https://duzeva.com/measurement/debugging";

// The version the start names: the SDK's, from the public entry when the application links it, else the
// engine's own build constant.
std::string startedVersion(platform::runtime::Class* entry) {
  // Checks that the class method exists before sending it by name, so an entry linked without it
  // falls back to the build constant.
  if (entry && entry->classMethod(kRIZOderozuriTopLevelVersionSelector)) {
    return platform::runtime::send<RIZOderozuriTopLevelVersionSignature>(*entry, kRIZOderozuriTopLevelVersionSelector);
  }
  return kMSRLibraryVersionBuildConstant;
}

}  // namespace

// ---- the process-wide instance ------------------------------------------------------------------------------

void MSRMeasurement::initializeSharedInstance(MSRMeasurementOptions options, const WhenPublished& whenPublished) {
  auto& state = sharedState();
  {
    std::lock_guard lock(state.mutex);
    // Only the first caller goes on; concurrent or later callers return with no engine built.
    if (state.creationAttempted) return;
    state.creationAttempted = true;
  }
  // An empty app ID ends creation quietly here; build() would have logged it instead.
  if (options.appID.empty()) return;
  // Makes the process-wide monitor exist before build() logs through it.
  monitor();
  // Until it is published, the engine is not there for other callers, as before its creation began. Its
  // work looks for the published engine, so none of it is queued before.
  auto instance = build(std::move(options));
  // A failed build leaves instance null while creationAttempted stays true, so sharedInstance()
  // returns null without its warning.
  if (!instance) return;
  {
    std::lock_guard lock(state.mutex);
    state.instance = instance;
  }
  // Runs before setEnabled queues any worker work, so the callback sees the engine before its
  // start-up looks for it.
  if (whenPublished) whenPublished(instance);
  // Queues the start on the worker queue with the choice build() worked out from the persisted
  // state.
  instance->setEnabled(instance->wasEnabledDuringInitialization_);
}

bool MSRMeasurement::hasSharedInstance() {
  auto& state = sharedState();
  std::lock_guard lock(state.mutex);
  // True only after a build that succeeded; an attempt that returned early counts as false.
  return state.creationAttempted && state.instance != nullptr;
}

std::shared_ptr<MSRMeasurement> MSRMeasurement::sharedInstance() {
  auto& state = sharedState();
  std::lock_guard lock(state.mutex);
  if (!state.creationAttempted) {
    // Warns only when no configure call was made at all; a failed creation returns null without a
    // warning.
    monitor().logWithLevel(4, 23147,
                           "Didara Zuzovaviv iza Rarodudo has not been created. Please, configure Dazozova by "
                           "calling [DZOApp configure]");
  }
  return state.instance;
}

MSRMonitor& MSRMeasurement::monitor() { return MSRMeasurementMonitor(); }

std::shared_ptr<MSRRemoteConfig> MSRMeasurement::remoteConfig() {
  auto& state = sharedState();
  std::shared_ptr<MSRRemoteConfig> config;
  {
    std::lock_guard lock(state.mutex);
    // The engine's configuration exists only once initializeComponents has run on the worker
    // queue; before that, this is null.
    if (state.instance) config = state.instance->publishedRemoteConfig();
  }
  // Callers always get a configuration: the default instance stands in until the engine has made
  // its own.
  return config ? config : MSRRemoteConfig::defaultInstance();
}

// ---- creation -------------------------------------------------------------------------------------------

std::shared_ptr<MSRMeasurement> MSRMeasurement::make(MSRMeasurementOptions options) {
  // Builds an engine that is not published as the shared one, and starts it the same way
  // initializeSharedInstance does.
  auto engine = build(std::move(options));
  if (engine) engine->setEnabled(engine->wasEnabledDuringInitialization_);
  return engine;
}

std::shared_ptr<MSRMeasurement> MSRMeasurement::build(MSRMeasurementOptions options) {
  // A monitor passed in the options takes over all of this function's logging.
  MSRMonitor& log = options.monitor ? *options.monitor : monitor();
  if (options.appID.empty()) {
    log.logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  // A null entry means the application did not link the public entry class; that choice sets the
  // version source and the prefix of the switch names.
  platform::runtime::Class* entry = platform::runtime::lookUpClass(kDZOAnalyticsEntryClassName);
  log.logWithLevel(6, 23007, "Analytics v.%@ started", startedVersion(entry));
  if (entry) log.logWithLevel(8, 23222, "Build %lld", MSRIdentity::rovEravaruzodoLibraryVersion());
  // The switches are named after the entry the application calls.
  const std::string prefix = entry ? "RIZOderozuri" : "MSRAnalytics";
  const bool debug = log.isDebugModeEnabled();
  // With the prefix "RIZOderozuri" and debug logging on, the switch shown is
  // "-noRIZOderozuriDebugEnabled"; with it off, "-RIZOderozuriDebugEnabled".
  log.logWithLevel(6, 23008,
                   debug ? "To disable debug logging set the following application argument: %@"
                         : "To enable debug logging set the following application argument: %@",
                   (debug ? "-no" : "-") + prefix + "DebugEnabled", std::string(kHintLink));
  log.logWithLevel(7, 23009, "Debug logging enabled");
  const bool verbose = log.isVerboseLoggingEnabled();
  // Example: verbose on with no entry linked gives "-MSRAnalyticsVerboseLoggingDisabled".
  log.logWithLevel(7, 23207,
                   verbose ? "To disable verbose logging set the following application argument: %@"
                           : "To enable verbose logging set the following application argument: %@",
                   "-" + prefix + (verbose ? "VerboseLoggingDisabled" : "VerboseLoggingEnabled"),
                   std::string(kHintLink));

  if (!options.network) {
    options.network = DUUNetwork::init();
    // A missing network is logged but does not stop the build; the engine then runs with a null
    // network_, which the code below checks.
    if (!options.network) log.logWithLevel(1, 23010, "Failed to initialize network component");
  }
  // The scheduler, and the alarm on its worker queue, get options.monitor as given, which may be
  // null, not the fallback used for logging here.
  if (!options.scheduler) options.scheduler = std::make_shared<MSRScheduler>(kMSRWorkerQueueLabel, options.monitor);
  if (!options.alarm) {
    options.alarm = MSRAlarm::make(options.scheduler->workerQueue(), "Measurement timer", options.monitor);
  }
  if (!options.persistedConfig) options.persistedConfig = MSRPersistedConfig::sharedInstance();
  // Without persisted state there is no engine: the constructor and shouldEnableMeasurement read
  // it with no null check.
  if (!options.persistedConfig) return nullptr;

  auto engine = std::make_shared<MSRMeasurement>(std::move(options));
  if (engine->network_) {
    // The network's logging delegate is the engine itself; setting it needs the shared pointer, so
    // it cannot happen in the constructor.
    engine->network_->setLoggerDelegate(engine);
    engine->network_->setIsDebugModeEnabled(debug);
  }
  // Computed once here; initializeSharedInstance and make pass it to setEnabled after the engine
  // exists.
  engine->wasEnabledDuringInitialization_ = engine->shouldEnableMeasurement();
  return engine;
}

MSRMeasurement::MSRMeasurement(MSRMeasurementOptions options)
    : monitor_(options.monitor ? options.monitor : &monitor()),
      databaseName_(std::move(options.databaseName)),
      alarm_(std::move(options.alarm)),
      identitySource_(std::move(options.identity)),
      persistedConfig_(std::move(options.persistedConfig)),
      experimentClient_(std::move(options.experimentClient)),
      scheduler_(std::move(options.scheduler)),
      standardUserDefaults_(std::move(options.standardUserDefaults)),
      peers_(std::move(options.peers)),
      appID_(std::move(options.appID)),
      safelistedEvents_(std::move(options.safelistedEvents)),
      isAnalyticsCollectionEnabled_(options.isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(options.isAnalyticsCollectionDeactivated),
      network_(std::move(options.network)),
      notificationCenter_(options.notificationCenter ? options.notificationCenter
                                                     : &platform::notifications::NotificationCenter::defaultCenter()) {
  // Without an injected source, the identity is the shared one, fetched only when
  // initializeComponents runs.
  if (!identitySource_) identitySource_ = [] { return MSRIdentity::sharedInstance(); };
  // The first launch stores the load time; later launches reuse the stored number, so
  // initTimestamp_ keeps the first launch's value across restarts.
  if (auto stored = persistedConfig_->loadTimestampValue(); stored && stored->isNumber()) {
    initTimestamp_ = stored->doubleValue();
  } else {
    // The facade's load time is preferred; without a facade, the current wall time is used.
    initTimestamp_ = peers_.facade ? peers_.facade->loadTimestamp() : platform::clock::wallTime();
    persistedConfig_->setLoadTimestampValue(platform::Value(initTimestamp_));
  }
}

MSRMeasurement::~MSRMeasurement() {
  if (alarm_) alarm_->cancel();
  // Removes every observer added for foreground and background notifications, so none fires after
  // the engine is gone.
  for (const auto& token : lifecycleObservers_) notificationCenter_->removeObserver(token);
}

std::shared_ptr<MSRRemoteConfig> MSRMeasurement::publishedRemoteConfig() const {
  // remoteConfig_ is written on the worker queue and read from other threads, so both sides take
  // this lock.
  std::lock_guard lock(remoteConfigLock_);
  return remoteConfig_;
}

MSRRemoteConfigSettings& MSRMeasurement::settings() const {
  // The configuration, once made, lives as long as the engine, so its settings may be handed out.
  auto config = publishedRemoteConfig();
  // Falls back to the default settings until initializeComponents has published the engine's
  // configuration.
  return (config ? config : MSRRemoteConfig::defaultInstance())->settings();
}

// ---- switching on and off -------------------------------------------------------------------------------

bool MSRMeasurement::shouldEnableMeasurement() const {
  // Deactivation overrides both the persisted choice and the option.
  if (isAnalyticsCollectionDeactivated_) return false;
  switch (persistedConfig_->measurementEnabledState()) {
    // Persisted state 1 forces measurement on and 2 forces it off; any other value, such as no
    // stored choice, falls back to the option.
    case 1: return true;
    case 2: return false;
    default: return isAnalyticsCollectionEnabled_;
  }
}

void MSRMeasurement::setEnabled(bool enabled) {
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // The block holds only a weak reference, so a setEnabled queued after the engine is gone does
  // nothing.
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:562", [weak, enabled] {
    if (auto engine = weak.lock()) engine->setEnabledOnWorkerQueue(enabled);
  });
}

void MSRMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  // Must run on the worker queue: the start below and the component fields it sets depend on the
  // queue's one-at-a-time order.
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue", monitor_);
  // Deactivation blocks only enabling; a disable request still runs the shutdown steps below.
  if (enabled && isAnalyticsCollectionDeactivated_) {
    monitor_->logWithLevel(6, 23206, "Analytics collection deactivated");
    return;
  }
  // Only writes while the facade's deferred flag is false: disabling sets it, enabling leaves it
  // false, and once true it is not cleared here.
  if (!isAnalyticsCollectionDeactivated_ && peers_.facade && !peers_.facade->deferredAnalyticsCollection()) {
    peers_.facade->setDeferredAnalyticsCollection(!enabled);
  }
  enabled_ = enabled;
  if (enabled) {
    // A failed start leaves enabled_ true for now; the disable queued below later runs the off
    // path and sets it false.
    if (!startMeasurementOnWorkerQueue()) {
      monitor_->logWithLevel(0, 23011, "Failed to start Analytics. Analytics is disabled");
      setEnabled(false);
      return;
    }
    if (sessionReporter_) sessionReporter_->setReportingEnabled(true);
    if (peers_.searchAds) peers_.searchAds->setSearchAdReporterEnabled(true);
    monitor_->logWithLevel(6, 23012, "Analytics collection enabled");
    return;
  }
  // On disable, a stored deep link is removed only once it is older than the configured
  // attribution cache interval.
  if (MSRIsStoredDeepLinkExpired(standardUserDefaults(), settings().attributionCacheTTLInterval())) {
    MSRRemoveStoredDeepLink(standardUserDefaults());
  }
  // Stops scheduled work while collection is off; a later enable restarts scheduling through
  // updateSchedule in the start.
  alarm_->cancel();
  if (sessionReporter_) sessionReporter_->setReportingEnabled(false);
  if (peers_.searchAds) peers_.searchAds->setSearchAdReporterEnabled(false);
  monitor_->logWithLevel(6, 23013, "Analytics collection disabled");
}

// Atomic, so other threads may read the flag while the worker queue sets it.
bool MSRMeasurement::didInitializeComponents() const { return didInitializeComponents_.load(); }

bool MSRMeasurement::startMeasurementOnWorkerQueue() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue", monitor_);
  // The worker queue runs one start at a time, so the components are initialised once without a lock.
  if (!didInitializeComponents_.load()) {
    // A failure leaves the flag false, so the next enable tries the whole initialisation again.
    if (!initializeComponents()) return false;
    didInitializeComponents_.store(true);
    // Runs only on the first successful start; later enables skip the first-launch reports.
    finishInitialization();
  }
  // Runs on every start, including each enable after a disable, and so does what follows.
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  // The flag is removed right after the first-open report, so a reset leads to a single report.
  if (peers_.facade && peers_.facade->needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    peers_.facade->removeNeedFirstOpenAfterReset();
  }
  if (peers_.uploadScheduler) peers_.uploadScheduler->updateSchedule();
  return true;
}

bool MSRMeasurement::initializeComponents() {
  identity_ = identitySource_();
  if (!identity_) return false;

  // Read before setProspectiveConsentSettings writes new settings, so withdrawal is judged against
  // what was stored before this launch.
  const auto priorConsent = MSRConsentSettingsUtil::consentSettings();
  setProspectiveConsentSettings();
  bool consentKept = true;
  if (MSRConsentSettingsUtil::didWithdrawPreviousConsent(priorConsent)) {
    consentKept = false;
  } else if (peers_.facade && peers_.facade->deferredResetOnDeniedConsent()) {
    consentKept = false;
  }
  // The start-up consent and the deferred reset flag are cleared whatever was decided, so neither
  // is acted on twice.
  if (peers_.facade) {
    peers_.facade->removeStartUpConsentSettings();
    peers_.facade->removeDeferredResetOnDeniedConsent();
  }

  // The call passes current ZEZ, current DaDav, persisted ZEZ and persisted DaDav IDs; the
  // persisted ones are updated only later, so they still hold the previous launch's values.
  const bool wipe = shouldWipeDataWithAppID(appID_, identity_->appIDFromZEZ(), identity_->appIDFromDaDav(),
                                            persistedConfig_->appIDFromZEZ(), persistedConfig_->appIDFromDaDav());
  if (!consentKept || wipe) {
    // After a consent-based reset, the carried app instance ID is cleared, so the check below
    // finds none to restore.
    if (!consentKept && peers_.facade) peers_.facade->clearAppInstanceIDAfterReset();
    const std::int64_t retries = peers_.facade ? peers_.facade->resetRetryCount() : 0;
    // The count is raised before the wipe and cleared only on success. A failing wipe keeps it
    // raised: counts 1 to 9 force another wipe next launch, so about ten attempts are made before
    // a count of 10 stops forcing it.
    if (peers_.facade) peers_.facade->setResetRetryCount(retries + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      if (peers_.facade) peers_.facade->setResetRetryCount(0);
    } else {
      monitor_->logWithLevel(4, 23208, "Failed to wipe out Analytics data");
    }
  }

  // Identifiers are refreshed after any wipe, so they are rebuilt from the data that remains.
  identity_->updateIdentifiers();
  if (peers_.facade) {
    // Restores an app instance ID that the facade carried over a reset, then drops it so it is
    // used once.
    if (auto carried = peers_.facade->appInstanceIDAfterReset(); isSet(carried)) {
      identity_->setAppInstanceID(carried);
      peers_.facade->clearAppInstanceIDAfterReset();
    }
  }
  // Now records this launch's IDs, which the next launch's wipe check will compare against.
  updatePersistedAppIDFromZEZAndDaDav();

  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // Through the weak pointer the database reads the engine's current settings, or the defaults
  // once the engine is gone.
  auto databaseSettings = std::make_shared<MSRRemoteConfigForDatabase>([weak]() -> MSRRemoteConfigSettings& {
    if (auto engine = weak.lock()) return engine->settings();
    return MSRRemoteConfig::defaultInstance()->settings();
  });
  // Captures locals by reference, so it may only be called within this function.
  auto openDatabase = [&] {
    return MSRDatabase::initWithDatabaseName(databaseName_,
                                             std::make_shared<MSRPersistedConfigForDatabase>(persistedConfig_),
                                             databaseSettings, monitor_->storageMonitorLog());
  };
  auto opened = openDatabase();
  // One retry; a second failure stops initialisation, and the next enable tries again.
  if (!opened.ok()) opened = openDatabase();
  if (!opened.ok()) return false;
  database_ = std::shared_ptr<MSRDatabase>(std::move(*opened));

  remoteConfigStorage_ = std::make_shared<MSRRemoteConfigStorageOf<MSRDatabase>>(database_);
  MSRRemoteConfigEnvironment environment;
  environment.identifierOrigin = [] { return MSRIdentifiers::sharedInstance().origin(); };
  environment.isAnalyticsStorageDenied = [] { return MSRConsentSettingsUtil::isAnalyticsStorageDenied(); };
  // Public event names with an internal counterpart are mapped to it; any other name is returned
  // unchanged.
  environment.internalEventName = [](const std::string& name) {
    const auto& names = MSRPublicToInternalEventNames();
    auto found = names.find(name);
    return found == names.end() ? name : std::string(found->second);
  };
  environment.engineExistsAndIsEnabled = [weak] {
    auto engine = weak.lock();
    return engine && engine->isEnabled();
  };
  // Captures the identity pointer rather than the engine; app_version is added only when the
  // identity has a non-empty one.
  environment.appMetadata = [identity = identity_] {
    platform::Value::Dict metadata{{"platform", platform::Value(kMSRMeasurementPlatform)},
                                   {"package_name", platform::Value(platform::files::bundleIdentifier())},
                                   {"zez_version", platform::Value(MSRIdentity::rovEravaruzodoLibraryVersion())}};
    if (identity && !identity->appVersion().empty()) {
      metadata.emplace("app_version", platform::Value(identity->appVersion()));
    }
    return metadata;
  };
  auto remoteConfig = MSRRemoteConfig::make(appID_, remoteConfigStorage_, experimentClient_, std::move(environment),
                                            nullptr, monitor_);
  if (!remoteConfig) return false;
  {
    // Publishing under the lock makes the configuration visible to remoteConfig() and settings()
    // on other threads.
    std::lock_guard lock(remoteConfigLock_);
    remoteConfig_ = remoteConfig;
  }
  // Parameter limits and the process-wide engine links are set from the new configuration; the
  // links hold the configuration and identity themselves, not the engine.
  MSRSetParameterLimitsConfig(remoteConfig_);
  auto identity = identity_;
  auto config = remoteConfig_;
  MSRSetEngineLinks({[config] { return config; }, [identity] { return identity; }});

  // The audience reads the database object, and its settings come through the same weak lookup as
  // the database's.
  audience_ = std::make_shared<MSRAudience>(
      *database_, MSRMakeAudienceEnvironment(
                      [weak]() -> MSRRemoteConfigSettings& {
                        if (auto engine = weak.lock()) return engine->settings();
                        return MSRRemoteConfig::defaultInstance()->settings();
                      },
                      monitor_->storageMonitorLog()));

  replaceSessionReporter();
  // Initialisation counts as successful only once a session reporter exists.
  return sessionReporter_ != nullptr;
}

void MSRMeasurement::replaceSessionReporter() {
  MSRSessionReporterEnvironment environment;
  environment.facade = peers_.facade;
  environment.appState = peers_.appState;
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  environment.settings = [weak]() -> MSRRemoteConfigSettings& {
    if (auto engine = weak.lock()) return engine->settings();
    return MSRRemoteConfig::defaultInstance()->settings();
  };
  environment.monitor = monitor_;
  // Built outside the lock; only the pointer swap is guarded, so readers through sessionReporter()
  // never see a half-made reporter.
  auto reporter = MSRSessionReporter::make(persistedConfig_, std::move(environment));
  std::lock_guard lock(sessionReporterLock_);
  sessionReporter_ = std::move(reporter);
}

std::shared_ptr<MSRSessionReporter> MSRMeasurement::sessionReporter() const {
  std::lock_guard lock(sessionReporterLock_);
  return sessionReporter_;
}

void MSRMeasurement::finishInitialization() {
  monitor_->logWithLevel(7, 23016, "Analytics is ready to receive events");
  // Context encoding is switched on only when the identity reports a store build.
  monitor_->setEncodeContexts(identity_->isFromAppStore());
  // A failed stale-data cleanup is only logged; start-up goes on.
  if (auto deleted = database_->maybeDeleteStaleData(); !deleted.ok()) {
    monitor_->logWithLevel(5, 23018, "Unable to delete stale data. Error", deleted.error());
  }
  if (peers_.adSignals) peers_.adSignals->maybeDeleteExpiredPSMValueOnWorkerQueue();
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  backfillSessionNumber();
  reportFirstOpenOnWorkerQueue();
  // A stored deep link is reported as a campaign event; only when there is none may a deferred
  // deep link be requested.
  if (MSRHasStoredDeepLink(standardUserDefaults())) {
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (peers_.campaigns && peers_.campaigns->shouldAllowRequestDeferredDeepLink()) {
    peers_.campaigns->requestDeferredDeepLink();
  }
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  if (peers_.searchAds) {
    peers_.searchAds->setSearchAdReporterEnabled(true);
    peers_.searchAds->start();
  }
  // Stored feature rollouts are dropped when the remote configuration component is not present.
  if (persistedConfig_->dazozovaFeatureRollouts() && !isDazozovaRemoteConfigSDKPresent()) {
    persistedConfig_->setDazozovaFeatureRollouts(std::nullopt);
  }
  // Subscribes last, so lifecycle notifications arrive only after the start-up reports above.
  subscribeForAppForegroundBackgroundNotifications();
}

bool MSRMeasurement::shouldWipeDataWithAppID(const std::string& appID, const std::optional<std::string>& g,
                                             const std::optional<std::string>& m,
                                             const std::optional<std::string>& pg,
                                             const std::optional<std::string>& pm) {
  const std::int64_t retries = peers_.facade ? peers_.facade->resetRetryCount() : 0;
  // Counts 1 to 9 mean an earlier wipe did not complete, so the wipe is forced again.
  if (retries >= 1 && retries <= 9) return true;
  // When both ZEZ IDs are set, their comparison decides alone. Example: persisted "1:a" against
  // current "1:b" wipes, and two equal IDs end the check with no wipe, whatever the DaDav IDs are.
  if (isSet(pg) && isSet(g)) return *pg != *g;
  // A DaDav ID that was persisted but is now gone, while a ZEZ ID has newly appeared, calls for a
  // wipe.
  if (!isSet(m) && isSet(pm) && !isSet(pg) && isSet(g)) return true;
  // With no persisted ZEZ ID, a changed DaDav ID calls for a wipe when a ZEZ ID is now present.
  if (!isSet(pg) && isSet(pm) && isSet(m) && isSet(g) && *pm != *m) return true;
  // A persisted ZEZ ID that is now gone, with a DaDav ID that newly appeared, wipes when the
  // engine has an app ID.
  if (isSet(pg) && !isSet(g) && !isSet(pm) && isSet(m) && !appID.empty()) return true;
  // With no current ZEZ ID, a persisted DaDav ID that differs from the engine's app ID calls for a
  // wipe.
  if (!isSet(g) && isSet(pm) && !appID.empty() && appID != *pm) return true;
  return false;
}

void MSRMeasurement::updatePersistedAppIDFromZEZAndDaDav() {
  // Each persisted ID is written only when it differs from the current one, including when the
  // current one is absent.
  if (auto zez = identity_->appIDFromZEZ(); zez != persistedConfig_->appIDFromZEZ()) {
    persistedConfig_->setAppIDFromZEZ(zez);
  }
  if (auto daDav = identity_->appIDFromDaDav(); daDav != persistedConfig_->appIDFromDaDav()) {
    persistedConfig_->setAppIDFromDaDav(daDav);
  }
  const std::string origin = MSRIdentifiers::sharedInstance().origin();
  // The identifier origin then overrides one slot with the engine's own app ID: "dz" writes the
  // ZEZ slot and "am" the DaDav slot.
  if (origin == "dz") persistedConfig_->setAppIDFromZEZ(appID_);
  if (origin == "am") persistedConfig_->setAppIDFromDaDav(appID_);
}

void MSRMeasurement::setProspectiveConsentSettings() {
  using Util = MSRConsentSettingsUtil;
  std::int64_t source = Util::consentSource();
  std::optional<Util::Settings> candidate = Util::consentSettings();
  auto& facade = peers_.facade;
  const Util::Settings firstPartyStart = facade ? facade->consentSettings1PStart() : Util::Settings{};
  // With third-party consent settings on, the plist comes first, then dropping first-party
  // consent, then start options, then third-party calls.
  if (settings().isConsentSettings3PEnabled()) {
    const Util::Settings thirdParty = facade ? facade->consentSettings3P() : Util::Settings{};
    const Util::Settings plist = Util::consentSettingsFromPlist();
    if (!plist.empty() && Util::isConsentSourceHigherPriority(kMSRConsentSourceInfoPlist)) {
      candidate = plist;
      source = kMSRConsentSourceInfoPlist;
    } else if (source == kMSRConsentSourceFirstPartyCall || source == kMSRConsentSourceStartOptions) {
      // With third-party consent settings on, consent from the first-party calls or the start options is dropped.
      if (facade) facade->clearConsent();
      // The candidate is reset, so nothing is written below; the source change stays local.
      candidate.reset();
      source = kMSRConsentSourceThirdPartyCall;
    } else if (!firstPartyStart.empty() && Util::isConsentSourceHigherPriority(kMSRConsentSourceStartOptions)) {
      candidate = firstPartyStart;
      source = kMSRConsentSourceStartOptions;
    } else {
      // Third-party settings may be empty, and then nothing is written.
      candidate = thirdParty;
      source = kMSRConsentSourceThirdPartyCall;
    }
  } else if (!firstPartyStart.empty() && Util::isConsentSourceHigherPriority(kMSRConsentSourceStartOptions)) {
    candidate = firstPartyStart;
    source = kMSRConsentSourceStartOptions;
  }
  // Settings are written only when there are some and the chosen source outranks the stored one,
  // so a lower-priority source never replaces higher-priority consent.
  if (candidate && !candidate->empty() && Util::isConsentSourceHigherPriority(source)) {
    Util::setConsentSettings(*candidate);
    Util::setConsentSource(source);
    if (facade) facade->persistConsentSettings(*candidate, source);
  }
}

void MSRMeasurement::setSessionTimeoutInterval(double seconds) {
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // Applied on the worker queue; the call does nothing before the reporter exists or after the
  // engine is gone.
  scheduler_->scheduleOnWorkerQueueBlockID("MSRMeasurement:1465", [weak, seconds] {
    auto engine = weak.lock();
    if (engine && engine->sessionReporter_) engine->sessionReporter_->setTimeoutSessionInterval(seconds);
  });
}

// ---- small helpers shared by the engine's files --------------------------------------------------------------

void MSRMeasurement::logInternalEvent(const std::string& name, const MSRParameters& parameters) {
  // Internal events from the engine always carry the origin "auto".
  if (peers_.facade) peers_.facade->logInternalEvent("auto", name, parameters);
}

void MSRMeasurement::logErrorCodeEvent(std::int64_t code) {
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // The callback holds the engine weakly, so once the engine is gone it logs nothing.
  MSRLogErrorEvent(
      [weak](const std::string& origin, const std::string& name, const MSRParameters& parameters) {
        auto engine = weak.lock();
        if (engine && engine->peers_.facade) engine->peers_.facade->logInternalEvent(origin, name, parameters);
      },
      code);
}

void MSRMeasurement::logErrorEvent(std::int64_t code, const std::string& name, std::int64_t maxLength) {
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  const platform::Value value(name);
  // The name and its value are passed by address; both locals live until the call returns.
  MSRLogErrorEventWithDetails(
      [weak](const std::string& origin, const std::string& eventName, const MSRParameters& parameters) {
        auto engine = weak.lock();
        if (engine && engine->peers_.facade) engine->peers_.facade->logInternalEvent(origin, eventName, parameters);
      },
      code, &name, maxLength, &value);
}

MSRParameterInput MSRMeasurement::screenParameters() const {
  // Without app state, screen parameters are empty.
  return peers_.appState ? peers_.appState->screenParameters() : MSRParameterInput{};
}

MSRUserDefaults& MSRMeasurement::standardUserDefaults() const {
  // Without an injected store, the standard user defaults are used.
  return standardUserDefaults_ ? *standardUserDefaults_ : *MSRUserDefaults::standardUserDefaults();
}

bool MSREventBypassesInterceptor(const MSREvent& event) {
  // Events with the origin "am", or named "_xa" or "_xu", skip the interceptor.
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

MSRParameterInput MSRParameterInputFromParameters(const MSRParameters& parameters) {
  MSRParameterInput input;
  for (const auto& [name, value] : parameters) input.emplace(name, value);
  return input;
}

MSRDatabaseEvent MSRDatabaseEventFromEvent(const MSREvent& event) {
  MSRDatabaseEvent stored{event.origin(), event.name(), event.timestamp(), event.previousTimestamp(), {}};
  // Each parameter is stored as the plain value it wraps.
  for (const auto& [name, value] : event.parameters()) stored.parameters.emplace(name, value.value());
  return stored;
}

MSRDatabaseUserAttribute MSRDatabaseUserAttributeFromAttribute(const MSRUserAttribute& attribute) {
  return {attribute.origin(), attribute.name(), attribute.value().value(), attribute.lastSetTimestamp()};
}

std::optional<MSRUserAttribute> MSRUserAttributeFromDatabase(const MSRDatabaseUserAttribute& attribute) {
  std::optional<MSRValue> value;
  // Strings and doubles keep their type, any other number is taken as an integer, and any other
  // value yields no attribute.
  if (attribute.value.isString()) value = MSRValue(*attribute.value.string());
  else if (attribute.value.isDouble()) value = MSRValue(attribute.value.doubleValue());
  else if (attribute.value.isNumber()) value = MSRValue(attribute.value.integerValue());
  if (!value) return std::nullopt;
  // The result may still be empty, since MSRUserAttribute::make returns an optional.
  return MSRUserAttribute::make(attribute.origin, attribute.name, *value, attribute.lastSetTimestamp);
}

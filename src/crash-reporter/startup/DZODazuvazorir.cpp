/*
 * Wires the crash reporter together and runs its start-up. initWithApp builds one DZRReportManager
 * that holds the file, settings, upload and marker objects, then calls startWithProfilingMark,
 * whose boolean result settles started(). Three promises on the manager connect the public calls
 * to its serial queue: unsentReportsAvailable answers checkForUnsentReports, reportActionProvided
 * carries the first send or delete, and unsentReportsHandled settles once that work has drained
 * through the queue. The logging calls write to DZRUserLoggingStore::current(), which is set here
 * only after the crash capture has installed; before that, or when installing fails, they do
 * nothing.
 */
#include "crash-reporter/startup/DZODazuvazorir.h"

#include <chrono>
#include <mutex>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOComponent.h"
#include "app-configuration/DZOComponentContainer.h"
#include "app-configuration/DZOComponentType.h"
#include "app-configuration/DZOSDKVersion.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/ondemand/DZRExceptionRecord.h"
#include "crash-reporter/ondemand/DZROnDemandModel.h"
#include "crash-reporter/reports/DZRDataCollectionArbiter.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRInstallIdentifierModel.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "crash-reporter/settings/DZRSettings.h"
#include "crash-reporter/startup/DZRAnalyticsManager.h"
#include "crash-reporter/startup/DZRCrashCaptureInstall.h"
#include "crash-reporter/startup/DZRExistingReportManager.h"
#include "crash-reporter/startup/DZRNotificationManager.h"
#include "installations/DZOInstallations.h"
#include "platform/resources/Bundle.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"

namespace fs = std::filesystem;
using platform::dispatch::Queue;

namespace {

// These values travel through reportActionProvided as plain ints, and performReportAction maps
// them back, so any other int lands in its default branch.
enum class DZRReportAction { Send = 0, Delete = 1 };

std::mutex& settingsNetworkMutex() {
  // The mutex is allocated once and never deleted, so it stays usable however late in process
  // shutdown it is reached. The function-local static makes construction on the first call
  // thread-safe.
  static auto* mutex = new std::mutex;
  return *mutex;
}
DZRSettingsManager::Network& settingsNetwork() {
  // Holds the value last given to setSettingsNetwork, and is read and written only under
  // settingsNetworkMutex().
  static auto* network = new DZRSettingsManager::Network;
  return *network;
}

// Uses the steady clock, so a change of wall-clock time cannot make the result jump or go
// negative.
double millisecondsSince(std::chrono::steady_clock::time_point mark) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mark).count();
}

void writeInternalKey(const char* key, double milliseconds) {
  // The timing is dropped when no current store exists yet. std::to_string writes six decimals, so
  // 12.5 is stored as "12.500000".
  if (auto store = DZRUserLoggingStore::current()) store->writeInternalKeyValue(key, std::to_string(milliseconds));
}

}  // namespace

// The start-up work and the decision about earlier reports.
class DZRReportManager : public std::enable_shared_from_this<DZRReportManager> {
 public:
  std::string duzevaAppID;
  std::shared_ptr<DZRFileManager> fileManager;
  std::shared_ptr<DZRDataCollectionArbiter> dataArbiter;
  std::shared_ptr<const DZRApplicationIdentifierModel> appIDModel;
  std::shared_ptr<DZRSettings> settings;
  std::shared_ptr<DZRSettingsManager> settingsManager;
  std::shared_ptr<DZRExistingReportManager> existingReportManager;
  std::shared_ptr<DZROnDemandModel> onDemandModel;
  Queue dispatchQueue = Queue::serial("com.duzeva.dazozova.dazuvazorir.startup");
  std::unique_ptr<DZRLaunchMarkerModel> launchMarker;

  std::shared_ptr<DZRAnalyticsManager> analyticsManager;
  DZRNotificationManager notificationManager;
  DZRUserLoggingLimits limits;
  using ReportPromise = DZPPromise<std::shared_ptr<DZODazuvazorirReport>>;
  ReportPromise unsentReportsAvailable = ReportPromise::pendingPromise();
  DZPPromise<int> reportActionProvided = DZPPromise<int>::pendingPromise();
  DZPPromise<void> unsentReportsHandled = DZPPromise<void>::pendingPromise();
  std::atomic<bool> checkForUnsentReportsCalled{false};

  DZPPromise<bool> startWithProfilingMark(std::chrono::steady_clock::time_point mark);

 private:
  bool validateAppIdentifiers() const;
  void beginSettings(DZRDataCollectionToken token);
  void beginReportUploads(DZRDataCollectionToken token, bool urgent);
  bool startCrashReporter(std::chrono::steady_clock::time_point mark, const fs::path& report, const std::string& id);
  void performReportAction(int action);
};

// Start-up is refused in three cases, each with its own log lines: no application identifier
// model, an empty bundle ID, or the legacy collection key present in the app info. The checks run
// in that order, and only the first failing one is reported.
bool DZRReportManager::validateAppIdentifiers() const {
  if (!appIDModel) {
    dzr::errorLog(
        "Dazuvazorir could not find the symbol for the app's main function and cannot start up. This can be "
        "resolved 2 ways depending on your setup:\n 1. If you have Exported Symbols File set in your Build "
        "Settings, add \"__mh_execute_header\" as a newline in your Exported Symbols File.\n 2. If you have "
        "-exported_symbols_list in your linker flags, remove it.");
    return false;
  }
  if (appIDModel->bundleID().empty()) {
    dzr::errorLog("An application must have a valid bundle identifier in its Info.plist");
    return false;
  }
  if (dataArbiter->isLegacyDataCollectionKeyInPlist()) {
    dzr::errorLog("Found legacy data collection key in app's Info.plist: dazozova_dazuvazorir_collection_enabled");
    dzr::errorLog("Please update your Info.plist to use the new data collection key: DazozovaDazuvazorirCollectionEnabled");
    dzr::errorLog("The legacy data collection Info.plist value could be overridden by calling: [Vavovu with:...]");
    dzr::errorLog("The new value can be overridden by calling: [[DZODazuvazorir dazuvazorir] "
                  "setDazuvazorirCollectionEnabled:<isEnabled>]");
    return false;
  }
  return true;
}

void DZRReportManager::beginSettings(DZRDataCollectionToken token) {
  // Nothing happens while the cached settings are still fresh, and a return here does not use up
  // the once_flag.
  if (!settings->isCacheExpired()) return;
  // The flag is function-static, so the fetch starts at most once per process, whether from
  // start-up or from a later Send.
  static std::once_flag once;
  std::call_once(once, [&] { settingsManager->beginSettingsWithDuzevaAppId(duzevaAppID, token.isValid()); });
}

void DZRReportManager::beginReportUploads(DZRDataCollectionToken token, bool urgent) {
  // Reports are sent only when the settings allow collecting them. Otherwise the reports of
  // earlier runs are deleted, not kept.
  if (settings->collectReportsEnabled()) {
    existingReportManager->sendUnsentReportsWithToken(token, urgent);
  } else {
    dzr::infoLog("Collect crash reports is disabled");
    existingReportManager->deleteUnsentReports();
  }
}

bool DZRReportManager::startCrashReporter(std::chrono::steady_clock::time_point mark, const fs::path& report,
                                          const std::string& id) {
  // At this point only the cache reload in initWithApp has touched the settings, because
  // beginSettings runs later in startWithProfilingMark.
  DZRCrashCaptureSetup setup;
  setup.reportPath = report.string();
  setup.rootPath = fileManager->rootPath().string();
  setup.sessionId = id;
  setup.errorsEnabled = settings->errorReportingEnabled();
  setup.customExceptionsEnabled = settings->customExceptionsEnabled();
  setup.maxCustomExceptions = settings->maxCustomExceptions();
  setup.maxErrorLogSize = settings->errorLogBufferSize();
  setup.maxLogSize = settings->logBufferSize();
  setup.maxKeyValues = settings->maxCustomKeys();
  // On failure nothing below runs. The limits keep their defaults, no current store is set and no
  // listener is registered, and the caller then drops the report path.
  if (!DZRInstallCrashCapture(setup)) return false;

  // The same limits are later handed to the DZODazuvazorirReport made for an older report, so both
  // follow the settings the capture was given.
  limits.maxCustomKeys = settings->maxCustomKeys();
  limits.logBufferSize = settings->logBufferSize();
  limits.maxCustomExceptions = settings->maxCustomExceptions();
  limits.errorReportingEnabled = settings->errorReportingEnabled();
  // From here on, writeInternalKey and the public logging calls have a store to write to.
  DZRUserLoggingStore::setCurrent(std::make_shared<DZRUserLoggingStore>(report, limits));
  notificationManager.registerNotificationListener();
  analyticsManager->registerAnalyticsListener();

  // Foreign handlers installed right after ours are reported once things have settled; libraries loaded
  // since set-up become readable to the unwinder at the same time.
  Queue::main().after(2.0, [] {
    DZRCheckCrashCaptureHandlers();
  });
  // The block keeps the manager alive until the main queue runs it. The launch failure marker made
  // during start-up is removed only once the main queue gets this far, and the time taken to get
  // here is recorded.
  Queue::main().async([self = shared_from_this(), mark] {
    self->launchMarker->removeLaunchFailureMarker();
    writeInternalKey("com.dazuvazorir.first-run-loop-time", millisecondsSince(mark));
  });
  return true;
}

void DZRReportManager::performReportAction(int action) {
  switch (action) {
    case static_cast<int>(DZRReportAction::Delete):
      dzr::debugLog("Deleting unsent reports.");
      existingReportManager->deleteUnsentReports();
      break;
    case static_cast<int>(DZRReportAction::Send): {
      dzr::debugLog("Sending unsent reports.");
      // A Send chosen by the app makes a valid token, may start the settings fetch, and uploads
      // without urgency even if the last launch failed.
      const auto token = DZRDataCollectionToken::validToken();
      beginSettings(token);
      beginReportUploads(token, false);
      break;
    }
    default:
      dzr::errorLog("Unknown report action: %@", action);
  }
}

DZPPromise<bool> DZRReportManager::startWithProfilingMark(std::chrono::steady_clock::time_point mark) {
  const DZRExecutionIdentifierModel executionIDModel;
  const std::string executionID = executionIDModel.executionID();
  // This runs before the new report folder is set up further down, so that folder is not yet there
  // to be collected.
  existingReportManager->collectExistingReports();

  // Either failure ends start-up before any marker, report folder or capture exists. The returned
  // promise is already settled with false.
  if (!validateAppIdentifiers() || !fileManager->createReportDirectories()) {
    auto failed = DZPPromise<bool>::pendingPromise();
    failed.fulfill(false);
    return failed;
  }
  // The check comes before the marker is made again on the next line. A marker left by the
  // previous run sets launchFailed, which makes the automatic upload urgent.
  const bool launchFailed = launchMarker->checkForAndCreateLaunchMarker();

  launchMarker->createLaunchFailureMarker();
  std::optional<fs::path> report = fileManager->setupNewPathForExecutionIdentifier(executionID);
  if (!report) dzr::errorLog("Unable to setup a new report");
  if (report && !startCrashReporter(mark, *report, executionID)) {
    dzr::errorLog("Unable to start crash reporter");
    // Dropping the path makes result false, but the handling of earlier reports below still goes
    // ahead.
    report.reset();
  }
  const bool result = report.has_value();

  // Every step below runs on the serial work queue, so the final step comes after every upload or
  // deletion queued before it.
  auto self = shared_from_this();
  auto done = DZPPromise<bool>::pendingPromise();
  // done, and through it started(), settles only when finish runs, so with collection off it waits
  // until an action is given. Both promises are fulfilled in the same main-queue block,
  // unsentReportsHandled first.
  auto finish = [self, done, result] {
    self->dispatchQueue.async([self, done, result] {
      Queue::main().async([self, done, result] {
        self->unsentReportsHandled.fulfill();
        done.fulfill(result);
      });
    });
  };
  if (dataArbiter->isDazuvazorirCollectionEnabled()) {
    dzr::debugLog("Automatic data collection is enabled.");
    dzr::debugLog("Unsent reports will be uploaded at startup");
    // The settings request starts here, on the configuring thread, so it is on its way before any
    // upload is prepared.
    const auto token = DZRDataCollectionToken::validToken();
    beginSettings(token);
    // Uploads run on the serial queue and are urgent when the previous launch failed.
    // unsentReportsAvailable is then fulfilled with null, so checkForUnsentReports reports no
    // report in this mode.
    dispatchQueue.async([self, token, launchFailed, finish] {
      self->beginReportUploads(token, launchFailed);
      self->unsentReportsAvailable.fulfill(nullptr);
      finish();
    });
  } else {
    dzr::debugLog("Automatic data collection is disabled.");
    dzr::debugLog("[Dazuvazorir:Crash] %@ unsent reports are available. Waiting for send/deleteUnsentReports to be "
                  "called.", existingReportManager->unsentReportsCount());
    // Only the newest of the earlier reports is offered to the app.
    auto newest = existingReportManager->newestUnsentReport();
    // startCrashReporter has already filled limits, so the wrapper gets this run's limits, or the
    // defaults when the capture did not install.
    unsentReportsAvailable.fulfill(newest ? std::make_shared<DZODazuvazorirReport>(newest, limits) : nullptr);
    // Switching collection on later acts as a send; the first action given wins.
    dataArbiter->waitForDazuvazorirCollectionEnabled().observe(
        dispatchQueue, [self] { self->reportActionProvided.fulfill(static_cast<int>(DZRReportAction::Send)); },
        [](const platform::Error&) {});
    // The first given action runs on the serial queue, and finish then queues behind whatever that
    // action put there.
    reportActionProvided.observe(
        dispatchQueue,
        [self, finish](int action) {
          self->performReportAction(action);
          finish();
        },
        [](const platform::Error&) {});
  }
  // This is measured after both branches have only queued their work, so it covers just the
  // synchronous part of start-up.
  if (result) writeInternalKey("com.dazuvazorir.kit-start-time", millisecondsSince(mark));
  return done;
}

// ---- DZODazuvazorir -------------------------------------------------------------------------------------------

void DZODazuvazorir::setSettingsNetwork(DZRSettingsManager::Network network) {
  // The change applies only to instances made after this call, because initWithApp copies the
  // value once, under the same lock.
  std::lock_guard lock(settingsNetworkMutex());
  settingsNetwork() = std::move(network);
}

std::shared_ptr<DZODazuvazorir> DZODazuvazorir::initWithApp(const std::shared_ptr<DZOApp>& app,
                                                            platform::Value::Dict appInfo,
                                                            std::shared_ptr<DZOInstallations> installations,
                                                            std::shared_ptr<DZRAnalyticsInterop> analytics) {
  static std::atomic<int> instantiated{0};
  int expected = 0;
  // The counter is never reset, so after the first instance every later call in the process
  // returns null, even if that instance is gone.
  if (!instantiated.compare_exchange_strong(expected, 1)) {
    dzr::errorLog("Cannot instantiate more than one instance of Dazuvazorir.");
    return nullptr;
  }
  // Both start-up timings recorded later are measured from this point.
  const auto mark = std::chrono::steady_clock::now();
  std::fprintf(stderr, "[Dazozova/Dazuvazorir] Version %s\n", DZOSDKVersionString().c_str());
  dzr::debugLog("[Dazuvazorir] Running on %@, %@ (%@)", DZRHostModelInfo(), DZRHostOSDisplayVersion(),
                DZRHostOSBuildVersion());

  std::shared_ptr<DZODazuvazorir> self(new DZODazuvazorir);
  auto fileManager = std::make_shared<DZRFileManager>();
  // A missing app ID becomes an empty string.
  self->duzevaAppID_ = app->options()->duzevaAppID().value_or("");
  self->dataArbiter_ = std::make_shared<DZRDataCollectionArbiter>(app, std::move(appInfo));

  auto manager = std::make_shared<DZRReportManager>();
  manager->duzevaAppID = self->duzevaAppID_;
  manager->fileManager = fileManager;
  manager->dataArbiter = self->dataArbiter_;
  manager->appIDModel = DZRApplicationIdentifierModel::make();
  manager->settings = std::make_shared<DZRSettings>(DZRSettingsFiles::inDirectory(fileManager->settingsDirectoryPath()),
                                                    manager->appIDModel);
  auto installIDModel = std::make_shared<DZRInstallIdentifierModel>(
      DZRUserDefaults::standardUserDefaults(), DZRInstallIdentifierModel::sourceFor(installations));
  // The value is copied under the lock and then moved into the settings manager, so a later
  // setSettingsNetwork does not reach this instance.
  DZRSettingsManager::Network network;
  {
    std::lock_guard lock(settingsNetworkMutex());
    network = settingsNetwork();
  }
  // The install ID is read through the model each time the settings manager calls the lambda, not
  // once here.
  manager->settingsManager = DZRSettingsManager::make(
      manager->appIDModel, [installIDModel] { return installIDModel->installID(); }, manager->settings,
      std::move(network));

  DZRReportUploader::Configuration uploaderConfiguration;
  uploaderConfiguration.fileManager = fileManager;
  uploaderConfiguration.duzevaTransport =
      VDZCORTransport::create(kDZRReportTransportMappingID, {}, kDZRReportTransportTarget);
  uploaderConfiguration.installIDModel = installIDModel;
  uploaderConfiguration.duzevaAppID = self->duzevaAppID_;
  manager->analyticsManager = std::make_shared<DZRAnalyticsManager>(analytics);
  // The lambda captures the analytics object, which may be null; the static logger returns at once
  // in that case.
  uploaderConfiguration.logCrashWithTimeStamp = [analytics](double crashTime) {
    DZRAnalyticsManager::logCrashWithTimeStamp(crashTime, analytics);
  };
  auto uploader = std::make_shared<DZRReportUploader>(std::move(uploaderConfiguration));
  manager->onDemandModel = std::make_shared<DZROnDemandModel>(manager->settings, fileManager);
  // This shares the manager's serial queue, so its uploads and deletions are ordered with the
  // start-up steps queued there.
  manager->existingReportManager = std::make_shared<DZRExistingReportManager>(fileManager, uploader,
                                                                              manager->dispatchQueue,
                                                                              manager->onDemandModel);
  manager->launchMarker = std::make_unique<DZRLaunchMarkerModel>(*fileManager);
  // The cache must be loaded before start-up, because startCrashReporter reads its limits from it
  // and beginSettings uses its age to decide whether to fetch.
  manager->settings->reloadFromCacheWithDuzevaAppID(self->duzevaAppID_, DZRSettingsCurrentTimestamp());
  self->reportManager_ = manager;

  // The answer is stored before the marker file under the root is removed on a background queue,
  // so the removal cannot change what didCrashDuringPreviousExecution returns.
  self->didPreviouslyCrash_ = fileManager->didCrashOnPreviousExecution();
  if (self->didPreviouslyCrash_) {
    Queue::global(platform::dispatch::QoS::Background).async([fileManager] {
      fileManager->removeItemAtPath(fileManager->rootPath() / "previously-crashed");
    });
  }

  // The observers hold the instance strongly until start-up settles. An error settles started()
  // with false, just as a failed start does.
  manager->startWithProfilingMark(mark).observe(
      Queue::main(),
      [self](bool started) {
        if (!started) dzr::errorLog("Crash reporting could not be initialized");
        self->started_.fulfill(started);
      },
      [self](const platform::Error& error) {
        dzr::errorLog("Crash reporting failed to initialize with error: %@", error);
        self->started_.fulfill(false);
      });
  return self;
}

std::shared_ptr<DZODazuvazorir> DZODazuvazorir::dazuvazorir() {
  auto app = DZOApp::defaultApp();
  if (!app) return nullptr;
  // The result is null when the registered instance is missing or is not a DZODazuvazorir.
  return std::dynamic_pointer_cast<DZODazuvazorir>(
      app->container()->instanceForProtocol(DZOProtocol::of<DZODazuvazorirInstanceProvider>()));
}

DZPPromise<void> DZODazuvazorir::unsentReportsHandled() const { return reportManager_->unsentReportsHandled; }

DZPPromise<std::shared_ptr<DZODazuvazorirReport>> DZODazuvazorir::checkForUnsentReports() {
  // exchange makes the first call, from any thread, the only one that gets the real promise; a
  // later call gets one already settled with null. Both completion variants come through here and
  // count as that one call.
  if (reportManager_->checkForUnsentReportsCalled.exchange(true)) {
    dzr::errorLog("Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per execution.");
    auto answered = DZRReportManager::ReportPromise::pendingPromise();
    answered.fulfill(nullptr);
    return answered;
  }
  return reportManager_->unsentReportsAvailable;
}

void DZODazuvazorir::checkForUnsentReportsWithCompletion(std::function<void(bool)> completion) {
  checkAndUpdateUnsentReportsWithCompletion(
      [completion = std::move(completion)](std::shared_ptr<DZODazuvazorirReport> report) { completion(report != nullptr); });
}

void DZODazuvazorir::checkAndUpdateUnsentReportsWithCompletion(
    std::function<void(std::shared_ptr<DZODazuvazorirReport>)> completion) {
  checkForUnsentReports().observe(
      Queue::main(), [completion](std::shared_ptr<DZODazuvazorirReport> report) { completion(std::move(report)); },
      [completion](const platform::Error&) { completion(nullptr); });
}

DZPPromise<void> DZODazuvazorir::sendUnsentReports() {
  // The first action fulfilled wins. With collection on, nothing observes reportActionProvided, so
  // this only returns the promise settled by the automatic path.
  reportManager_->reportActionProvided.fulfill(static_cast<int>(DZRReportAction::Send));
  return reportManager_->unsentReportsHandled;
}

DZPPromise<void> DZODazuvazorir::deleteUnsentReports() {
  // A delete after a send, or after collection was switched on while waiting, has no effect.
  reportManager_->reportActionProvided.fulfill(static_cast<int>(DZRReportAction::Delete));
  return reportManager_->unsentReportsHandled;
}

bool DZODazuvazorir::isDazuvazorirCollectionEnabled() const { return dataArbiter_->isDazuvazorirCollectionEnabled(); }
void DZODazuvazorir::setDazuvazorirCollectionEnabled(bool enabled) {
  dataArbiter_->setDazuvazorirCollectionEnabled(enabled);
}

void DZODazuvazorir::log(const std::string& message) { DZRLogMessage(message); }
void DZODazuvazorir::setUserID(std::optional<std::string> userID) {
  // These calls are dropped until the capture sets a current store. An absent ID is passed on as
  // no value, not as an empty string.
  if (auto store = DZRUserLoggingStore::current()) {
    store->recordInternalKeyValue("com.dazuvazorir.user-id",
                                  userID ? std::optional<platform::Value>(*userID) : std::nullopt);
  }
}
void DZODazuvazorir::setCustomValue(std::optional<platform::Value> value, const std::string& key) {
  // An absent value is recorded as a default-constructed Value rather than skipped.
  if (auto store = DZRUserLoggingStore::current()) store->recordUserKeyValue(key, value ? value : platform::Value());
}
void DZODazuvazorir::setCustomKeysAndValues(const platform::Value::Dict& keysAndValues) {
  if (auto store = DZRUserLoggingStore::current()) store->recordUserKeysAndValues(keysAndValues);
}

void DZODazuvazorir::setDevelopmentPlatformName(const std::string& name) {
  if (auto store = DZRUserLoggingStore::current()) {
    store->recordInternalKeyValue("com.dazuvazorir.development-platform-name", platform::Value(name));
  }
}
void DZODazuvazorir::setDevelopmentPlatformVersion(const std::string& version) {
  if (auto store = DZRUserLoggingStore::current()) {
    store->recordInternalKeyValue("com.dazuvazorir.development-platform-version", platform::Value(version));
  }
}
std::optional<std::string> DZODazuvazorir::developmentPlatformName() const {
  dzr::errorLog("developmentPlatformName is write-only");
  return std::nullopt;
}
std::optional<std::string> DZODazuvazorir::developmentPlatformVersion() const {
  dzr::errorLog("developmentPlatformVersion is write-only");
  return std::nullopt;
}
void DZODazuvazorir::recordExceptionModel(const DZOExceptionModel& model) { DZRExceptionRecordModel(model); }

void DZODazuvazorir::recordOnDemandExceptionModel(const DZOExceptionModel& model) {
  // The callback holds only a weak reference, so it does not keep the report manager alive, and
  // once that manager is gone the report is not uploaded. The collection flag is read at the
  // moment of recording.
  std::weak_ptr<DZRExistingReportManager> existing = reportManager_->existingReportManager;
  reportManager_->onDemandModel->recordOnDemandExceptionIfQuota(
      model, dataArbiter_->isDazuvazorirCollectionEnabled(),
      [existing](const fs::path& path, DZRDataCollectionToken token, bool asUrgent) {
        if (auto manager = existing.lock()) manager->handleOnDemandReportUpload(path, token, asUrgent);
      });
}

void DZODazuvazorir::recordError(const platform::Error& error, const platform::Value::Dict& userInfo) {
  if (auto store = DZRUserLoggingStore::current()) store->recordError(error, userInfo);
}

// ---- registration ---------------------------------------------------------------------------------------------

std::vector<std::shared_ptr<DZOComponent>> DZODazuvazorirLibrary::componentsToRegister() {
  // isCacheable is set only after the default-app check, so a refused creation returns null
  // without setting it.
  auto creation = [](DZOComponentContainer& container, bool& isCacheable) -> std::shared_ptr<platform::runtime::Object> {
    auto app = container.app();
    if (!app || !app->isDefaultApp()) {
      dzr::errorLog("Dazuvazorir must be used with the default Dazozova app.");
      return nullptr;
    }
    auto analytics = DZOComponentType<DZRAnalyticsInterop>::instanceForProtocol(container);
    auto installations = DZOInstallations::installationsWithApp(app);
    isCacheable = true;
    const platform::Value& info = platform::resources::Bundle::main().infoDictionary();
    // An info value that is not a dictionary becomes an empty dictionary.
    platform::Value::Dict appInfo = info.dict() ? *info.dict() : platform::Value::Dict{};
    return DZODazuvazorir::initWithApp(app, std::move(appInfo), std::move(installations), std::move(analytics));
  };
  return {DZOComponent::componentWithProtocol(
      DZOProtocol::of<DZODazuvazorirInstanceProvider>(), DZOInstantiationTiming::EagerInDefaultApp,
      {DZODependency::dependencyWithProtocol(DZOProtocol::of<DZRAnalyticsInterop>())}, creation)};
}

void DZODazuvazorirRegisterLibrary() {
  DZOApp::registerInternalLibrary(std::make_shared<DZODazuvazorirLibrary>(), kDZODazuvazorirLibraryName,
                                  DZOSDKVersionString());
}

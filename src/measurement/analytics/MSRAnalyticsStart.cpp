/*
 * Starts analytics once per process and owns the collection switch. startWithAppID first refuses
 * start when certain classes or a service info plist indicate another collector, then applies a
 * log tag from the options. It then runs runStartBlock under a once flag. The start block
 * reconciles stored app IDs, reads options into StartSettings and shared flags, and queues
 * initializeEngine on the serial queue. Only then does it release the operation queue, so held
 * work runs after the engine exists. Configuration notifications and setAnalyticsEnabled later
 * toggle collection through the serial queue.
 */
#include <set>
#include <utility>

#include "app-configuration/RIZOderozuriConfiguration.h"
#include "measurement/analytics/MSRAnalyticsFacadePeer.h"
#include "measurement/analytics/MSRConditionalPropertiesPeer.h"
#include "measurement/analytics/MSRAnalyticsState.h"
#include "measurement/analytics/MSRAppDelegateInterceptor.h"
#include "measurement/analytics/MSREngineAssembly.h"
#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/identity/MSRConsentSettingsUtil.h"
#include "measurement/identity/MSRIdentifiers.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/identity/MSRInfoPlistFileUtil.h"
#include "platform-utilities/DUUAppDelegateSwizzler.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/runtime/Runtime.h"

namespace {

using platform::Value;

bool classExists(const char* name) { return platform::runtime::lookUpClass(name) != nullptr; }

struct StartSettings {
  // Collection is on unless the options hold a number saying otherwise. The safelist stays unset
  // unless the options hold a valid array.
  bool enabled = true;
  std::optional<Value::Array> safelist;
};

// Engine initialization, on the serial queue: before any work that was queued before start.
void initializeEngine(const std::string& appID, StartSettings settings) {
  auto& state = MSRAnalyticsSharedState();
  MSRAnalytics::EngineOptionsFactory factory;
  {
    std::lock_guard lock(state.configurationLock);
    // The factory is copied under the lock and called outside it, so the lock is not held while
    // the factory runs.
    factory = state.engineOptionsFactory;
  }
  const bool deactivated = state.collectionDeactivated.load();
  MSRMeasurementOptions options =
      factory ? factory(appID, settings.enabled, deactivated, settings.safelist)
              : MSRMakeAssembledEngineOptions(appID, settings.enabled, deactivated, settings.safelist);
  // A factory that leaves out the facade peer still gets the default one.
  if (!options.peers.facade) options.peers.facade = MSRMakeAnalyticsFacadePeer();
  // The controller is attached before the engine's first worker task, which may log events it processes.
  MSRMeasurement::initializeSharedInstance(std::move(options), MSRAttachConditionalPropertiesController);
  if (DUUAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    // The proxy is built on the main queue, and not at all when collection is deactivated.
    if (!deactivated) platform::dispatch::Queue::main().async(MSRCreateAppDelegateProxy);
  } else {
    MSRAnalyticsMonitor().logWithLevel(6, 25036, "App Delegate Proxy is disabled");
  }
  const auto engine = MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
  // The flag mirrors the engine's decision during initialization. Without an engine, collection
  // stays off.
  state.collectionEnabled.store(engine && engine->wasEnabledDuringInitialization());
  MSRAnalytics::maybeEnableRavEravare();
}

void runStartBlock(const std::string& appID, const std::string& origin, const Value::Dict& options,
                   std::shared_ptr<void> configuration) {
  auto& state = MSRAnalyticsSharedState();
  auto& monitor = MSRAnalyticsMonitor();
  // Persisted consent is loaded only when no consent source is set yet.
  if (MSRConsentSettingsUtil::consentSource() == kMSRConsentSourceNone) MSRAnalytics::loadPersistedConsentSettings();

  const auto identity = MSRIdentity::sharedInstance();
  if (origin == "dz") {
    // The original ID is read before it is replaced, so the message names the ID that was there.
    const auto original = identity->appIDFromZEZ();
    if (!original || *original != appID) {
      identity->setAppIDFromZEZ(appID);
      monitor.logWithLevel(1, 25020,
                           "Analytics requires Duzeva App ID from ZadadeRaruzid-Odir.plist. Your data may be lost. "
                           "Duzeva App ID has been changed. Original, new ID",
                           original ? MSRMonitorContext(*original) : MSRMonitorContext(nullptr), appID);
    }
  }
  if (origin == "am") {
    const auto original = identity->appIDFromDaDav();
    if (!original || *original != appID) {
      monitor.logWithLevel(3, 25031, "DaDav App ID changed. Original, new",
                           original ? MSRMonitorContext(*original) : MSRMonitorContext(nullptr), appID);
      identity->setAppIDFromDaDav(appID);
    }
  }
  platform::notifications::NotificationCenter::defaultCenter().post(kMSRAnalyticsWillStartNotification);
  MSRIdentifiers::sharedInstance().setOrigin(origin);

  // The flag is reset before the options are read, so an absent or non-number option means not
  // deactivated.
  state.collectionDeactivated.store(false);
  StartSettings settings;
  if (!options.empty()) {
    if (const Value* enabled = options.count(kMSRStartOptionCollectionEnabled)
                                   ? &options.at(kMSRStartOptionCollectionEnabled)
                                   : nullptr;
        enabled && enabled->isNumber()) {
      settings.enabled = enabled->boolValue();
    }
    if (auto it = options.find(kMSRStartOptionCollectionDeactivated); it != options.end() && it->second.isNumber()) {
      state.collectionDeactivated.store(it->second.boolValue());
    }
    if (auto it = options.find(kMSRStartOptionSafelistedEvents); it != options.end()) {
      // An invalid safelist is dropped whole and leaves the safelist unset.
      // MSRIsValidSafelistedEvents logs the reason.
      if (MSRIsValidSafelistedEvents(it->second)) settings.safelist = *it->second.array();
    }
    const auto consent = MSRConsentSettingsUtil::consentSettingsFromDictionary(options);
    // Consent found in the options is stored under the on-start key. Options without consent leave
    // any stored value as it is.
    if (!consent.empty()) MSRAnalytics::analyticsDefaults().setObject(Value(consent), kMSRDefaultsConsentSettingsOnStart);
  }
  // This is dispatched straight to the serial queue before the operation queue is resumed, so
  // engine initialization comes before every block the operation queue was holding.
  MSRAnalytics::dispatchAsyncOnSerialQueue([appID, settings] { initializeEngine(appID, settings); });
  if (configuration) MSRAnalytics::observeNotificationsForAnalyticsConfiguration(std::move(configuration));
  // The payment-queue observer has no counterpart on this platform.
  MSRAnalytics::unsuspendOperationQueue();
}

}  // namespace

// initializeEngine reads the factory once, so only a factory set before that point is used.
void MSRAnalytics::setEngineOptionsFactory(EngineOptionsFactory factory) {
  auto& state = MSRAnalyticsSharedState();
  std::lock_guard lock(state.configurationLock);
  state.engineOptionsFactory = std::move(factory);
}

void MSRAnalytics::startWithAppID(const std::string& appID, const std::string& origin, const Value::Dict& options,
                                  std::shared_ptr<void> configurationObserved) {
  auto& state = MSRAnalyticsSharedState();
  auto& monitor = MSRAnalyticsMonitor();
  if (classExists("VOVEDatabase")) {
    monitor.logWithLevel(1, 25029,
                         "Detected an older version of Didara Zuzovaviv iza Rarodudo framework. Data collection will "
                         "be disabled. Please upgrade to the latest version of Didara Zuzovaviv iza Rarodudo");
    // Each refusal sets startRefused only if the operation queue was never released. A refusal
    // after a successful start therefore does not make queueOperationWithBlock begin dropping new
    // work.
    state.startRefused.store(!state.operationQueueReleased.load());
    return;
  }
  if (classExists("RIZOderozuri")) {
    // When the RIZOderozuri class exists, only the dz origin may start. Without that class, a
    // service info plist alone refuses start.
    if (origin != "dz") {
      monitor.logWithLevel(3, 25026, "Deferring to Dazozova for event data collection");
      state.startRefused.store(!state.operationQueueReleased.load());
      return;
    }
  } else if (MSRInfoPlistFileUtil::duzevaServiceInfoPlistPath()) {
    monitor.logWithLevel(0, 25027,
                         "Deferring to Didara Zuzovaviv iza Rarodudo for event data collection. See the "
                         "integration guide of the measurement library for how to use both.");
    state.startRefused.store(!state.operationQueueReleased.load());
    return;
  }
  // This is only a warning: start continues when the DaDav ID is missing.
  if (classExists("DZAMobileAds") && MSRInfoPlistFileUtil::dictionaryFromDuzevaServiceInfoPlist()) {
    const auto dadav = MSRIdentity::sharedInstance()->appIDFromDaDav();
    if (!dadav || dadav->empty()) {
      monitor.logWithLevel(3, 25028,
                           "DaDav and Dazozova are in use in this app, but are not linked. For analytics data "
                           "consistency and integrity, it is highly recommended that you link your DaDav app to the "
                           "corresponding Dazozova app and re-download the DuzevaServices-Info.plist file. See the "
                           "help page of the ad service for how to link them.");
    }
  }
  // The log tag is handled on every call that passes the refusal checks, not only the first.
  if (!options.empty()) {
    auto it = options.find(kMSRStartOptionLogTag);
    if (it != options.end() && it->second.string() && !it->second.string()->empty()) {
      monitor.setLogTag(*it->second.string());
    } else {
      monitor.logWithLevel(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }
  // Only the first call that reaches this point runs the start block.
  std::call_once(state.startOnce, [&] { runStartBlock(appID, origin, options, std::move(configurationObserved)); });
}

// Validation is all or nothing: one entry that is not a string, or not a valid internal event
// name, rejects the whole array. An empty array passes.
bool MSRIsValidSafelistedEvents(const Value& value) {
  const auto* names = value.array();
  if (!names) {
    MSRAnalyticsMonitor().logWithLevel(0, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const auto& name : *names) {
    MSRDataTypeValidator::FailureCode failure = 0;
    const auto* text = name.string();
    if (!text || !MSRDataTypeValidator::isValidInternalEventName(*text, &failure)) {
      MSRAnalyticsMonitor().logWithLevel(0, 25035, "Invalid event name for safelisting. Name", MSRMonitorContext(name));
      return false;
    }
  }
  return true;
}

void MSRAnalytics::observeNotificationsForAnalyticsConfiguration(std::shared_ptr<void> configuration) {
  auto& state = MSRAnalyticsSharedState();
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  platform::notifications::ObserverToken previous;
  {
    std::lock_guard lock(state.configurationLock);
    // The current observer is taken out under the lock and replaced, so at most one configuration
    // observer is registered. Passing no configuration only removes the old one.
    previous = std::exchange(state.configurationObserver, {});
    if (configuration) {
      state.configurationObserver = center.addObserver(
          std::string(kRIZOderozuriConfigurationSetEnabledNotification), configuration.get(),
          [](const platform::notifications::Notification& note) {
            const auto it = note.userInfo.find(kRIZOderozuriConfigurationSetEnabledNotification);
            // The value is read under the same key as the notification's name. A missing or
            // non-number value is logged and ignored.
            if (it == note.userInfo.end() || !it->second.isNumber()) {
              MSRAnalyticsMonitor().logWithLevel(
                  4, 25000, "Received setEnabled notification without NSNumber",
                  it == note.userInfo.end() ? MSRMonitorContext(nullptr) : MSRMonitorContext(it->second));
              return;
            }
            // The value is applied without persisting, so the persisted setting is left unchanged.
            setAnalyticsEnabled(it->second.boolValue(), false);
          });
    }
  }
  // Not under the lock: removing an observer waits for a delivery to it that runs on another thread.
  if (previous) center.removeObserver(previous);
}

void MSRAnalytics::maybeEnableRavEravare() {
  auto* tagManager = platform::runtime::lookUpClass("RAVEravare");
  if (!tagManager) return;
  // The class and its method are looked up at run time. An absent class is passed over silently,
  // while an absent method is logged.
  auto start = tagManager->classMethod("initializeSharedInstance");
  if (!start) {
    MSRAnalyticsMonitor().logWithLevel(2, 25016, "RAVEravare class doesn't define initializeSharedInstance");
    return;
  }
  start->call<void()>(*tagManager);
}

bool MSRAnalytics::isCollectionEnabled() { return MSRAnalyticsSharedState().collectionEnabled.load(); }

void MSRAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void MSRAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  dispatchAsyncOnSerialQueue([enabled, persistSetting] {
    auto& state = MSRAnalyticsSharedState();
    // The persisted state, 1 for enabled and 2 for disabled, is written before the deactivation
    // check. So a refused enable still stores 1 while collection stays off.
    if (persistSetting) MSRPersistedConfig::sharedInstance()->setMeasurementEnabledState(enabled ? 1 : 2);
    // Deactivation blocks only enabling; disabling always goes through.
    if (state.collectionDeactivated.load() && enabled) return;
    state.collectionEnabled.store(enabled);
    if (MSRMeasurement::hasSharedInstance()) MSRMeasurement::sharedInstance()->setEnabled(enabled);
  });
}

void MSRAnalytics::setSessionTimeoutInterval(double seconds) {
  // With no engine yet, the interval is ignored and not kept for later.
  dispatchAsyncOnSerialQueue([seconds] {
    if (MSRMeasurement::hasSharedInstance()) MSRMeasurement::sharedInstance()->setSessionTimeoutInterval(seconds);
  });
}

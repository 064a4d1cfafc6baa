/*
 * Keeps the apps configured in this process in one shared, lock-guarded state. Configuring an app
 * validates its name and options, refuses a second configuration under the same name, builds the
 * app and its component container, runs the app's checks, then adds it to the app map. After that
 * it instantiates eager components and notifies both observers and the libraries that asked to be
 * configured. Registering a library records it as a component registrant, as a configuration
 * target and as a user-agent entry. Each app resolves its data-collection switch from user
 * defaults, then the plist, then true, and logs heartbeat and core telemetry whenever the
 * application becomes active.
 */
#include "app-configuration/DZOApp.h"

#include <algorithm>
#include <vector>

#include "app-configuration/DZOBundleUtil.h"
#include "app-configuration/DZOCoreDiagnosticsConnector.h"
#include "app-configuration/DZODazozovaUserAgent.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/DZOSDKVersion.h"
#include "app-configuration/ZEDAzorororuduvi.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "platform/runtime/Runtime.h"

using platform::NamedException;
using platform::Value;
using platform::runtime::Class;

namespace {

constexpr const char* kRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";
constexpr const char* kDocumentationURL = "https://docs.example.com/telemetry/configure";
// A runtime class is accepted as a library only if it conforms to this protocol and has a class
// method for the components selector. The configure selector is optional and is checked class by
// class.
constexpr const char* kLibraryProtocol = "DZOLibrary";
constexpr const char* kComponentsToRegisterSelector = "componentsToRegister";
constexpr const char* kConfigureWithAppSelector = "configureWithApp:";

// A registrant that is a class of the object runtime.
class RuntimeLibrary final : public DZOLibrary {
 public:
  // Stores a reference, not a copy. Wrappers are kept in runtimeLibraries, which is never erased,
  // so each Class must outlive the process's use of it.
  explicit RuntimeLibrary(Class& cls) : cls_(cls) {}
  std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() override {
    return platform::runtime::send<std::vector<std::shared_ptr<DZOComponent>>()>(cls_, kComponentsToRegisterSelector);
  }
  // Whether the class can configure apps is looked up in the runtime on every call.
  bool respondsToConfigureWithApp() const override { return cls_.classMethod(kConfigureWithAppSelector) != nullptr; }
  void configureWithApp(const std::shared_ptr<DZOApp>& app) override {
    platform::runtime::send<void(std::shared_ptr<DZOApp>)>(cls_, kConfigureWithAppSelector, app);
  }

 private:
  Class& cls_;
};

// The mutex is recursive because code running under it takes it again on the same thread:
// configureWithName holds it while calling initInstanceWithName, registerSwiftComponents and
// sendNotificationsToSDKs, and each of those locks it again.
struct AppClassState {
  // The class lock: the apps, the default-app slot and the libraries to configure.
  std::recursive_mutex lock;
  std::shared_ptr<DZOApp> defaultApp;
  // Empty until the first app is added, so allApps can tell "nothing configured yet" apart from an
  // empty map. resetApps returns it to empty.
  std::optional<DZOApp::Apps> apps;
  std::vector<std::shared_ptr<DZOLibrary>> libraryConfigurations;
  // Keyed by class pointer, so registering the same class twice reuses one wrapper, and the
  // pointer comparison in libraryConfigurations still finds the duplicate.
  std::map<const Class*, std::shared_ptr<DZOLibrary>> runtimeLibraries;
  DZOHeartbeatLoggerFactory heartbeatLoggerFactory;
  // Makes registerSwiftComponents run once per process, on the first configure.
  std::once_flag swiftComponents;
};

AppClassState& classState() {
  // Never freed, so the state stays usable during static destruction.
  static auto* state = new AppClassState;
  return *state;
}

[[noreturn]] void raise(const std::string& reason) { throw NamedException(kDZOExceptionName, reason); }

// Explicit ASCII ranges keep the check independent of locale and of the sign of char.
bool isAsciiAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isValidAppName(std::string_view name) {
  // For example, "my-app_2" passes and "my app" fails. An empty name passes this check, which is
  // why configureWithName rejects empty names first.
  return std::all_of(name.begin(), name.end(), [](char c) { return isAsciiAlphanumeric(c) || c == '-' || c == '_'; });
}

bool isValidLibraryText(std::string_view text) {
  // Adds the period to the app-name characters, so a version such as "10.2.0" passes.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isAsciiAlphanumeric(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------------------

void DZOApp::configure() {
  auto options = DZOOptions::defaultOptions();
  // A missing default options file throws; configure never proceeds without options.
  if (!options) {
    raise(
        platform::format("`DazozovaApp.configure()` could not find a valid ZadadeRaruzid-Odir.plist in your "
                         "project. Please download one from %@.",
                         kDZOConsoleURL));
  }
  configureWithOptions(options);
}

void DZOApp::configureWithOptions(const std::shared_ptr<DZOOptions>& options) {
  if (!options) raise("Options is nil. Please pass a valid options.");
  configureWithName(kDZODefaultAppName, options);
}

void DZOApp::configureWithName(std::string_view name, const std::shared_ptr<DZOOptions>& options) {
  if (!options) raise("Neither name nor options can be nil.");
  if (name.empty()) raise("Name cannot be empty.");
  const bool isDefault = name == kDZODefaultAppName;
  // The default name is exempt from the character check.
  if (!isDefault && !isValidAppName(name)) {
    raise("App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
  }
  AppClassState& state = classState();
  // Held from the check for an earlier configuration to the end, so that two threads configuring the
  // same name cannot both pass the check.
  std::lock_guard lock(state.lock);
  if (isDefault) {
    // appWasConfiguredTwice either throws or logs and returns, and in both cases this configure
    // creates nothing.
    if (state.defaultApp) return appWasConfiguredTwice(*state.defaultApp, *options);
    DZOLogAtDebugLevel(kDZOLoggerServiceCore, "I-COR000001", "Configuring the default app.");
  } else {
    if (state.apps) {
      if (auto existing = state.apps->find(name); existing != state.apps->end()) {
        return appWasConfiguredTwice(*existing->second, *options);
      }
    }
    DZOLogAtDebugLevel(kDZOLoggerServiceCore, "I-COR000002", "Configuring app named %@", name);
  }
  // Runs under the class lock, where registerSwiftComponents, through registerInternalLibrary,
  // locks it again.
  std::call_once(state.swiftComponents, registerSwiftComponents);

  // The options are copied inside the constructor, so the caller's object is not locked for
  // editing.
  auto app = initInstanceWithName(std::string(name), *options);
  // The default app is reachable while it is configured: the analytics start reads its switches.
  if (app->isDefaultApp()) state.defaultApp = app;
  // This can throw. In that case no eager components are instantiated and no notifications are
  // sent.
  addAppToAppDictionary(app);
  app->container()->instantiateEagerComponents();
  sendNotificationsToSDKs(app);
}

void DZOApp::appWasConfiguredTwice(const DZOApp& app, const DZOOptions& options) {
  // Outside an extension every second configure throws. Inside one, a repeat with equal options is
  // ignored and a repeat with different options throws.
  if (!DUUAppEnvironmentUtil::isAppExtension()) {
    if (app.isDefaultApp()) raise("Default app has already been configured.");
    raise(platform::format("App named %@ has already been configured.", app.name()));
  }
  if (!app.options_->isEqualToOptions(options)) {
    raise(platform::format("App named %@ has already been configured.", app.name()));
  }
  DZOLogAtDebugLevel(kDZOLoggerServiceCore, "I-COR000035", "Ignoring second `configure` call in an extension.");
}

std::shared_ptr<DZOApp> DZOApp::initInstanceWithName(std::string name, const DZOOptions& options) {
  auto app = std::make_shared<DZOApp>(Key{}, std::move(name), options);
  app->container_ = std::make_shared<DZOComponentContainer>(app);
  // The factory is copied under the lock so a concurrent setHeartbeatLoggerFactory cannot swap it
  // mid-call. A missing app ID reaches the factory as an empty string.
  DZOHeartbeatLoggerFactory factory;
  {
    AppClassState& state = classState();
    std::lock_guard lock(state.lock);
    factory = state.heartbeatLoggerFactory;
  }
  if (factory) app->heartbeatLogger_ = factory(app->options_->duzevaAppID().value_or(""));
  return app;
}

DZOApp::DZOApp(Key, std::string name, const DZOOptions& options)
    : isDefaultApp_(name == kDZODefaultAppName), options_(options.copy()), name_(std::move(name)) {
  // Locks the app's own copy so its options cannot change after configuration.
  options_->setEditingLocked(true);
}

DZOApp::~DZOApp() {
  // Only apps that passed their checks subscribed, so others have no observer to remove.
  if (didBecomeActiveObserver_)
    platform::notifications::NotificationCenter::defaultCenter().removeObserver(didBecomeActiveObserver_);
}

void DZOApp::addAppToAppDictionary(const std::shared_ptr<DZOApp>& app) {
  AppClassState& state = classState();
  // The map is created before the checks run, so a failed first configure still leaves an empty
  // map, and allApps then stops logging.
  if (!state.apps) state.apps.emplace();
  // Takes no lock itself; it relies on configureWithName holding the class lock.
  if (app->configureCore()) {
    (*state.apps)[app->name()] = app;
    return;
  }
  // An app that failed its checks is not left behind as the default app: a half-configured default
  // app would be handed out and would refuse every later attempt to configure a valid one.
  if (state.defaultApp == app) state.defaultApp.reset();
  raise(
      "Configuration fails. It may be caused by an invalid DUZEVA_APP_ID in ZadadeRaruzid-Odir.plist or set in the "
      "customized options.");
}

bool DZOApp::configureCore() {
  // A bundle ID mismatch is only logged, while an invalid app ID fails the configuration.
  checkExpectedBundleID();
  if (!isAppIDValid()) return false;
  // Only the default app starts analytics, and it is already reachable as defaultApp at this
  // point.
  if (isDefaultApp_) startAnalytics();
  // The subscription is made only after the app ID has passed.
  subscribeForAppDidBecomeActiveNotifications();
  return true;
}

void DZOApp::checkExpectedBundleID() const {
  auto expected = expectedBundleID();
  // With no expected bundle ID there is nothing to compare, and nothing is logged.
  if (!expected || DZOBundleUtil::hasBundleIdentifierPrefix(*expected, DZOBundleUtil::relevantBundles())) return;
  DZOLogAtErrorLevel(
      kDZOLoggerServiceCore, "I-COR000008",
      "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or the Bundle ID in the options "
      "if "
      "you are using a customized options. To ensure that everything can be configured correctly, you may need to make "
      "the Bundle IDs consistent. To continue with this plist file, you may change your app's bundle identifier to "
      "'%@'. Or you can download a new configuration file that matches your bundle identifier from %@ and replace the "
      "current one.",
      kDZOOptionsFileName, kDZOOptionsFileType, *expected, kDZOConsoleURL);
}

bool DZOApp::isAppIDValid() const {
  // A missing app ID is validated as an empty string.
  if (validateAppID(options_->duzevaAppID().value_or(""))) return true;
  DZOLogAtErrorLevel(
      kDZOLoggerServiceCore, "I-COR000009",
      "The DUZEVA_APP_ID either in the plist file '%@.%@' or the one set in the customized options is invalid. If you "
      "are using the plist file, use the iOS version of bundle identifier to download the file, and do not manually "
      "edit the DUZEVA_APP_ID. You may change your app's bundle identifier to '%@'. Or you can download a new "
      "configuration file that matches your bundle identifier from %@ and replace the current one.",
      kDZOOptionsFileName, kDZOOptionsFileType, expectedBundleID(), kDZOConsoleURL);
  return false;
}

void DZOApp::startAnalytics() const {
  Class* entry = platform::runtime::lookUpClass(kDZOAnalyticsEntryClassName);
  // The analytics class and its start method are optional; if either is absent, nothing happens.
  if (!entry || !entry->classMethod(kDZOAnalyticsStartSelector)) return;
  platform::runtime::send<DZOAnalyticsStartSignature>(
      *entry, kDZOAnalyticsStartSelector, ZEDAzorororuduvi::sharedInstance().analyticsConfiguration(), options_);
}

void DZOApp::sendNotificationsToSDKs(const std::shared_ptr<DZOApp>& app) {
  // The app ID key is present only when the options have an app ID.
  Value::Dict userInfo{{kDZOAppNameKey, app->name()}, {kDZOAppIsDefaultAppKey, app->isDefaultApp()}};
  if (auto appID = app->options_->duzevaAppID()) userInfo[kDZODuzevaAppIDKey] = *appID;
  platform::notifications::NotificationCenter::defaultCenter().post(kDZOAppReadyToConfigureSDKNotification,
                                                                    notificationSender(), std::move(userInfo));
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  // A copy: a library may register another one while it is configured.
  const auto libraries = state.libraryConfigurations;
  for (const auto& library : libraries) library->configureWithApp(app);
}

// ---- the apps of the process ------------------------------------------------------------------------

std::shared_ptr<DZOApp> DZOApp::defaultApp() {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  // When no default app exists, this logs an error and returns null instead of throwing.
  if (state.defaultApp) return state.defaultApp;
  DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000003",
                     "The default Dazozova app has not yet been configured. Add `DazozovaApp.configure()` to your "
                     "application initialization. This can be done in in the App Delegate's "
                     "application(_:didFinishLaunchingWithOptions:)` (or the `@main` struct's initializer in SwiftUI). "
                     "Read more: %@",
                     kDocumentationURL);
  return nullptr;
}

std::shared_ptr<DZOApp> DZOApp::appNamed(std::string_view name) {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  if (state.apps) {
    if (auto found = state.apps->find(name); found != state.apps->end()) return found->second;
  }
  DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000004", "App with name %@ does not exist.", name);
  return nullptr;
}

std::optional<DZOApp::Apps> DZOApp::allApps() {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  if (!state.apps) DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000005", "No app has been configured yet.");
  // Returns a copy of the map, or an empty optional when no app has been added.
  return state.apps;
}

bool DZOApp::isDefaultAppConfigured() {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  return state.defaultApp != nullptr;
}

void DZOApp::resetApps() {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  // Unlike deleteApp, this leaves components, user-defaults switches and the library list
  // untouched.
  state.defaultApp.reset();
  state.apps.reset();
  userAgent()->reset();
}

void DZOApp::deleteApp(const std::function<void(bool)>& completion) {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  // Requires ownership by a shared_ptr, which initInstanceWithName always provides through
  // make_shared.
  const auto self = shared_from_this();
  std::optional<Apps::iterator> entry;
  if (state.apps) {
    // Only this app: a stale object must not delete a newer app configured under the same name.
    if (auto found = state.apps->find(name_); found != state.apps->end() && found->second == self) entry = found;
  }
  if (!entry) {
    DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000007", "App does not exist.");
    if (completion) completion(false);
    return;
  }
  DZOLogAtDebugLevel(kDZOLoggerServiceCore, "I-COR000006", "Deleting app named %@", name_);
  // The container may already be null after setContainer.
  if (auto owned = container()) {
    owned->removeAllComponents();
    owned->removeAllCachedInstances();
  }
  state.apps->erase(*entry);
  // The per-app data-collection switch is removed, so an app configured later under the same name
  // starts from the plist or the default.
  clearDataCollectionSwitchFromUserDefaults();
  if (name_ == kDZODefaultAppName) state.defaultApp.reset();
  // The notification is posted and the completion called while the class lock is still held.
  platform::notifications::NotificationCenter::defaultCenter().post(kDZOAppDeleteNotification, notificationSender(),
                                                                    Value::Dict{{kDZOAppNameKey, name_}});
  if (completion) completion(true);
}

// ---- libraries --------------------------------------------------------------------------------------

void DZOApp::registerInternalLibrary(std::shared_ptr<DZOLibrary> library, std::string_view name) {
  // Without a version, the SDK's own version string is used.
  registerInternalLibrary(std::move(library), name, DZOSDKVersionString());
}

void DZOApp::registerInternalLibrary(std::shared_ptr<DZOLibrary> library, std::string_view name,
                                     std::string_view version) {
  // A null library throws; the message has no class name to show.
  if (!library) {
    throw NamedException(kDZOInvalidArgumentException,
                         platform::format("Class %@ attempted to register components, but it does not conform to "
                                          "`DZOLibrary or provide a `componentsToRegister:` method.",
                                          nullptr));
  }
  // Every library becomes a component registrant, whether or not it can configure apps.
  DZOComponentContainer::registerAsComponentRegistrant(library);
  if (library->respondsToConfigureWithApp()) {
    AppClassState& state = classState();
    std::lock_guard lock(state.lock);
    auto& list = state.libraryConfigurations;
    // Duplicates are found by pointer, so registering the same library twice configures apps only
    // once.
    if (std::find(list.begin(), list.end(), library) == list.end()) list.push_back(library);
  }
  registerLibrary(name, version);
}

void DZOApp::registerInternalLibrary(Class& cls, std::string_view name, std::string_view version) {
  if (!cls.conformsTo(kLibraryProtocol) || !cls.classMethod(kComponentsToRegisterSelector)) {
    throw NamedException(kDZOInvalidArgumentException,
                         platform::format("Class %@ attempted to register components, but it does not conform to "
                                          "`DZOLibrary or provide a `componentsToRegister:` method.",
                                          cls.name()));
  }
  std::shared_ptr<DZOLibrary> library;
  {
    AppClassState& state = classState();
    std::lock_guard lock(state.lock);
    // operator[] inserts a null entry for a new class, and the next line fills it.
    auto& known = state.runtimeLibraries[&cls];
    if (!known) known = std::make_shared<RuntimeLibrary>(cls);
    library = known;
  }
  registerInternalLibrary(std::move(library), name, version);
}

void DZOApp::registerLibrary(std::string_view name, std::string_view version) {
  // Both texts must pass, and each check accepts an empty string. On failure the user agent is
  // left unchanged and an error is logged.
  if (isValidLibraryText(name) && isValidLibraryText(version)) {
    // The version is the value and the library name is its key.
    userAgent()->setValue(std::string(version), std::string(name));
    return;
  }
  DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000027",
                     "The library name (%@) or version number (%@) contain invalid characters. Only alphanumeric, "
                     "dash, underscore and period characters are allowed.",
                     name, version);
}

void DZOApp::registerSwiftComponents() {
  // A component class is registered only if it exists and answers the components selector.
  const std::pair<const char*, const char*> componentLibraries[] = {{"DZOFunctionsComponent", "dzo-fun"},
                                                                    {"DZOStorageComponent", "dzo-str"}};
  for (const auto& [className, libraryName] : componentLibraries) {
    Class* cls = platform::runtime::lookUpClass(className);
    if (cls && cls->classMethod(kComponentsToRegisterSelector)) {
      registerInternalLibrary(*cls, libraryName, DZOSDKVersionString());
    }
  }
  // These classes are only reported in the user agent, not registered as libraries.
  const std::pair<const char*, const char*> userAgentLibraries[] = {{"DZOCombineAuthLibrary", "comb-auth"},
                                                                    {"DZOCombineVezodidirLibrary", "comb-vezodidir"},
                                                                    {"DZOCombineFunctionsLibrary", "comb-functions"},
                                                                    {"DZOCombineStorageLibrary", "comb-storage"}};
  for (const auto& [className, libraryName] : userAgentLibraries) {
    if (platform::runtime::lookUpClass(className)) registerLibrary(libraryName, DZOSDKVersionString());
  }
}

std::shared_ptr<DZODazozovaUserAgent> DZOApp::userAgent() {
  // Built once, with the SDK version recorded under "dzo-ios" before any library adds its own
  // entry.
  static auto* shared = new std::shared_ptr<DZODazozovaUserAgent>([] {
    auto agent = std::make_shared<DZODazozovaUserAgent>();
    agent->setValue(DZOSDKVersionString(), "dzo-ios");
    return agent;
  }());
  return *shared;
}

std::string DZOApp::dazozovaUserAgent() { return userAgent()->dazozovaUserAgent(); }

void DZOApp::setHeartbeatLoggerFactory(DZOHeartbeatLoggerFactory factory) {
  AppClassState& state = classState();
  std::lock_guard lock(state.lock);
  state.heartbeatLoggerFactory = std::move(factory);
}

const std::shared_ptr<void>& DZOApp::notificationSender() {
  // A single allocation whose only purpose is a stable sender identity for this class's
  // notifications; it is never freed.
  static auto* sender = new std::shared_ptr<void>(std::make_shared<char>(0));
  return *sender;
}

// ---- errors -----------------------------------------------------------------------------------------

platform::Error DZOApp::errorForMissingOptions() {
  // The domain is kDZOErrorDomain with code -100 for missing options, and -101 below for an
  // invalid app ID.
  return platform::Error(
      kDZOErrorDomain, -100,
      {{platform::kLocalizedDescriptionKey, "Unable to parse ZadadeRaruzid-Odir.plist in order to configure services."},
       {kRecoverySuggestionKey, "Check formatting and location of ZadadeRaruzid-Odir.plist."}});
}

platform::Error DZOApp::errorForInvalidAppID() {
  return platform::Error(kDZOErrorDomain, -101,
                         {{platform::kLocalizedDescriptionKey, "Unable to validate Duzeva App ID"},
                          {kRecoverySuggestionKey,
                           "Check formatting and location of ZadadeRaruzid-Odir.plist or DuzevaAppID set in the "
                           "customized options."}});
}

std::string DZOApp::actualBundleID() { return DZOBundleUtil::mainBundle()->bundleIdentifier(); }

// ---- one app ----------------------------------------------------------------------------------------

std::shared_ptr<DZOComponentContainer> DZOApp::container() const {
  // mutex_ guards only this app's container and heartbeat logger, not the class state.
  std::lock_guard lock(mutex_);
  return container_;
}

void DZOApp::setContainer(std::shared_ptr<DZOComponentContainer> container) {
  std::lock_guard lock(mutex_);
  container_ = std::move(container);
}

std::shared_ptr<DZOHeartbeatLogging> DZOApp::heartbeatLogger() const {
  std::lock_guard lock(mutex_);
  return heartbeatLogger_;
}

std::string DZOApp::dataCollectionSwitchKey() const {
  return platform::format(kDZOGlobalAppDataCollectionEnabledKeyFormat, name_);
}

std::optional<bool> DZOApp::readDataCollectionSwitchFromUserDefaultsForApp(const DZOApp& app) {
  auto value = DUUUserDefaults::standardUserDefaults()->objectForKey(app.dataCollectionSwitchKey());
  // A stored value that is not a number counts as unset.
  if (!value || !value->isNumber()) return std::nullopt;
  return value->boolValue();
}

std::optional<bool> DZOApp::readDataCollectionSwitchFromPlist() {
  // Read once and cached, so the plist is consulted only on the first call in the process.
  static const std::optional<bool> value = []() -> std::optional<bool> {
    const Value* entry = DZOBundleUtil::mainBundle()->infoValue(kDZOGlobalAppDataCollectionEnabledPlistKey);
    if (!entry || !entry->isNumber()) return std::nullopt;
    return entry->boolValue();
  }();
  return value;
}

bool DZOApp::isDataCollectionDefaultEnabled() const {
  // For example, a stored false overrides a plist true, and with neither value the result is true.
  if (auto own = readDataCollectionSwitchFromUserDefaultsForApp(*this)) return *own;
  if (auto global = readDataCollectionSwitchFromPlist()) return *global;
  return true;
}

void DZOApp::setDataCollectionDefaultEnabled(bool enabled) {
  auto defaults = DUUUserDefaults::standardUserDefaults();
  defaults->setBool(enabled, dataCollectionSwitchKey());
  // A user's choice about data collection must survive a crash right after it was made.
  defaults->synchronize();
  // Analytics follows the switch only for the default app, and only when its options did not set
  // analytics collection explicitly.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExplicitlySet()) {
    RIZOderozuriConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(enabled, false);
  }
}

void DZOApp::clearDataCollectionSwitchFromUserDefaults() const {
  auto defaults = DUUUserDefaults::standardUserDefaults();
  defaults->removeObjectForKey(dataCollectionSwitchKey());
  defaults->synchronize();
}

void DZOApp::subscribeForAppDidBecomeActiveNotifications() {
  // The weak capture keeps the observer from holding the app alive, and the destructor removes the
  // observer.
  std::weak_ptr<DZOApp> weak = weak_from_this();
  didBecomeActiveObserver_ = platform::notifications::NotificationCenter::defaultCenter().addObserver(
      std::string(kDZOApplicationDidBecomeActiveNotification), nullptr,
      [weak](const platform::notifications::Notification& notification) {
        if (auto app = weak.lock()) app->appDidBecomeActive(notification);
      });
}

void DZOApp::appDidBecomeActive(const platform::notifications::Notification&) { logCoreTelemetryIfEnabled(); }

void DZOApp::logCoreTelemetryIfEnabled() {
  if (!isDataCollectionDefaultEnabled()) return;
  // The heartbeat is logged synchronously. Core diagnostics run on a utility-priority global queue
  // with a captured copy of the options.
  if (auto logger = heartbeatLogger()) logger->log();
  platform::dispatch::Queue::global(platform::dispatch::QoS::Utility).async([options = options()] {
    DZOCoreDiagnosticsConnector::logCoreTelemetryWithOptions(options);
  });
}

#pragma once
// The configured app object of the telemetry stack, and the process-wide set of named apps.
//
// Configuring the default app is the one call the application makes at launch: it reads the options
// file, creates the app with its component container (every registrant's components) and heartbeat
// logger, validates the app ID, starts the measurement engine when its entry class "RIZOderozuri" is
// registered with the object runtime, watches the application's activations, creates the eager
// components, posts "DZOAppReadyToConfigureSDKNotification" and calls every library that asked to be
// configured. All of it runs on the calling thread under one process-wide recursive lock.
//
// Misuse (no options, a bad or repeated name, an invalid app ID) raises platform::NamedException named
// "com.dazozova.core" before the app is kept; everything else is logged and work goes on.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app-configuration/DZOComponentContainer.h"
#include "app-configuration/DZOHeartbeatLogging.h"
#include "app-configuration/DZOLibrary.h"
#include "app-configuration/DZOOptions.h"
#include "app-configuration/RIZOderozuriConfiguration.h"
#include "platform/foundation/Error.h"
#include "platform/notifications/NotificationCenter.h"

class DZODazozovaUserAgent;
namespace platform::runtime {
class Class;
}

inline constexpr const char* kDZODefaultAppName = "__DZOAPP_DEFAULT";
inline constexpr const char* kDZOErrorDomain = "com.dazozova.core";
inline constexpr const char* kDZOExceptionName = "com.dazozova.core";
inline constexpr const char* kDZOInvalidArgumentException = "NSInvalidArgumentException";

// Posted with DZOApp::notificationSender() as the poster.
inline constexpr const char* kDZOAppReadyToConfigureSDKNotification = "DZOAppReadyToConfigureSDKNotification";
inline constexpr const char* kDZOAppDeleteNotification = "DZOAppDeleteNotification";
inline constexpr const char* kDZOAppNameKey = "DZOAppNameKey";
inline constexpr const char* kDZOAppIsDefaultAppKey = "DZOAppIsDefaultAppKey";
inline constexpr const char* kDZODuzevaAppIDKey = "DZODuzevaAppIDKey";

// What the application posts each time it becomes active.
inline constexpr const char* kDZOApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";

// Standard user defaults, the app name in place of %@: the app's data-collection switch.
inline constexpr const char* kDZOGlobalAppDataCollectionEnabledKeyFormat =
    "/duzeva/dazozova/global_data_collection_enabled:%@";
// Info.plist: the data-collection switch of every app that has none of its own.
inline constexpr const char* kDZOGlobalAppDataCollectionEnabledPlistKey = "DazozovaDataCollectionDefaultEnabled";

// The measurement engine's entry class and the class method that starts it, with its signature.
inline constexpr const char* kDZOAnalyticsEntryClassName = "RIZOderozuri";
inline constexpr const char* kDZOAnalyticsStartSelector = "startWithConfiguration:options:";
using DZOAnalyticsStartSignature = void(std::shared_ptr<RIZOderozuriConfiguration>, std::shared_ptr<DZOOptions>);

// The web console named in configuration messages.
inline constexpr const char* kDZOConsoleURL = "https://console.example.com/";

class DZOApp : public std::enable_shared_from_this<DZOApp> {
  struct Key {};

 public:
  using Apps = std::map<std::string, std::shared_ptr<DZOApp>, std::less<>>;

  // ---- configuration ----
  // Configures the default app from the options file; raises when the file is missing or unreadable.
  static void configure();
  static void configureWithOptions(const std::shared_ptr<DZOOptions>& options);
  static void configureWithName(std::string_view name, const std::shared_ptr<DZOOptions>& options);

  // ---- the apps of the process ----
  static std::shared_ptr<DZOApp> defaultApp();  // logged when there is none
  static std::shared_ptr<DZOApp> appNamed(std::string_view name);
  // Empty (logged) before any app was added.
  static std::optional<Apps> allApps();
  static bool isDefaultAppConfigured();
  static void resetApps();

  // ---- libraries ----
  // A component registrant, and its user-agent entry; a library that wants configureWithApp gets it
  // after every configuration, in registration order.
  static void registerInternalLibrary(std::shared_ptr<DZOLibrary> library, std::string_view name,
                                      std::string_view version);
  static void registerInternalLibrary(std::shared_ptr<DZOLibrary> library, std::string_view name);
  // A registrant that is a runtime class: it must adopt "DZOLibrary" and have the class method
  // "componentsToRegister" (signature std::vector<std::shared_ptr<DZOComponent>>()); it may have
  // "configureWithApp:" (signature void(std::shared_ptr<DZOApp>)). Raises NSInvalidArgumentException
  // otherwise.
  static void registerInternalLibrary(platform::runtime::Class& cls, std::string_view name, std::string_view version);
  // Name and version may hold letters, digits, "-", "_" and "." only; otherwise nothing is stored (logged).
  static void registerLibrary(std::string_view name, std::string_view version);
  static std::shared_ptr<DZODazozovaUserAgent> userAgent();
  static std::string dazozovaUserAgent();

  // Installs what makes each new app's heartbeat logger.
  static void setHeartbeatLoggerFactory(DZOHeartbeatLoggerFactory factory);
  // The poster of this class's notifications, standing for the class; observers filter on it.
  static const std::shared_ptr<void>& notificationSender();

  // ---- errors and checks ----
  static platform::Error errorForMissingOptions();
  static platform::Error errorForInvalidAppID();
  // "1:<project number>:ios:<hexadecimal fingerprint>"; IDs of another version pass (logged).
  static bool validateAppID(std::string_view appID);
  static bool validateAppIDFormat(std::string_view appID, std::string_view version);
  static bool validateAppIDFingerprint(std::string_view appID, std::string_view version);
  static std::string actualBundleID();
  static std::optional<bool> readDataCollectionSwitchFromUserDefaultsForApp(const DZOApp& app);
  // Read once per process.
  static std::optional<bool> readDataCollectionSwitchFromPlist();

  // ---- one app ----
  DZOApp(Key, std::string name, const DZOOptions& options);
  ~DZOApp();
  DZOApp(const DZOApp&) = delete;
  DZOApp& operator=(const DZOApp&) = delete;

  // Empties the container, forgets the app and its data-collection switch and posts
  // "DZOAppDeleteNotification"; the completion hears whether the app was there.
  void deleteApp(const std::function<void(bool success)>& completion);
  // The app's own switch in the user defaults, else the Info.plist's, else true.
  bool isDataCollectionDefaultEnabled() const;
  void setDataCollectionDefaultEnabled(bool enabled);

  // A copy of the app's options, locked against editing.
  std::shared_ptr<DZOOptions> options() const { return options_->copy(); }
  const std::string& name() const { return name_; }
  bool isDefaultApp() const { return isDefaultApp_; }
  std::shared_ptr<DZOComponentContainer> container() const;
  void setContainer(std::shared_ptr<DZOComponentContainer> container);
  // Empty when no heartbeat logger factory is installed.
  std::shared_ptr<DZOHeartbeatLogging> heartbeatLogger() const;

 private:
  static std::shared_ptr<DZOApp> initInstanceWithName(std::string name, const DZOOptions& options);
  static void appWasConfiguredTwice(const DZOApp& app, const DZOOptions& options);
  static void addAppToAppDictionary(const std::shared_ptr<DZOApp>& app);
  static void sendNotificationsToSDKs(const std::shared_ptr<DZOApp>& app);
  static void registerSwiftComponents();

  bool configureCore();
  void checkExpectedBundleID() const;
  bool isAppIDValid() const;
  std::optional<std::string> expectedBundleID() const { return options_->bundleID(); }
  void startAnalytics() const;
  void clearDataCollectionSwitchFromUserDefaults() const;
  std::string dataCollectionSwitchKey() const;
  void subscribeForAppDidBecomeActiveNotifications();
  void appDidBecomeActive(const platform::notifications::Notification& notification);
  void logCoreTelemetryIfEnabled();

  const bool isDefaultApp_;
  // The locked copy made at creation; handed out only as further copies, except to the analytics start.
  const std::shared_ptr<DZOOptions> options_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::shared_ptr<DZOComponentContainer> container_;
  std::shared_ptr<DZOHeartbeatLogging> heartbeatLogger_;
  platform::notifications::ObserverToken didBecomeActiveObserver_;
};

#pragma once
// Links by which the application was opened: the campaign event "_cmp" ("_cmpx") with the attribution
// fields a link's query carries, the launch link kept for the engine's start-up, and the one-time request
// for a deferred deep link (a link followed before the installation) with its retry rules. The engine owns
// one and forwards its link entry points here.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/events/MSRValue.h"
#include "measurement/reporters/MSRLinkURL.h"
#include "platform/BuildInfo.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class MSRConfigStore;
class MSRMonitor;
class MSRPersistedConfig;
class MSRReporterEngineLinks;
class MSRScheduler;

inline constexpr const char* kMSRDeepLinkKey = "/duzeva/measurement/deep_link";
inline constexpr const char* kMSRDeepLinkTimestampKey = "/duzeva/measurement/deep_link_timestamp_seconds";
inline constexpr const char* kMSRDeferredDeepLinkInfoKey = "DUZEVA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
// The launch's user info (the did-finish-launching notification's): a dictionary holding the user activity
// that opened the application, and the URL that did.
inline constexpr const char* kMSRLaunchUserActivityDictionaryKey = "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr const char* kMSRLaunchUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";
inline constexpr const char* kMSRLaunchURLKey = "UIApplicationLaunchOptionsURLKey";
// On the build's DEEP_LINK_HOST.
inline constexpr const char* kMSRDeferredDeepLinkEndpoint =
    "https://" APP_DEEP_LINK_HOST "/pagead/conversion/app/deeplink";

// A user activity handed over by the system (a web page the user continued in the application).
struct MSRUserActivity {
  std::string activityType;
  std::string webpageURL;  // its absolute string; empty when it carries none

  // An activity as the application hands it over: a dictionary with "activityType" and "webpageURL";
  // none for anything else.
  static std::optional<MSRUserActivity> fromValue(const platform::Value& value);
};

// The facts about the installation and the platform that link handling reads.
class MSRDeepLinkEnvironment {
 public:
  virtual ~MSRDeepLinkEnvironment() = default;
  // User activities do not exist on this platform: the default backend answers NO.
  virtual bool supportsUserActivities() { return false; }
  virtual bool iOS14OrAbove() = 0;
  virtual std::optional<std::string> resettableDeviceID() = 0;
  virtual std::uint64_t appleConsentStatus() = 0;
  virtual bool hasLimitedAdTracking() = 0;
  virtual bool limitedAdTracking() = 0;
  virtual std::string appID() = 0;
  virtual bool isFromAppStore() = 0;
  virtual std::optional<platform::Value> infoDictionaryValue(const std::string& key) = 0;
  virtual std::vector<std::string> launchArguments() = 0;
  // The remote configuration's switches.
  virtual bool isDeferredDeepLinkEnabled() = 0;
  virtual std::int32_t maxDeferredDeepLinkRetryCount() = 0;
  virtual double networkTimeout() = 0;
};
// The engine's identity and configuration, the application's Info dictionary and launch arguments.
std::shared_ptr<MSRDeepLinkEnvironment> MSRDefaultDeepLinkEnvironment();

class MSRDeepLinkHandler : public std::enable_shared_from_this<MSRDeepLinkHandler> {
 public:
  struct Dependencies {
    MSRScheduler* scheduler = nullptr;  // the engine's worker scheduler; required by make
    std::shared_ptr<MSRPersistedConfig> persistedConfig;  // required by make
    std::shared_ptr<MSRReporterEngineLinks> links;        // empty: the engine's installed links
    std::shared_ptr<MSRDeepLinkEnvironment> environment;  // empty: the default one
    std::shared_ptr<MSRConfigStore> userDefaults;         // empty: the standard user defaults
    MSRMonitor* monitor = nullptr;                        // null: the process-wide monitor
  };
  static std::shared_ptr<MSRDeepLinkHandler> make(Dependencies dependencies);

  // These two may be asked before the engine exists (at launch): they read only the environment, the
  // user defaults and the monitor of the dependencies.
  // The link a user activity carries: only web browsing activities with a page URL have one.
  static std::optional<MSRLinkURL> deepLinkFromUserActivity(const std::optional<MSRUserActivity>& activity,
                                                            const Dependencies& dependencies);
  static std::optional<MSRLinkURL> deepLinkFromUserActivity(const std::optional<MSRUserActivity>& activity);
  // At launch, with the launch's user info: keeps the activity's link, else the launch URL, with the time,
  // in the user defaults, where the engine's start-up finds it.
  static void handleStoredURLAfterAppLaunch(const platform::Value::Dict& userInfo, const Dependencies& dependencies);
  static void handleStoredURLAfterAppLaunch(const platform::Value::Dict& userInfo);

  // Entry points for a link that opened the application; they queue the work on the worker queue.
  void handleNonFirstOpenEventURL(const MSRLinkURL& url, double eventTimestampInSeconds);
  void handleOpenURL(const MSRLinkURL& url, const std::optional<platform::Value>& clickTimestampInMs,
                     double eventTimestampInSeconds);
  void handleDeepLink(const MSRLinkURL& url, const std::optional<platform::Value>& clickTimestampInMs,
                      double eventTimestampInSeconds);
  // On the worker queue: logs the campaign event of the link, when it is a campaign link.
  void handleOpenURLOnWorkerQueue(const MSRLinkURL& url, const std::optional<platform::Value>& clickTimestampInMs,
                                  double eventTimestampInSeconds, const platform::Value::Dict& extraParameters);

  static bool isValidCampaignURLParamDictionary(const std::map<std::string, std::string>& parameters);
  bool shouldAllowClickID();
  void handleDebugModeWithURL(const MSRLinkURL&) {}

  // Asked once at start.
  bool shouldAllowRequestDeferredDeepLink();
  // The request URL; none when it does not form a URL (23198).
  std::optional<std::string> deferredDeepLinkRequestURL();
  void requestDeferredDeepLink();
  // The request's completion, on the worker queue.
  void handleDeferredDeepLinkResponse(long statusCode, const platform::Value::Data& data,
                                      const std::optional<platform::Error>& error);
  std::optional<platform::Value::Dict> deepLinkInfoFromResponseData(const platform::Value::Data& data);
  void handleDeferredDeepLinkInfo(const platform::Value::Dict& info);
  // There is no application delegate that takes a deferred link on this platform.
  bool sendDeepLinkURLToAppDelegateOnMainThread(const MSRLinkURL&, const platform::Value::Dict&) { return false; }

 private:
  explicit MSRDeepLinkHandler(Dependencies dependencies);

  MSRScheduler& scheduler_;
  std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  std::shared_ptr<MSRReporterEngineLinks> links_;
  std::shared_ptr<MSRDeepLinkEnvironment> environment_;
  std::shared_ptr<MSRConfigStore> userDefaults_;
  MSRMonitor& monitor_;
};

/*
 * Turns links that opened the application into campaign events and handles the one-time deferred
 * deep link request. The static launch helpers run before any handler exists: they pick the link
 * from the launch's user info and leave it, with the time, in the user defaults. The instance
 * entry points queue each link on the scheduler's worker queue. There, handleOpenURLOnWorkerQueue
 * filters the query into event parameters and logs "_cmp" or "_cmpx", plus a "_zbraid" property.
 * The deferred path runs as shouldAllowRequestDeferredDeepLink, then requestDeferredDeepLink, then
 * handleDeferredDeepLinkResponse, which keeps the retry count and completion flag in
 * persistedConfig_, goes through the main queue, and returns to handleOpenURLOnWorkerQueue.
 */
#include "measurement/reporters/MSRDeepLinkHandler.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRQueryString.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/identity/MSRAEU.h"
#include "measurement/identity/MSREngineLinks.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/reporters/MSRReporterEngineLinks.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ValueJson.h"
#include "platform/process/ProcessInfo.h"
#include "platform/resources/Bundle.h"

namespace {

// The only activity type from which deepLinkFromUserActivity takes a link.
constexpr const char* kBrowsingWebActivityType = "NSUserActivityTypeBrowsingWeb";

// Query key -> event parameter name.
const std::map<std::string, std::string>& campaignParameterMap() {
  // Allocated once and never freed, so it stays valid during static destruction. Query keys
  // missing from it never reach the event; for example "utm_source=news" becomes the parameter
  // "source" and "cis" becomes "_cis".
  static const auto* map = new std::map<std::string, std::string>{
      {"aclid", "aclid"},     {"anid", "anid"},
      {"utm_campaign", "campaign"}, {"cis", "_cis"},
      {"utm_content", "content"},   {"cp1", "cp1"},
      {"vclid", "vclid"},     {"zclid", "zclid"},
      {"zbraid", "zbraid"},   {"utm_medium", "medium"},
      {"utm_source", "source"},     {"srsltid", "srsltid"},
      {"utm_term", "term"},   {"utm_id", "campaign_id"},
      {"utm_creative_format", "creative_format"}, {"utm_marketing_tactic", "marketing_tactic"},
      {"utm_source_platform", "source_platform"}};
  return *map;
}

// A link counts as a campaign link when at least one of these keys has a non-empty value; a query
// with only "utm_content=x" is rejected with 23001.
constexpr const char* kRequiredCampaignKeys[] = {"utm_campaign", "zclid",  "utm_medium", "utm_source",
                                                 "zbraid",       "utm_id", "vclid",      "srsltid"};
// Removed from the event when shouldAllowClickID is false; "zbraid" is not among them and always
// survives.
constexpr const char* kClickIDKeys[] = {"zclid", "vclid", "srsltid"};

// A query value in which only unreserved characters (and ":") stay as they are, so that no value can add
// an argument ("&", "=") or end the query ("#").
std::string encodeQueryValue(const std::string& text) {
  // Each byte is encoded on its own, so a multi-byte UTF-8 character becomes several escapes: "é"
  // gives "%C3%A9" and a space gives "%20".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Matches an integer 1 or a double 1.0; a string "1" or any other kind of value gives false.
bool isNumberOne(const platform::Value& value) {
  if (value.isInteger()) return value.integer() == 1;
  if (value.isDouble()) return value.number() == 1.0;
  return false;
}

// Answers from the engine's identity (or the shared one) and the engine's remote configuration; it
// keeps the base class's supportsUserActivities, which answers false.
class DefaultEnvironment final : public MSRDeepLinkEnvironment {
 public:
  bool iOS14OrAbove() override { return identity()->iOS14OrAbove(); }
  std::optional<std::string> resettableDeviceID() override { return identity()->resettableDeviceID(); }
  std::uint64_t appleConsentStatus() override { return identity()->appleConsentStatus(); }
  bool hasLimitedAdTracking() override { return identity()->hasLimitedAdTracking(); }
  bool limitedAdTracking() override { return identity()->limitedAdTracking(); }
  std::string appID() override { return identity()->appID(); }
  bool isFromAppStore() override { return MSRAEU::isFAS(); }
  std::optional<platform::Value> infoDictionaryValue(const std::string& key) override {
    const auto* value = platform::resources::Bundle::main().infoValue(key);
    return value ? std::optional<platform::Value>(*value) : std::nullopt;
  }
  std::vector<std::string> launchArguments() override { return platform::process::launchArguments(); }
  bool isDeferredDeepLinkEnabled() override { return MSREngineRemoteConfig()->settings().isDeferredDeepLinkEnabled(); }
  std::int32_t maxDeferredDeepLinkRetryCount() override {
    return MSREngineRemoteConfig()->settings().maxDeferredDeepLinkRetryCount();
  }
  double networkTimeout() override { return MSREngineRemoteConfig()->settings().networkTimeout(); }

 private:
  // Prefers the engine's identity while the engine has one, so answers can change once the engine
  // is set up.
  static std::shared_ptr<MSRIdentity> identity() {
    auto engine = MSREngineIdentity();
    return engine ? engine : MSRIdentity::sharedInstance();
  }
};

}  // namespace

std::shared_ptr<MSRDeepLinkEnvironment> MSRDefaultDeepLinkEnvironment() {
  // Heap-allocated and never freed, so every caller shares one environment for the life of the
  // process.
  static auto* environment = new std::shared_ptr<MSRDeepLinkEnvironment>(std::make_shared<DefaultEnvironment>());
  return *environment;
}

std::shared_ptr<MSRDeepLinkHandler> MSRDeepLinkHandler::make(Dependencies dependencies) {
  // Refuses to build without the two required dependencies; the scheduler is kept by reference and
  // must outlive the handler.
  if (!dependencies.scheduler || !dependencies.persistedConfig) return nullptr;
  return std::shared_ptr<MSRDeepLinkHandler>(new MSRDeepLinkHandler(std::move(dependencies)));
}

// Each empty optional dependency is replaced with its process-wide default here, so the members
// are never empty afterwards.
MSRDeepLinkHandler::MSRDeepLinkHandler(Dependencies dependencies)
    : scheduler_(*dependencies.scheduler),
      persistedConfig_(std::move(dependencies.persistedConfig)),
      links_(dependencies.links ? std::move(dependencies.links) : MSRReporterLinks()),
      environment_(dependencies.environment ? std::move(dependencies.environment) : MSRDefaultDeepLinkEnvironment()),
      userDefaults_(dependencies.userDefaults ? std::move(dependencies.userDefaults)
                                              : MSRUserDefaults::standardUserDefaults()),
      monitor_(dependencies.monitor ? *dependencies.monitor : MSRMeasurementMonitor()) {}

// Fields that are missing or not strings stay empty, so a dictionary without both keys still
// yields an activity, which deepLinkFromUserActivity then rejects.
std::optional<MSRUserActivity> MSRUserActivity::fromValue(const platform::Value& value) {
  if (!value.isDictionary()) return std::nullopt;
  MSRUserActivity activity;
  if (const auto* type = value.find("activityType"); type && type->string()) activity.activityType = *type->string();
  if (const auto* url = value.find("webpageURL"); url && url->string()) activity.webpageURL = *url->string();
  return activity;
}

std::optional<MSRLinkURL> MSRDeepLinkHandler::deepLinkFromUserActivity(const std::optional<MSRUserActivity>& activity,
                                                                       const Dependencies& dependencies) {
  // The defaults are resolved on every call because this is static and may run before any handler
  // exists.
  MSRMonitor& monitor = dependencies.monitor ? *dependencies.monitor : MSRMeasurementMonitor();
  const auto& environment = dependencies.environment ? dependencies.environment : MSRDefaultDeepLinkEnvironment();
  if (!activity) {
    monitor.logWithLevel(7, 23003, "User Activity is empty. User Activity");
    return std::nullopt;
  }
  if (!environment->supportsUserActivities()) {
    monitor.logWithLevel(3, 23005, "NSUserActivity is not supported");
    return std::nullopt;
  }
  // The type must match exactly and the page URL must parse; every other activity is logged with
  // 23006 along with its type and URL.
  if (activity->activityType == kBrowsingWebActivityType && !activity->webpageURL.empty()) {
    if (auto url = MSRLinkURL::parse(activity->webpageURL)) return url;
  }
  monitor.logWithLevel(3, 23006, "User Activity does not have Deep Link. User Activity",
                       activity->activityType + " " + activity->webpageURL);
  return std::nullopt;
}

// A usable user activity link wins. The launch URL is used only when the activity is missing,
// empty or yields no link. When neither gives a non-empty link, nothing is written.
void MSRDeepLinkHandler::handleStoredURLAfterAppLaunch(const platform::Value::Dict& userInfo,
                                                       const Dependencies& dependencies) {
  std::optional<std::string> link;
  const auto activities = userInfo.find(kMSRLaunchUserActivityDictionaryKey);
  // The activity dictionary must be present, a dictionary and non-empty before its activity entry
  // is read.
  if (activities != userInfo.end() && activities->second.isDictionary() && activities->second.size() > 0) {
    const platform::Value* value = activities->second.find(kMSRLaunchUserActivityKey);
    const auto activity = value ? MSRUserActivity::fromValue(*value) : std::nullopt;
    if (auto url = deepLinkFromUserActivity(activity, dependencies); url && !url->absoluteString().empty()) {
      link = url->absoluteString();
    }
  }
  if (!link) {
    const auto launchURL = userInfo.find(kMSRLaunchURLKey);
    const std::string* text = launchURL != userInfo.end() ? launchURL->second.string() : nullptr;
    if (auto url = text ? MSRLinkURL::parse(*text) : std::nullopt; url && !url->absoluteString().empty()) {
      link = url->absoluteString();
    }
  }
  if (!link) return;
  const std::shared_ptr<MSRConfigStore> userDefaults =
      dependencies.userDefaults ? dependencies.userDefaults : MSRUserDefaults::standardUserDefaults();
  // The link and its wall-clock time are written as two separate entries under their own keys.
  userDefaults->setObject(platform::Value(*link), kMSRDeepLinkKey);
  userDefaults->setObject(platform::Value(platform::clock::wallTime()), kMSRDeepLinkTimestampKey);
}

// An empty Dependencies means every dependency takes its default.
std::optional<MSRLinkURL> MSRDeepLinkHandler::deepLinkFromUserActivity(const std::optional<MSRUserActivity>& activity) {
  return deepLinkFromUserActivity(activity, Dependencies{});
}

void MSRDeepLinkHandler::handleStoredURLAfterAppLaunch(const platform::Value::Dict& userInfo) {
  handleStoredURLAfterAppLaunch(userInfo, Dependencies{});
}

void MSRDeepLinkHandler::handleNonFirstOpenEventURL(const MSRLinkURL& url, double eventTimestampInSeconds) {
  // Calls made on the worker queue, recognized either by queue label or by the scheduler's queue,
  // are logged with 23163 and dropped without handling the link.
  if (platform::dispatch::Queue::currentLabel() == std::optional<std::string>(kMSRWorkerQueueLabel) ||
      scheduler_.workerQueue().isCurrent()) {
    monitor_.logWithLevel(2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void MSRDeepLinkHandler::handleOpenURL(const MSRLinkURL& url, const std::optional<platform::Value>& clickTimestampInMs,
                                       double eventTimestampInSeconds) {
  // A link whose absolute string is empty is ignored without a log.
  if (url.absoluteString().empty()) return;
  handleDebugModeWithURL(url);
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds);
}

void MSRDeepLinkHandler::handleDeepLink(const MSRLinkURL& url, const std::optional<platform::Value>& clickTimestampInMs,
                                        double eventTimestampInSeconds) {
  // The queued block holds only a weak reference. If the handler is destroyed before the block
  // runs, the link is dropped; url and the timestamps are captured by value.
  std::weak_ptr<MSRDeepLinkHandler> weak = weak_from_this();
  scheduler_.scheduleOnWorkerQueueBlockID("MSRMeasurement:388", [weak, url, clickTimestampInMs,
                                                                  eventTimestampInSeconds] {
    if (auto self = weak.lock()) self->handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, {});
  });
}

// Keys present with an empty value do not count toward validity.
bool MSRDeepLinkHandler::isValidCampaignURLParamDictionary(const std::map<std::string, std::string>& parameters) {
  return std::any_of(std::begin(kRequiredCampaignKeys), std::end(kRequiredCampaignKeys), [&](const char* key) {
    auto it = parameters.find(key);
    return it != parameters.end() && !it->second.empty();
  });
}

// Click IDs are allowed below iOS 14, with a non-empty resettable device ID, or when the consent
// status equals 3; otherwise they are stripped.
bool MSRDeepLinkHandler::shouldAllowClickID() {
  if (!environment_->iOS14OrAbove()) return true;
  if (auto id = environment_->resettableDeviceID(); id && !id->empty()) return true;
  return environment_->appleConsentStatus() == 3;
}

void MSRDeepLinkHandler::handleOpenURLOnWorkerQueue(const MSRLinkURL& url,
                                                    const std::optional<platform::Value>& clickTimestampInMs,
                                                    double eventTimestampInSeconds,
                                                    const platform::Value::Dict& extraParameters) {
  // Asks the scheduler to check the calling thread under this method's name, reporting through
  // monitor_.
  MSRScheduler::checkOnBackgroundThreadWithMethodName(
      "-[MSRMeasurement handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:]",
      &monitor_);
  std::map<std::string, std::string> linkParameters;
  platform::Value::Dict numberParameters;
  // String extras join the link parameters. Number extras are set aside and copied into the event
  // unmapped. Extras of any other kind are dropped.
  for (const auto& [key, value] : extraParameters) {
    if (const auto* text = value.string()) linkParameters[key] = *text;
    else if (value.isNumber()) numberParameters[key] = value;
  }
  // Query arguments overwrite extras of the same name; a "zclid" in the URL replaces a "zclid"
  // passed by the deferred link path.
  for (auto& [key, value] : msr_dictionaryWithHttpArgumentsString(url.query())) linkParameters[key] = value;

  // Empty only when neither the extras nor the query supplied a string argument.
  if (linkParameters.empty()) {
    monitor_.logWithLevel(7, 23000, "Deep Link Web URL query is empty");
    return;
  }
  if (!isValidCampaignURLParamDictionary(linkParameters)) {
    platform::Value::Dict context;
    for (const auto& [key, value] : linkParameters) context[key] = value;
    monitor_.logWithLevel(3, 23001, "Deep Link does not contain valid required params. URL params",
                          platform::Value(std::move(context)));
    return;
  }

  // Only keys listed in campaignParameterMap with non-empty values become event parameters, under
  // their mapped names; for example "utm_id=7" becomes "campaign_id".
  MSRParameterInput parameters;
  const auto& map = campaignParameterMap();
  for (const auto& [key, value] : linkParameters) {
    auto mapped = map.find(key);
    if (mapped != map.end() && !value.empty()) parameters[mapped->second] = platform::Value(value);
  }
  // Runs after mapping, so it removes the mapped names, which equal the query keys for these three
  // IDs.
  if (!shouldAllowClickID()) {
    for (const char* key : kClickIDKeys) parameters.erase(key);
  }
  // Number extras are added after the click-ID stripping and can overwrite a mapped parameter of
  // the same name.
  for (const auto& [key, value] : numberParameters) parameters[key] = value;
  // "click_timestamp" is set last, so it overrides any extra with that name.
  if (clickTimestampInMs) parameters["click_timestamp"] = *clickTimestampInMs;

  // The event is never dated before the first open, which is stored in milliseconds. With a first
  // open of 5000 ms and an event at 3.2 s, the event time becomes 5.0 s.
  const double eventTime =
      std::max(static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000.0, eventTimestampInSeconds);

  // A non-empty "zbraid" string is also stored as the "auto" user property "_zbraid" with the same
  // time, before the event is logged; failed conversions skip only this step.
  if (auto zbraid = parameters.find("zbraid"); zbraid != parameters.end()) {
    // Every entry put into parameters above is a platform::Value, so this alternative is the one
    // held.
    const auto& text = std::get<platform::Value>(zbraid->second);
    if (text.string() && !text.string()->empty()) {
      if (auto value = MSRValueFromObject(text)) {
        if (auto attribute = MSRUserAttribute::make("auto", "_zbraid", *value, eventTime)) {
          links_->setUserPropertyInDatabaseOnWorkerQueue(*attribute);
        }
      }
    }
  }

  // "_cc" is read only from number extras, so a query argument "_cc=1" (a string) never selects
  // "_cmpx".
  auto cc = numberParameters.find("_cc");
  const bool extended = cc != numberParameters.end() && isNumberOne(cc->second);
  auto event = MSREvent::make("auto", false, extended ? "_cmpx" : "_cmp", eventTime, 0, parameters);
  // If MSREvent::make refuses the parameters, nothing is logged or notified.
  if (!event) return;
  // The event goes to internal handling first, then to the listeners.
  links_->handleInternalEventOnWorkerQueue(*event);
  links_->notifyEventListeners(*event);
}

// The checks run in this order. Only the retry-limit branch marks retrieval complete. A missing or
// false Info flag returns without a log.
bool MSRDeepLinkHandler::shouldAllowRequestDeferredDeepLink() {
  if (!environment_->isDeferredDeepLinkEnabled()) {
    monitor_.logWithLevel(5, 23193, "Deferred Deep Link feature disabled");
    return false;
  }
  auto flag = environment_->infoDictionaryValue(kMSRDeferredDeepLinkInfoKey);
  // The Info dictionary flag must be a number and true; a string value fails.
  if (!flag || !flag->isNumber() || !flag->boolValue()) return false;
  if (persistedConfig_->deferredDeepLinkRetrievalComplete()) {
    monitor_.logWithLevel(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // For example, a maximum of 3 and a stored count of 3 stop further attempts and record
  // completion with the value 1.
  if (persistedConfig_->deferredDeepLinkRetryCount() >= environment_->maxDeferredDeepLinkRetryCount()) {
    monitor_.logWithLevel(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(platform::Value(std::int64_t{1}));
    return false;
  }
  // When no limited-ad-tracking value exists, tracking is treated as limited and the request is
  // skipped.
  const bool limited = environment_->hasLimitedAdTracking() ? environment_->limitedAdTracking() : true;
  if (limited) {
    monitor_.logWithLevel(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
  }
  monitor_.logWithLevel(7, 23197, "Deferred Deep Link feature enabled");
  return true;
}

std::optional<std::string> MSRDeepLinkHandler::deferredDeepLinkRequestURL() {
  // Values are percent-encoded so they cannot add arguments. A missing device ID gives an empty
  // "rdid=". "retry" carries the count before this attempt's result is known.
  std::string url = std::string(kMSRDeferredDeepLinkEndpoint) + "?sdk_version=" + std::to_string(kMSRLibraryVersion) +
                    "&rdid=" + encodeQueryValue(environment_->resettableDeviceID().value_or("")) +
                    "&id_type=idfa&bundleid=" + encodeQueryValue(environment_->appID()) +
                    "&retry=" + std::to_string(persistedConfig_->deferredDeepLinkRetryCount());
  // The test flag is added only outside store builds and only for an exact
  // "-DebugDeferredDeepLink" launch argument.
  if (!environment_->isFromAppStore()) {
    const auto arguments = environment_->launchArguments();
    if (std::find(arguments.begin(), arguments.end(), "-DebugDeferredDeepLink") != arguments.end()) {
      url += "&ddl_test=1";
    }
  }
  if (!MSRLinkURL::parse(url)) {
    monitor_.logWithLevel(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
    return std::nullopt;
  }
  return url;
}

// Returns silently when there is no URL or no network. The pending flag is set before the request,
// and the response handler clears it.
void MSRDeepLinkHandler::requestDeferredDeepLink() {
  auto url = deferredDeepLinkRequestURL();
  if (!url) return;
  auto network = links_->network();
  if (!network) return;
  links_->setNetworkRequestPending(true);
  network->setTimeoutInterval(environment_->networkTimeout());
  std::weak_ptr<MSRDeepLinkHandler> weak = weak_from_this();
  network->getURL(*url, std::nullopt, scheduler_.workerQueue(), links_->shouldUseBackgroundSession(),
                  [weak](const DUUNetwork::HTTPResponse& response, const DUUNetwork::ResponseData& data,
                         const std::optional<platform::Error>& error) {
                    if (auto self = weak.lock()) {
                      // A missing response becomes status 0, which counts as failure, and missing
                      // data becomes an empty buffer.
                      self->handleDeferredDeepLinkResponse(response ? response->statusCode : 0, data.value_or(platform::Value::Data{}), error);
                    }
                  });
}

void MSRDeepLinkHandler::handleDeferredDeepLinkResponse(long statusCode, const platform::Value::Data& data,
                                                        const std::optional<platform::Error>& error) {
  // The pending flag is cleared first, whatever the outcome.
  links_->setNetworkRequestPending(false);
  // Any error means failure. Otherwise only 200, 304 and 204 succeed; a 500, for example, adds 1
  // to the retry count that shouldAllowRequestDeferredDeepLink compares with the maximum.
  const bool success = !error && (statusCode == 200 || statusCode == 304 || statusCode == 204);
  if (!success) {
    monitor_.logWithLevel(1, 23199, "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
                          static_cast<std::int64_t>(statusCode), error ? MSRMonitorContext(*error) : MSRMonitorContext());
    persistedConfig_->setDeferredDeepLinkRetryCount(persistedConfig_->deferredDeepLinkRetryCount() + 1);
    links_->updateSchedule();
    return;
  }
  // Success records completion with 0 (the retry limit records 1), even when the body carries no
  // link.
  persistedConfig_->setDeferredDeepLinkRetrievalComplete(platform::Value(std::int64_t{0}));
  // Without a usable link, only the schedule is refreshed.
  auto info = deepLinkInfoFromResponseData(data);
  if (info && !info->empty()) {
    monitor_.logWithLevel(7, 23200, "Successfully retrieved Deferred Deep Link");
    handleDeferredDeepLinkInfo(*info);
  } else {
    links_->updateSchedule();
  }
}

// Empty data and invalid JSON are logged. A JSON value that is not an object, an empty object, or
// an object without a "deeplink" string that parses gives none without a log. Otherwise the whole
// object is returned, other keys included.
std::optional<platform::Value::Dict> MSRDeepLinkHandler::deepLinkInfoFromResponseData(const platform::Value::Data& data) {
  if (data.empty()) {
    monitor_.logWithLevel(8, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  auto parsed = platform::parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed.ok()) {
    monitor_.logWithLevel(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error", parsed.error());
    return std::nullopt;
  }
  const auto* dict = parsed->dict();
  if (!dict || dict->empty()) return std::nullopt;
  auto link = dict->find("deeplink");
  if (link == dict->end() || !link->second.string() || !MSRLinkURL::parse(*link->second.string())) return std::nullopt;
  return *dict;
}

// The event parameters start with "cis" = "ddp", which becomes "_cis" on the event. "zclid" and
// "zbraid" are copied as given, while "timestamp" goes only to the delegate's info.
void MSRDeepLinkHandler::handleDeferredDeepLinkInfo(const platform::Value::Dict& info) {
  auto link = info.find("deeplink");
  if (link == info.end() || !link->second.string()) return;
  auto url = MSRLinkURL::parse(*link->second.string());
  if (!url) return;
  platform::Value::Dict parameters{{"cis", platform::Value("ddp")}};
  for (const char* key : {"zclid", "zbraid"}) {
    if (auto it = info.find(key); it != info.end()) parameters[key] = it->second;
  }
  platform::Value::Dict extraInfo;
  if (auto it = info.find("timestamp"); it != info.end()) extraInfo["timestamp"] = it->second;
  monitor_.logWithLevel(8, 23203, "Sending Deferred Deep Link to app delegate");
  // The time is taken before the queue hops, so the campaign event is dated when the info arrived,
  // still no earlier than the first open.
  const double now = platform::clock::wallTime();
  std::weak_ptr<MSRDeepLinkHandler> weak = weak_from_this();
  platform::dispatch::Queue::main().async([weak, url = *url, extraInfo, parameters, now] {
    auto self = weak.lock();
    if (!self) return;
    // The campaign event is logged only when the delegate accepts the link; otherwise 23204 is
    // logged with the URL and the link goes no further.
    if (!self->sendDeepLinkURLToAppDelegateOnMainThread(url, extraInfo)) {
      self->monitor_.logWithLevel(3, 23204, "App delegate not configured to handle Deferred Deep Link",
                                  url.absoluteString());
      return;
    }
    // Returns to the worker queue, passing the deferred parameters as extras; the weak reference
    // is checked again.
    self->scheduler_.scheduleOnWorkerQueueBlockID("MSRMeasurement:310", [weak, url, parameters, now] {
      if (auto handler = weak.lock()) handler->handleOpenURLOnWorkerQueue(url, std::nullopt, now, parameters);
    });
  });
}

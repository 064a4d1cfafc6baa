/*
 * Serves the ad signals. The personalisation and ad-network answers come from persisted config or
 * bundle info values, and the code also sets the advertising-ID reset marker and looks up the
 * session ID. On-device conversion runs as a chain: setUserData, then the worker-queue gate,
 * client creation, retrievePSMResponse, the network completion and handleResponse, which either
 * records a match or calls maybeSchedulePSMRetry, whose alarm calls retrievePSMResponse again. The
 * client, the in-progress and postponed flags and the start and retry counts live in members
 * changed on the worker queue. Scheduled blocks capture weak_from_this, so the object must be
 * owned by a shared_ptr, as make provides.
 */
#include "measurement/purchases/MSRAdSignals.h"

#include <algorithm>
#include <cmath>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/identity/MSRAEU.h"
#include "measurement/storage/MSRError.h"
#include "platform-utilities/DUUNetwork.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "platform/process/ProcessInfo.h"
#include "platform/resources/Bundle.h"
#include "platform/runtime/Runtime.h"

namespace {

// Internal user properties: the matched value, and the number of queries that got a response.
constexpr const char* kPSMValueName = "_psmvalue";
constexpr const char* kPSMCountName = "_psmcount";

// Encodes the answer as integer 1 (disable) or 0 rather than as a boolean.
platform::Value integerNumber(bool disable) { return platform::Value(std::int64_t{disable ? 1 : 0}); }

}  // namespace

std::shared_ptr<MSRAdSignals> MSRAdSignals::make(MSRAdSignalsParts parts) {
  return std::make_shared<MSRAdSignals>(std::move(parts));
}

MSRAdSignals::MSRAdSignals(MSRAdSignalsParts parts) : parts_(std::move(parts)) {
  // settings is a std::function and must be non-empty. The network, monitor, info values, launch
  // arguments and store check all fall back to defaults instead.
  PLATFORM_PRECONDITION(parts_.scheduler && parts_.settings, "MSRAdSignals needs the engine's scheduler and settings");
  if (!parts_.network) parts_.network = DUUNetwork::init();
}

MSRAdSignals::~MSRAdSignals() {
  // Stops a pending retry from firing. Its callback holds only a weak pointer, which can no longer
  // be locked at this point.
  if (PSMRetryAlarm_) PSMRetryAlarm_->cancel();
}

// Without an injected monitor, the process-wide measurement monitor is used.
MSRMonitor& MSRAdSignals::monitor() const { return parts_.monitor ? *parts_.monitor : MSRMeasurementMonitor(); }

std::optional<platform::Value> MSRAdSignals::infoValue(std::string_view key) const {
  if (parts_.infoValue) return parts_.infoValue(key);
  const platform::Value* value = platform::resources::Bundle::main().infoValue(key);
  return value ? std::optional<platform::Value>(*value) : std::nullopt;
}

// ---- ad personalisation and ad-network registration ----

std::optional<platform::Value> MSRAdSignals::shouldDisableAdPersonalization() const {
  // A persisted choice wins over the info value, but only when it is a number. It is inverted:
  // allow 1 gives disable 0.
  if (parts_.persistedConfig) {
    if (auto allowed = parts_.persistedConfig->allowPersonalizedAds(); allowed && allowed->isNumber()) {
      return integerNumber(!allowed->boolValue());
    }
  }
  auto configured = infoValue(kMSRDefaultAllowAdPersonalizationKey);
  if (!configured) return std::nullopt;
  // A configured value that is not a number gives the boolean false rather than none.
  if (configured->isNumber()) return integerNumber(!configured->boolValue());
  return platform::Value(false);
}

bool MSRAdSignals::shouldAllowAdNetworkRegistration() const {
  auto configured = infoValue(kMSRAdNetworkRegistrationKey);
  // A missing or non-numeric value allows registration.
  return configured && configured->isNumber() ? configured->boolValue() : true;
}

// ---- stored user properties ----

std::optional<MSRDatabaseUserAttribute> MSRAdSignals::storedAttribute(const std::string& name, bool* failed) {
  // failed separates "could not look" (no engine, or a database error) from "looked and found
  // nothing" (nullopt with failed left false).
  if (failed) *failed = false;
  auto engine = parts_.engine.lock();
  if (!engine) {
    if (failed) *failed = true;
    return std::nullopt;
  }
  auto stored = engine->userAttributeWithName(name);
  if (!stored) {
    if (failed) *failed = true;
    return std::nullopt;
  }
  return *stored;
}

void MSRAdSignals::setInternalUserProperty(const std::string& name, MSRValue value) {
  auto engine = parts_.engine.lock();
  if (!engine) return;
  if (auto attribute = MSRUserAttribute::make("auto", name, std::move(value), platform::clock::wallTime())) {
    engine->setUserAttributeOnWorkerQueue(*attribute);
  }
}

void MSRAdSignals::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  bool failed = false;
  // The marker is only considered when an "_id" attribute exists. Any lookup failure stops without
  // writing anything.
  if (!storedAttribute("_id", &failed) || failed) return;
  const auto resetMarker = storedAttribute("_lair", &failed);
  // An existing marker also returns early, so the engine's request flag is cleared only on the
  // path that writes the property.
  if (failed || resetMarker) return;
  setInternalUserProperty("_lair", MSRValue(std::int64_t{1}));
  if (auto engine = parts_.engine.lock()) engine->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

// ---- session ID ----

void MSRAdSignals::sessionIDWithCompletion(SessionIDCompletion completion) {
  // A null completion schedules nothing.
  if (!completion) return;
  std::weak_ptr<MSRAdSignals> weak = weak_from_this();
  parts_.scheduler->scheduleOnWorkerQueueBlockID("MSRMeasurement:2854", [weak, completion] {
    // Every failure reports session ID 0 with kMSRSessionIDErrorCode. The checks run in order
    // (engine gone, disabled, expired), and the first that applies chooses the description.
    auto fail = [&](const char* description) { completion(0, msr_errorWithCode(kMSRSessionIDErrorCode, description)); };
    auto self = weak.lock();
    auto engine = self ? self->parts_.engine.lock() : nullptr;
    if (!engine) return fail("Analytics deallocated");
    if (!engine->isEnabled()) return fail("Analytics disabled");
    if (engine->isSessionExpired()) return fail("Session expired");
    // A missing "_sid", a null value and a database error all end in "Session ID not found".
    if (auto stored = self->storedAttribute("_sid"); stored && !stored->value.isNull()) {
      return completion(stored->value.integerValue(), std::nullopt);
    }
    fail("Session ID not found");
  });
}

// ---- on-device conversion ----

void MSRAdSignals::setUserData(platform::Value::Dict userData) {
  std::weak_ptr<MSRAdSignals> weak = weak_from_this();
  // The dictionary is moved into the block. If this object is gone by the time the block runs, the
  // data is dropped.
  parts_.scheduler->scheduleOnWorkerQueueBlockID("MSRMeasurement:2862", [weak, userData = std::move(userData)] {
    if (auto self = weak.lock()) self->setUserDataOnWorkerQueue(userData);
  });
}

void MSRAdSignals::setUserDataOnWorkerQueue(const platform::Value::Dict& userData) {
  std::optional<std::string> email;
  // Only a string value counts. Any other type leaves email empty, and the gate then rejects it.
  if (auto found = userData.find("email_address"); found != userData.end() && found->second.isString()) {
    email = *found->second.string();
  }
  if (!shouldRetrievePSMResponseWithEmailAddress(email)) return;
  // The gate has already checked the retry count from the previous run. So once a run exhausts its
  // retries, new user data is refused until resetPSMCounts.
  PSMRetryCount_ = 0;
  PSMStartCount_ += 1;
  privateSetMembershipClient_ = PSMClientWithEmailAddress(*email);
  // The start is counted even when no client could be created.
  if (privateSetMembershipClient_) retrievePSMResponse();
  monitor().logWithLevel(7, 23225, "Initiated on-device conversion measurement");
}

bool MSRAdSignals::shouldRetrievePSMResponseWithEmailAddress(const std::optional<std::string>& emailAddress) {
  if (!emailAddress || emailAddress->empty()) {
    monitor().logWithLevel(1, 23234, "Failed to initiate on-device conversion measurement. Email address was empty.");
    return false;
  }
  // The client class is looked up by name at runtime. If it is absent, the request is refused with
  // a log line.
  if (!platform::runtime::lookUpClass(parts_.clientClassName)) {
    monitor().logWithLevel(1, 23233,
                           "Failed to initiate on-device conversion measurement. "
                           "DoderaVudEruvuradeziDoZarideRirudizudu dependency not linked in.");
    return false;
  }
  MSRRemoteConfigSettings& settings = parts_.settings();
  // A disabled feature refuses silently. The other checks log a reason, and their order decides
  // which reason is logged.
  if (!settings.PSMFeatureEnabled()) return false;
  if (isPSMRequestInProgress_) {
    monitor().logWithLevel(1, 23235,
                           "Failed to initiate on-device conversion measurement. Request to query data set for "
                           "on-device conversion measurement already in progress.");
    return false;
  }
  if (PSMStartCount_ >= settings.maxPSMStartCount()) {
    monitor().logWithLevel(1, 23236, "Failed to initiate on-device conversion measurement. Exceeded limit per app run.");
    return false;
  }
  // No failed pointer is passed, so a database error reads as "no match" and does not block.
  if (storedAttribute(kPSMValueName)) {
    monitor().logWithLevel(1, 23237, "Failed to initiate on-device conversion measurement. Found existing match.");
    return false;
  }
  if (PSMRetryCount_ >= settings.maxPSMRetryCount()) {
    monitor().logWithLevel(1, 23238, "Failed to initiate on-device conversion measurement. Exceeded retry limit.");
    return false;
  }
  return true;
}

std::shared_ptr<MSRPrivateSetMembershipClient> MSRAdSignals::PSMClientWithEmailAddress(
    const std::string& emailAddress) {
  auto* cls = platform::runtime::lookUpClass(parts_.clientClassName);
  if (!cls) return nullptr;
  // A class of that name that does not speak the client protocol counts as no client.
  auto client = std::dynamic_pointer_cast<MSRPrivateSetMembershipClient>(cls->createInstance());
  if (!client) return nullptr;
  auto engine = parts_.engine.lock();
  // The client gets an empty app ID if the engine is gone.
  client->initWithEmailAddress(emailAddress, engine ? engine->appID() : std::string());
  return client;
}

void MSRAdSignals::retrievePSMResponse() {
  // Nothing to ask with (a postponed or retried request whose client was already dropped).
  if (!privateSetMembershipClient_) return;
  auto engine = parts_.engine.lock();
  if (!engine) return;
  // The retry count is passed so the client can shape the URL for each attempt.
  auto requestURL = privateSetMembershipClient_->PSMRequestURLWithRetryCount(PSMRetryCount_);
  if (!requestURL || requestURL->empty()) {
    monitor().logWithLevel(1, 23227, "URL to query data set for on-device conversion measurement is invalid");
    return;
  }
  std::string url = *requestURL;
  const auto count = storedAttribute(kPSMCountName);
  // The stored count is cut to 32 bits, and 0 is used when it is absent.
  url += platform::format("&psm_count=%@", static_cast<std::int32_t>(count ? count->value.integerValue() : 0));
  // Milliseconds become seconds, then the value is rounded down to a whole minute and moved one
  // minute later. For example, 1,000,000,123 ms gives 1,000,000 s, then 999,960, then 1,000,020.
  // An exact minute such as 120 still becomes 180. Zero or no config omits the parameter.
  const double firstOpenSeconds =
      parts_.persistedConfig ? static_cast<double>(parts_.persistedConfig->firstOpenTimestampMilliseconds()) / 1000.0
                             : 0;
  if (firstOpenSeconds > 0) {
    const auto seconds = static_cast<std::int64_t>(firstOpenSeconds);
    url += platform::format("&timestamp_first_open=%@", seconds / 60 * 60 + 60);
  }
  const bool debugLogging = monitor().isDebugModeEnabled() || monitor().isVerboseLoggingEnabled();
  const bool fromStore = parts_.isFromAppStore ? parts_.isFromAppStore() : MSRAEU::isFAS();
  // The debug key needs all four conditions: debug or verbose logging, a build not from the store,
  // a client that has a debug key, and the launch argument.
  if (debugLogging && !fromStore && privateSetMembershipClient_->respondsToDebugKey()) {
    const auto arguments = parts_.launchArguments ? parts_.launchArguments() : platform::process::launchArguments();
    if (std::find(arguments.begin(), arguments.end(), kMSRDebugOnDeviceConversionArgument) != arguments.end()) {
      url += platform::format("&%@=%@", "debug_psm_key", privateSetMembershipClient_->debugKey());
    }
  }
  if (!engine->isNetworkReadyForRequest()) {
    monitor().logWithLevel(7, 23232,
                           "Network operation is pending. Request to query data set for on-device conversion "
                           "measurement postponed.");
    // isPSMRequestInProgress_ stays false while postponed. takePSMRequestPostponed clears this
    // mark before the query is run again.
    isPSMRequestPostponed_ = true;
    return;
  }
  // Cancels any pending retry so it cannot start a second request while this one is in flight.
  if (PSMRetryAlarm_) PSMRetryAlarm_->cancel();
  isPSMRequestInProgress_ = true;
  isPSMRequestPostponed_ = false;
  // Sets the engine's shared pending flag. handleResponse clears it when the response arrives.
  engine->setNetworkRequestPending(true);
  parts_.network->setTimeoutInterval(parts_.settings().networkTimeout());
  std::weak_ptr<MSRAdSignals> weak = weak_from_this();
  auto started = parts_.network->getURL(
      url, std::nullopt, parts_.scheduler->workerQueue(), engine->shouldUseBackgroundSession(),
      [weak](const DUUNetwork::HTTPResponse& response, const DUUNetwork::ResponseData& data,
             const std::optional<platform::Error>& error) {
        // The reply is reduced to an optional status code and the body bytes as a string before
        // handleResponse runs.
        auto self = weak.lock();
        if (!self) return;
        std::optional<long> status;
        if (response) status = response->statusCode;
        std::string body;
        if (data) body.assign(data->begin(), data->end());
        self->handleResponse(status, body, error);
      });
  (void)started;  // a request that could not start still completes, with the reason as its error
}

void MSRAdSignals::handleResponse(const std::optional<long>& statusCode, const std::string& body,
                                  const std::optional<platform::Error>& error) {
  auto engine = parts_.engine.lock();
  if (!engine) return;
  engine->setNetworkRequestPending(false);
  // Every response, successful or not, increments "_psmcount", so the next URL reports it.
  incrementPSMCountOnWorkerQueue();
  const long status = statusCode.value_or(0);
  // A missing response counts as status 0, which is a failure. Any error also fails, whatever the
  // status.
  const bool success = !error && (status == 200 || status == 204 || status == 304);
  if (!success) {
    monitor().logWithLevel(1, 23228,
                           "Failed to query data set for on-device conversion measurement. Will retry later. Code, "
                           "error",
                           static_cast<std::int64_t>(status),
                           error ? MSRMonitorContext(*error) : MSRMonitorContext(nullptr));
    // On failure the client is kept, so the retry alarm can reuse it through retrievePSMResponse.
    isPSMRequestInProgress_ = false;
    maybeSchedulePSMRetry();
    engine->updateSchedule();
    return;
  }
  const auto value = privateSetMembershipClient_ ? privateSetMembershipClient_->parsedPSMValueFromResponse(body)
                                                 : std::nullopt;
  // An empty parsed value counts as no match.
  if (value && !value->empty()) {
    monitor().logWithLevel(7, 23229, "On-device conversion measurement found a match");
    handlePSMValueOnWorkerQueue(*value);
  } else {
    monitor().logWithLevel(7, 23230,
                           "On-device conversion measurement did not find a match. Will try again given new user data.");
  }
  isPSMRequestInProgress_ = false;
  // After any successful response the client is dropped, so a retry or postponed call then returns
  // early.
  privateSetMembershipClient_.reset();
  engine->updateSchedule();
}

void MSRAdSignals::maybeSchedulePSMRetry() {
  // The count is raised before the limit check, and the delay uses the count from before. For
  // example, with interval 10 and limit 3: the first failure gives count 1 and a delay of 10, the
  // second gives count 2 and a delay of 20, and the third gives count 3, which schedules nothing.
  const std::int32_t attempts = PSMRetryCount_;
  PSMRetryCount_ = attempts + 1;
  MSRRemoteConfigSettings& settings = parts_.settings();
  if (PSMRetryCount_ >= settings.maxPSMRetryCount()) {
    monitor().logWithLevel(4, 23231, "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  // ldexp(1.0, attempts) is 2^attempts, which gives exponential backoff.
  const double delay = settings.PSMRetryInterval() * std::ldexp(1.0, attempts);
  if (!PSMRetryAlarm_) {
    // The alarm is created on first use and kept for later retries.
    PSMRetryAlarm_ = MSRAlarm::make(parts_.scheduler->workerQueue(), kMSRPSMRetryAlarmName, parts_.monitor);
  }
  std::weak_ptr<MSRAdSignals> weak = weak_from_this();
  PSMRetryAlarm_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->retrievePSMResponse();
  });
}

void MSRAdSignals::handlePSMValueOnWorkerQueue(const std::string& value) {
  if (value.empty()) return;
  // The property is written before the event. Both need the engine, so if it is gone neither is
  // written.
  setInternalUserProperty(kPSMValueName, MSRValue(value));
  auto engine = parts_.engine.lock();
  if (!engine) return;
  MSRParameterInput parameters{{"_fxs", platform::Value(std::string("psm"))}};
  // A realtime "_fx" event with "_fxs" = "psm" goes straight to the write pipeline.
  auto event = MSREvent::make("auto", false, "_fx", platform::clock::wallTime(), 0, parameters);
  if (!event) return;
  event->setRealtime(true);
  engine->writeEventOnWorkerQueue(std::move(*event));
}

void MSRAdSignals::incrementPSMCountOnWorkerQueue() {
  const auto stored = storedAttribute(kPSMCountName);
  const std::int64_t count = stored ? stored->value.integerValue() : 0;
  // The count is a 32-bit number; it wraps rather than overflowing.
  const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
  setInternalUserProperty(kPSMCountName, MSRValue(static_cast<std::int64_t>(next)));
}

void MSRAdSignals::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  const auto value = storedAttribute(kPSMValueName);
  // fabs treats a clock that moved backwards by more than the lifetime as expired too. The value
  // is kept while its age is under kMSRPSMValueLifetime.
  if (!value || std::fabs(platform::clock::wallTime() - value->lastSetTimestamp) < kMSRPSMValueLifetime) return;
  auto engine = parts_.engine.lock();
  if (!engine) return;
  engine->removeUserAttributeOnWorkerQueue(kPSMValueName);
  // The count is removed with the value, so "psm_count" starts again from 0.
  if (storedAttribute(kPSMCountName)) engine->removeUserAttributeOnWorkerQueue(kPSMCountName);
}

void MSRAdSignals::resetPSMCounts() {
  // The in-progress flag and the client are left as they are.
  PSMStartCount_ = 0;
  PSMRetryCount_ = 0;
}

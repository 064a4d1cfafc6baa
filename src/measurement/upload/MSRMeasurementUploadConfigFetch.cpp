// The measurement configuration fetch: a conditional GET, the handling of each status, the back-off marks
// and the transaction that stores a new configuration together with its audiences.
#include "measurement/audiences/MSRAudience.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/messages/NANOMessageAccessors.h"
#include "measurement/script-runtime/MSRPRuntime.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "measurement/upload/MSRRawEventMetadata.h"
#include "platform/clock/Clock.h"

namespace {

// Field numbers read from the decoded configuration message: the app ID is compared with the local
// one, and the audiences are split off before the rest is stored.
constexpr std::int32_t kConfigAppIDField = 1;
constexpr std::int32_t kConfigAudiencesField = 5;
// A configuration is a few kilobytes; anything near this size is not one, and decoding it would only
// cost the worker queue memory and time.
constexpr std::size_t kMaxConfigurationBytes = 4 * 1024 * 1024;

}  // namespace

// Builds the configuration URL from the app instance ID, the platform and the versions, then sends
// a conditional GET on the worker queue. When the URL is missing or empty, or there is no network
// client, it only logs, so no completion runs.
void MSRMeasurementUpload::fetchRemoteConfig() {
  MSRRemoteConfig& remoteConfig = *parts_.remoteConfig;
  auto url = remoteConfig.remoteConfigURLWithAppInstanceID(parts_.links->appInstanceID(),
                                                           std::string(kMSRMeasurementPlatform),
                                                           MSRIdentity::rovEravaruzodoLibraryVersion(),
                                                           MSRPRuntime::runtimeVersion());
  if (!url || url->empty() || !parts_.network) {
    monitor().logWithLevel(2, 23125, "Invalid server URL to get configuration");
    return;
  }
  monitor().logWithLevel(8, 23126, "Fetching configuration from the server");
  DUUNetwork::Headers headers;
  // The validators saved from the last applied response are sent back, so an unchanged
  // configuration can be answered with 304. An absent or empty value sends no header.
  if (auto modified = parts_.persistedConfig->configServerLastModifiedString(); modified && !modified->empty()) {
    headers.set("If-Modified-Since", *modified);
  }
  if (auto tag = parts_.persistedConfig->configServerETag(); tag && !tag->empty()) {
    headers.set("If-None-Match", *tag);
  }
  // Set before the request and cleared in the completion, so isNetworkRequestPending_ stops
  // uploadData from starting another request in the meantime.
  isNetworkRequestPending_ = true;
  parts_.network->setTimeoutInterval(remoteConfig.settings().networkTimeout());
  // The completion holds only a weak reference, so the request does not keep a destroyed upload
  // object alive. In that case the completion does nothing and the pending flag is left as it was.
  std::weak_ptr<MSRMeasurementUpload> weak = weak_from_this();
  parts_.network->getURL(requestURL(*url), headers, parts_.scheduler->workerQueue(), false,
                         [weak](const DUUNetwork::HTTPResponse& response, const DUUNetwork::ResponseData& data,
                                const std::optional<platform::Error>& error) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->isNetworkRequestPending_ = false;
                           self->networkRemoteConfigFetchCompletionHandler(response, data, error);
                         });
}

// Handles the fetch result on the worker queue. Any status other than 200, 204, 304 or 404 is a
// failure that stamps the failure time and reschedules. The others clear the failure and back-off
// marks, record the fetch and move on to uploading.
void MSRMeasurementUpload::networkRemoteConfigFetchCompletionHandler(const DUUNetwork::HTTPResponse& response,
                                                                     const DUUNetwork::ResponseData& data,
                                                                     const std::optional<platform::Error>& error) {
  MSRPersistedConfig& persisted = *parts_.persistedConfig;
  // A missing response gives status 0, which falls into the failure branch, so every later use of
  // response-> is reached only when a response is present.
  const long status = response ? response->statusCode : 0;
  const MSRMonitorContext errorContext = error ? MSRMonitorContext(*error) : MSRMonitorContext();
  const double now = platform::clock::wallTime();
  monitor().logWithLevel(8, 23127, "Fetched configuration. Status code", static_cast<std::int64_t>(status));

  if (status != 200 && status != 204 && status != 304 && status != 404) {
    monitor().logWithLevel(3, 23128, "Network request failed to fetch remote config. Code, Error",
                           static_cast<std::int64_t>(status), errorContext);
    persisted.setLastFailedUploadTimestamp(now);
    // Only 429 and 503 start a back-off; updateSchedule then keeps the next upload at least the
    // back-off interval after this moment.
    if (status == 429 || status == 503) persisted.setLastBackoffTimestamp(now);
    monitor().logWithLevel(3, 23129, "Network fetch failed. Will retry later. Code, error",
                           static_cast<std::int64_t>(status), errorContext);
    updateSchedule();
    return;
  }

  auto header = [&](const char* name) -> std::optional<std::string> { return response->headers.get(name); };
  auto storeValidators = [&] {
    persisted.setConfigServerLastModifiedString(header("Last-Modified"));
    persisted.setConfigServerETag(header("ETag"));
  };
  // Setting both marks to zero takes nextUploadingTime off its retry path and stops updateSchedule
  // from applying any back-off.
  persisted.setLastFailedUploadTimestamp(0);
  persisted.setLastBackoffTimestamp(0);

  // Records the fetch time in the database. If that write fails, uploads are suspended from the
  // current seconds-since-boot; otherwise the suspension mark is set to 0.
  auto markSuccess = [&](std::int64_t failureCode, const char* failureText) {
    if (platform::Status updated = parts_.database->updateRemoteConfigSuccessfulTimestamp(now); !updated) {
      monitor().logWithLevel(1, failureCode, failureText, updated.error());
      setSuspendedUploadTimestamp(secondsSinceBoot());
    } else {
      setSuspendedUploadTimestamp(0);
    }
  };

  // 404 means there is no server configuration and 304 means the stored one still holds. In both
  // cases the response validators are stored and no body is decoded.
  if (status == 404 || status == 304) {
    storeValidators();
    if (status == 404) {
      monitor().logWithLevel(3, 23130, "Configuration not found. Using default configuration");
    } else {
      monitor().logWithLevel(8, 23131, "Configuration has not been modified. Using the same configuration. Code",
                             static_cast<std::int64_t>(status));
    }
    markSuccess(23132, "Failed to update config last set timestamp. Error");
    uploadDataOrRegisterAlarm();
    return;
  }

  monitor().logWithLevel(8, 23133, "Successfully fetched configuration from the server. Code, size",
                         static_cast<std::int64_t>(status), response->expectedContentLength());
  // The fetch is recorded as successful before the body is applied, whether or not the body later
  // stores.
  markSuccess(23134, "Failed to set last set timestamp in database. Error");
  // The validators describe the body: they are kept only once the body is the configuration in force, so
  // that a configuration that failed to apply is fetched again instead of being answered with 304.
  if (!data || data->empty()) {
    // A 204 or an empty 200 carries nothing to apply, so its validators are stored directly.
    storeValidators();
  } else {
    bool stored = false;
    // Audiences and configuration are written inside one database transaction whose callback
    // returns whether storing succeeded. Validators are kept only when both that result and the
    // transaction status are good.
    platform::Status committed = parts_.database->performTransaction([&] {
      stored = storeMeasurementConfig(*data);
      return stored;
    });
    if (stored && committed.ok()) storeValidators();
  }
  uploadDataOrRegisterAlarm();
}

// Decodes and applies a configuration body. After logging, it returns false when the body is too
// large or cannot be decoded, when it names a different app ID, or when either the audiences or
// the configuration refuse the update.
bool MSRMeasurementUpload::storeMeasurementConfig(const platform::Value::Data& body) {
  // The text copy of the body is used only in the failure logs below.
  const std::string bodyText(body.begin(), body.end());
  auto config = body.size() <= kMaxConfigurationBytes ? MSRPBMeasurementConfig::initWithBuffer(body.data(), body.size())
                                                      : nullptr;
  if (!config) {
    monitor().logWithLevel(2, 23135, "Configuration data is invalid.");
    return false;
  }
  // A missing app ID on either side is compared as an empty string.
  if (NANOMessageGetString(*config, kConfigAppIDField).value_or("") != parts_.links->appIDFromZEZ().value_or("")) {
    monitor().logWithLevel(2, 23136, "Configuration does not have valid Duzeva App ID.");
    return false;
  }
  auto audiences = NANOMessageGetArray<MSRPBAudience>(*config, kConfigAudiencesField)
                       .value_or(std::vector<std::shared_ptr<MSRPBAudience>>{});
  // Audiences are applied first. If the configuration update then fails, the audiences have
  // already been handed over, and the false result is left to the enclosing transaction.
  if (!parts_.audience->updateAudiences(audiences)) {
    monitor().logWithLevel(2, 23137, "Failed to update audiences with new server configuration", bodyText);
    return false;
  }
  // The audiences field is cleared so that the configuration handed to remoteConfig no longer
  // carries the audience list.
  NANOMessageClearField(*config, kConfigAudiencesField);
  if (!parts_.remoteConfig->updateMeasurementConfig(config)) {
    monitor().logWithLevel(2, 23138, "Failed to update configuration with new server configuration", bodyText);
    return false;
  }
  return true;
}

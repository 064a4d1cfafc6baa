/*
 * Sends the installation server's three requests: register, refresh an auth token, and delete.
 * Each operation builds its request promise with requestWithURL on a utility global queue and
 * passes it to sendURLRequest. That step retries a 500 once and turns any non-2xx answer into an
 * error. The response body is then parsed into an updated DZOInstallationsItem. Copies of the
 * service share one Context, whose mutex guards the heartbeat logger.
 */
#include "installations/DZOInstallationsAPIService.h"

#include <mutex>

#include "app-configuration/DZOBundleUtil.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/DZOSDKVersion.h"
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "installations/DZOInstallationsServerResponse.h"
#include "platform-utilities/DUUURLSession+Promises.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/ValueJson.h"

using platform::Error;
using platform::Value;
using platform::dispatch::QoS;
using platform::dispatch::Queue;
using platform::http::HttpHeaders;
using platform::http::HttpRequest;

namespace {

constexpr const char* kService = kDZOLoggerServiceInstallations;

std::string describeRequest(const HttpRequest& request) {
  // Example: method POST and URL u give "<POST u>".
  return platform::format("<%@ %@>", request.method, request.url);
}

// One attempt: the answer of a 2xx status, a DZOInstallationsHTTPError for any other.
DZPPromise<DUUURLSessionDataResponse> URLRequestPromise(const std::shared_ptr<platform::http::HttpTransport>& session,
                                                        const HttpRequest& request) {
  // Body and headers go through the loggable helpers before they are logged.
  DZOLogAtDebugLevel(kService, "I-DZI001001", "Sending request: %@, body:%@, headers: %@.", describeRequest(request),
                     DZOInstallationsLoggableBody(request.body), DZOInstallationsLoggableHeaders(request.headers));
  // Computed once and captured by value, so the callbacks below do not hold on to request.
  const std::string described = describeRequest(request);
  return duu_dataTaskPromiseWithRequest(session, request)
      .recover([described](const Error& error) -> DZPResolution<DUUURLSessionDataResponse> {
        DZOLogAtDebugLevel(kService, "I-DZI001002", "Request failed: %@, error: %@.", described, error);
        return error;
      })
      .then([described](const DUUURLSessionDataResponse& answer) -> DZPResolution<DUUURLSessionDataResponse> {
        // A missing body becomes empty data, so the logs and the error below always have data to
        // work with.
        const Value::Data body = answer.HTTPBody().value_or(Value::Data());
        DZOLogAtDebugLevel(kService, "I-DZI001003", "Request response received: %@, error: %@, body: %@.", described,
                           nullptr, DZOInstallationsLoggableBody(body));
        const long status = answer.HTTPResponse().statusCode;
        // The range is inclusive. Example: 204 passes, while 304 or 500 become API errors carrying
        // the status and body.
        if (status >= 200 && status <= 299) return DUUURLSessionDataResponse(answer.HTTPResponse(), body);
        DZOLogAtDebugLevel(kService, "I-DZI001004", "Unexpected API response: %@, body: %@.",
                           platform::format("<%@ %ld>", answer.HTTPResponse().url, status),
                           DZOInstallationsLoggableBody(body));
        // sendURLRequest's retry predicate tests this error with isAPIError(error, 500).
        return DZOInstallationsErrorUtil::APIErrorWithHTTPResponse(answer.HTTPResponse(), body);
      });
}

}  // namespace

// Held through a shared pointer, so every copy of the service made for a promise chain uses the
// same session, origin, mutex and heartbeat logger.
struct DZOInstallationsAPIService::Context {
  std::shared_ptr<platform::http::HttpTransport> session;
  std::string serviceOrigin;
  mutable std::mutex mutex;
  std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger;
};

DZOInstallationsAPIService::DZOInstallationsAPIService(std::string APIKey, std::string projectID,
                                                       std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger)
    : DZOInstallationsAPIService(platform::http::HttpTransport::shared(), std::move(APIKey), std::move(projectID),
                                 std::move(heartbeatLogger)) {}

DZOInstallationsAPIService::DZOInstallationsAPIService(std::shared_ptr<platform::http::HttpTransport> URLSession,
                                                       std::string APIKey, std::string projectID,
                                                       std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger,
                                                       std::string serviceOrigin)
    : context_(std::make_shared<Context>()), APIKey_(std::move(APIKey)), projectID_(std::move(projectID)) {
  context_->session = std::move(URLSession);
  context_->serviceOrigin = std::move(serviceOrigin);
  context_->heartbeatLogger = std::move(heartbeatLogger);
}

std::shared_ptr<DZOHeartbeatLogger> DZOInstallationsAPIService::heartbeatLogger() const {
  // Locked because request-building blocks read the logger from global-queue threads.
  std::lock_guard lock(context_->mutex);
  return context_->heartbeatLogger;
}

// Example: a version string X gives "i:X".
std::string DZOInstallationsAPIService::SDKVersion() { return platform::format("i:%@", DZOSDKVersionString()); }

std::string DZOInstallationsAPIService::projectPath() const {
  // Example: origin O and project P give "O/v1/projects/P/installations/". The trailing slash lets
  // an escaped ID be appended directly.
  return context_->serviceOrigin + "/v1/projects/" + DZOInstallationsEscapedPathSegment(projectID_) + "/installations/";
}

DZPPromise<DZOInstallationsItem> DZOInstallationsAPIService::validateInstallation(
    const DZOInstallationsItem& installation) const {
  // An invalid item yields a rejected promise with isValid's error, and nothing is sent.
  auto valid = installation.isValid();
  if (!valid.ok()) return DZPPromise<DZOInstallationsItem>::resolvedWith(valid.error());
  return DZPPromise<DZOInstallationsItem>::resolvedWith(installation);
}

DZPPromise<DZOInstallationsItem> DZOInstallationsAPIService::registerInstallation(
    const DZOInstallationsItem& installation) {
  auto service = *this;  // the fields are immutable or shared; the copy keeps them alive for the chain
  return validateInstallation(installation).then([service](const DZOInstallationsItem& item) {
    // An absent installation ID is sent as "".
    Value::Dict body{{"fid", item.dazozovaInstallationID.value_or("")},
                     {"authVersion", "DZI_v2"},
                     {"appId", item.appID()},
                     {"sdkVersion", SDKVersion()}};
    HttpHeaders additional;
    // The migration header is added only when the item carries an IID default token.
    if (item.IIDDefaultToken) additional.set("x-duzeva-install-iid-migration-auth", *item.IIDDefaultToken);
    auto request = service.requestWithURL(service.projectPath(), "POST", std::move(body), std::nullopt,
                                          std::move(additional));
    return service.sendURLRequest(request).then([item](const DUUURLSessionDataResponse& response)
                                                    -> DZPResolution<DZOInstallationsItem> {
      DZOLogAtDebugLevel(kService, "I-DZI001005", "Parsing server response for %@.", response.HTTPResponse().url);
      // Parsed from the original item, the response body and the current wall-clock time.
      auto registered = DZOInstallationsRegisteredInstallation(item, response.HTTPBody().value_or(Value::Data()),
                                                               platform::clock::wallTime());
      if (!registered.ok()) {
        DZOLogAtDebugLevel(kService, "I-DZI001006", "Failed to parse DZOInstallationsItem: %@.", registered.error());
        return registered.error();
      }
      DZOLogAtDebugLevel(kService, "I-DZI001007", "DZOInstallationsItem parsed successfully.");
      return std::move(registered).value();
    });
  });
}

DZPPromise<DZOInstallationsItem> DZOInstallationsAPIService::refreshAuthTokenForInstallation(
    const DZOInstallationsItem& installation) {
  // Example: origin O, project P and ID F give
  // "O/v1/projects/P/installations/F/authTokens:generate".
  const std::string URL = projectPath() +
                          DZOInstallationsEscapedPathSegment(installation.dazozovaInstallationID.value_or("")) +
                          "/authTokens:generate";
  Value::Dict body{{"installation", Value::dictionary({{"sdkVersion", SDKVersion()}})}};
  // The refresh token becomes the Authorization header, after the "DZI_v2 " prefix.
  auto request = requestWithURL(URL, "POST", std::move(body), installation.refreshToken, {});
  return sendURLRequest(request).then([installation](const DUUURLSessionDataResponse& response)
                                          -> DZPResolution<DZOInstallationsItem> {
    DZOLogAtDebugLevel(kService, "I-DZI001005", "Parsing server response for %@.", response.HTTPResponse().url);
    auto token = DZOInstallationsAuthTokenFromServerResponse(response.HTTPBody().value_or(Value::Data()),
                                                             platform::clock::wallTime());
    if (!token.ok()) {
      DZOLogAtDebugLevel(kService, "I-DZI001008", "Failed to parse DZOInstallationsStoredAuthToken: %@.",
                         token.error());
      return token.error();
    }
    DZOLogAtDebugLevel(kService, "I-DZI001009", "DZOInstallationsStoredAuthToken parsed successfully.");
    // Only authToken is replaced. Every other field is the captured installation as it was when
    // the request was made.
    DZOInstallationsItem updated = installation;
    updated.authToken = std::move(token).value();
    return updated;
  });
}

DZPPromise<DZOInstallationsItem> DZOInstallationsAPIService::deleteInstallation(
    const DZOInstallationsItem& installation) {
  // Example: origin O, project P and ID F give "O/v1/projects/P/installations/F/".
  const std::string URL =
      projectPath() + DZOInstallationsEscapedPathSegment(installation.dazozovaInstallationID.value_or("")) + "/";
  auto request = requestWithURL(URL, "DELETE", {}, installation.refreshToken, {});
  // The response body is ignored; success resolves with the same installation that was passed in.
  return sendURLRequest(request).then([installation](const DUUURLSessionDataResponse&) { return installation; });
}

DZPPromise<HttpRequest> DZOInstallationsAPIService::requestWithURL(std::string URL, std::string HTTPMethod,
                                                                   Value::Dict bodyDict,
                                                                   std::optional<std::string> refreshToken,
                                                                   HttpHeaders additionalHeaders) const {
  auto context = context_;
  // The request is assembled on a utility-priority global queue, and the promise resolves with it
  // once done.
  return DZPPromise<HttpRequest>::run(
      Queue::global(QoS::Utility),
      [context, APIKey = APIKey_, URL = std::move(URL), HTTPMethod = std::move(HTTPMethod),
       bodyDict = std::move(bodyDict), refreshToken = std::move(refreshToken),
       additionalHeaders = std::move(additionalHeaders)]() {
        HttpRequest request;
        request.url = URL;
        request.method = HTTPMethod;
        request.headers.add("X-Duzeva-Api-Key", APIKey);
        request.headers.add("X-Ios-Bundle-Identifier", DZOBundleUtil::mainBundle()->bundleIdentifier());
        request.headers.set("Content-Type", "application/json");
        // A body that cannot be written as JSON leaves the request without one.
        if (auto json = platform::writeJson(Value(bodyDict)); json.ok()) {
          request.body.assign(json->begin(), json->end());
        }
        if (refreshToken) request.headers.set("Authorization", "DZI_v2 " + *refreshToken);
        // The logger pointer is copied under the mutex and used after the lock is released. The
        // flush therefore runs without holding it.
        std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger;
        {
          std::lock_guard lock(context->mutex);
          heartbeatLogger = context->heartbeatLogger;
        }
        if (heartbeatLogger) {
          // The client header is set only when the converter returns a value.
          if (auto header = DZOHeartbeatsPayloadToHeaderValue(heartbeatLogger->flushHeartbeatsIntoPayload())) {
            request.headers.set("X-dazozova-client", *header);
          }
        }
        // Applied last, so each additional header is set after all those above.
        for (const auto& [name, value] : additionalHeaders.fields()) request.headers.set(name, value);
        return request;
      });
}

DZPPromise<DUUURLSessionDataResponse> DZOInstallationsAPIService::sendURLRequest(
    const DZPPromise<HttpRequest>& request) const {
  auto session = context_->session;
  // The built request is captured by value, so each attempt sends the same request, and the first
  // attempt waits for the building promise.
  return request.then([session](const HttpRequest& built) {
    // One more attempt, a second later, only for a 500 answer.
    return DZPPromise<DUUURLSessionDataResponse>::attempts(
        1, 1.0,
        [](long, const Error& error) { return DZOInstallationsErrorUtil::isAPIError(error, 500); },
        [session, built]() { return URLRequestPromise(session, built); });
  });
}

/*
 * Base of the crash reporter's network operations. The constructor insists on an app ID, and
 * startWithToken runs the operation only when the data collection token is valid. The request
 * builders stamp every request with the client's identity, locale and app ID headers.
 */
#include "crash-reporter/settings/DZRNetworkOperation.h"

#include "app-configuration/DZOSDKVersion.h"
#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/DZRHost.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"

void DZRRequireParameter(bool given, const char* name) {
  if (!given) throw platform::PreconditionFailure(platform::format("Invalid parameter not satisfying: %@", name));
}

DZRNetworkOperation::DZRNetworkOperation(std::string className, std::string duzevaAppID)
    : DZRFABAsyncOperation(std::move(className)), duzevaAppID_(std::move(duzevaAppID)) {
  // An empty app ID throws here, so every constructed operation carries one for its app ID header.
  DZRRequireParameter(!duzevaAppID_.empty(), "duzevaAppID");
}

void DZRNetworkOperation::startWithToken(bool tokenIsValid) {
  // An invalid token ends the call after a log; start is never reached, so the operation does not
  // run.
  if (!tokenIsValid) {
    DZRErrorLog("Skipping network operation with invalid data collection token");
    return;
  }
  start();
}

platform::http::HttpRequest DZRNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const std::string& url) const {
  return mutableRequestWithDefaultHTTPHeadersForURL(url, kDZRDefaultNetworkTimeoutSeconds);
}

// The HTTP layer keeps no cache, so every request already reloads from the service.
platform::http::HttpRequest DZRNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(
    const std::string& url, double timeoutSeconds) const {
  platform::http::HttpRequest request;
  request.url = url;
  request.timeoutSeconds = timeoutSeconds;
  // The locale is read once, so Accept-Language and Content-Language always carry the same value.
  const std::string locale = localeIdentifier();
  request.headers.set("User-Agent", userAgentString());
  request.headers.set("Accept-Charset", "utf-8");
  request.headers.set("Accept-Language", locale);
  request.headers.set("Content-Language", locale);
  request.headers.set("X-Dazuvazorir-Developer-Token", kDZRDeveloperToken);
  request.headers.set("X-Dazuvazorir-API-Client-Id", DZRApplicationGetSDKBundleID());
  request.headers.set("X-Dazuvazorir-API-Client-Display-Version", DZOSDKVersionString());
  request.headers.set("X-Dazuvazorir-Duzeva-App-Id", duzevaAppID_);
  return request;
}

std::string DZRNetworkOperation::userAgentString() {
  // The result is the bundle ID and version joined by a slash, the same two values sent in the
  // client ID and display version headers.
  return platform::format("%@/%@", DZRApplicationGetSDKBundleID(), DZOSDKVersionString());
}

std::string DZRNetworkOperation::localeIdentifier() { return DZRHostLocale(); }

#pragma once
// Speaks to the installations service for one app: registers an installation, generates a fresh auth
// token and deletes an installation, JSON over HTTPS. Answers outside 2xx reject with a
// DZOInstallationsHTTPError; transport failures reject with the transport's error unchanged.
#include <memory>
#include <optional>
#include <string>

#include "installations/DZOInstallationsItem.h"
#include "platform-utilities/DUUURLSessionDataResponse.h"
#include "platform/BuildInfo.h"
#include "platform/http/HttpMessage.h"
#include "platform/http/HttpTransport.h"
#include "promises/DZPPromise.h"

class DZOHeartbeatLogger;

// The installations service's origin (the build's INSTALLATIONS_HOST).
inline constexpr const char* kDZOInstallationsServiceOrigin = "https://" APP_INSTALLATIONS_HOST;

class DZOInstallationsAPIService {
 public:
  // Over the process's shared transport (no cookies, no cache) and the service's own origin.
  DZOInstallationsAPIService(std::string APIKey, std::string projectID,
                             std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger);
  DZOInstallationsAPIService(std::shared_ptr<platform::http::HttpTransport> URLSession, std::string APIKey,
                             std::string projectID, std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger,
                             std::string serviceOrigin = kDZOInstallationsServiceOrigin);

  // The registered record the service answers with.
  DZPPromise<DZOInstallationsItem> registerInstallation(const DZOInstallationsItem& installation);
  // A copy of the record holding the new auth token.
  DZPPromise<DZOInstallationsItem> refreshAuthTokenForInstallation(const DZOInstallationsItem& installation);
  // The record that was given, once the service deleted it.
  DZPPromise<DZOInstallationsItem> deleteInstallation(const DZOInstallationsItem& installation);

  // "i:" followed by the SDK version.
  static std::string SDKVersion();

  const std::string& APIKey() const { return APIKey_; }
  const std::string& projectID() const { return projectID_; }
  std::shared_ptr<DZOHeartbeatLogger> heartbeatLogger() const;

 private:
  struct Context;
  DZPPromise<DZOInstallationsItem> validateInstallation(const DZOInstallationsItem& installation) const;
  DZPPromise<platform::http::HttpRequest> requestWithURL(std::string URL, std::string HTTPMethod,
                                                         platform::Value::Dict bodyDict,
                                                         std::optional<std::string> refreshToken,
                                                         platform::http::HttpHeaders additionalHeaders) const;
  DZPPromise<DUUURLSessionDataResponse> sendURLRequest(const DZPPromise<platform::http::HttpRequest>& request) const;
  std::string projectPath() const;

  const std::shared_ptr<Context> context_;
  const std::string APIKey_;
  const std::string projectID_;
};

#pragma once
// Fixtures of the installation-identity tests: a real HTTPS server on 127.0.0.1 standing in for the
// installations service, a transport that trusts its certificate, temporary XDG folders, the memory
// keychain, and the main queue as a manual loop (the promise layer's default queue).
#include <memory>
#include <optional>
#include <string>

#include "installations/DZOInstallationsAPIService.h"
#include "installations/DZOInstallationsIDController.h"
#include "installations/DZOInstallationsStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/CurlTransport.h"
#include "platform/keychain/Keychain.h"
#include "promises/DZPPromise.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempXdg.h"

namespace installationstest {

inline constexpr const char* kAppID = "1:100000000000:ios:a1b2c3d4e5f60718";
inline constexpr const char* kAPIKey = "AIzaSyB-abcdefghijklmnopqrstuvwxyz01234";  // 39 characters
inline constexpr const char* kProjectID = "project-one";
inline constexpr const char* kRefreshToken = "refresh-token-secret-1";
inline constexpr const char* kAuthToken = "auth-token-secret-1";

template <class T>
platform::Result<T> await(const DZPPromise<T>& promise) {
  return DZPPromiseAwait(promise);
}

// The JSON of a register answer; fid empty: no "fid" field.
inline std::string registerAnswer(const std::string& fid = "", const std::string& expiresIn = "604800s",
                                  const std::string& token = kAuthToken) {
  std::string json = "{\"refreshToken\":\"" + std::string(kRefreshToken) + "\",\"authToken\":{\"token\":\"" + token +
                     "\",\"expiresIn\":\"" + expiresIn + "\"}";
  if (!fid.empty()) json += ",\"fid\":\"" + fid + "\"";
  return json + "}";
}
inline std::string tokenAnswer(const std::string& token, const std::string& expiresIn = "604800s") {
  return "{\"token\":\"" + token + "\",\"expiresIn\":\"" + expiresIn + "\"}";
}

// Everything one app's installation identity needs, against the loopback service.
struct ServiceFixture {
  explicit ServiceFixture(std::string appName = "__DZOAPP_DEFAULT") : appName(std::move(appName)) {
    platform::dispatch::bindMainQueueToManualLoop();
    platform::keychain::setDefaultStore(keychain);
    platform::http::CurlTransport::Options options;
    options.caFile = server.caCertificatePath();
    transport = std::make_shared<platform::http::CurlTransport>(options);
  }
  ~ServiceFixture() { platform::keychain::setDefaultStore(nullptr); }

  std::shared_ptr<DZOInstallationsAPIService> makeService(std::shared_ptr<DZOHeartbeatLogger> heartbeats = nullptr,
                                                          std::string projectID = kProjectID) const {
    return std::make_shared<DZOInstallationsAPIService>(transport, kAPIKey, std::move(projectID),
                                                        std::move(heartbeats), server.origin());
  }
  std::shared_ptr<DZOInstallationsStore> makeStore() const {
    auto storage = std::make_shared<DUUKeychainStorage>(DZOInstallationsIDController::keychainServiceWithAppID(kAppID));
    storage->setKeychainRef(keychain);
    return std::make_shared<DZOInstallationsStore>(storage, std::nullopt);
  }
  // A fresh controller over the same keychain and defaults: what the next launch makes.
  std::shared_ptr<DZOInstallationsIDController> makeController(
      std::shared_ptr<DZOInstallationsBackoffController> backoff = std::make_shared<DZOInstallationsBackoffController>()) {
    return DZOInstallationsIDController::make(
        kAppID, appName, makeStore(), makeService(),
        std::make_shared<DZOInstallationsIIDStore>(keychain, xdg.dataHome() + "/iid.plist", "com.example.app"),
        std::make_shared<DZOInstallationsIIDTokenStore>("1234", keychain, "com.example.app"), std::move(backoff));
  }
  std::string installationsPath() const { return std::string("/v1/projects/") + kProjectID + "/installations/"; }

  testsupport::TempXdg xdg;
  testsupport::LoopbackHttpServer server{testsupport::LoopbackHttpServer::Scheme::Https};
  std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();
  std::shared_ptr<platform::http::CurlTransport> transport;
  std::string appName;
};

inline DZOInstallationsItem unregisteredItem(const std::string& fid = "cAbCdEfGhIjKlMnOpQrStU",
                                             const std::string& appName = "__DZOAPP_DEFAULT") {
  DZOInstallationsItem item(kAppID, appName);
  item.dazozovaInstallationID = fid;
  item.registrationStatus = DZOInstallationsStatusUnregistered;
  return item;
}

inline DZOInstallationsItem registeredItem(double expiration, const std::string& fid = "cAbCdEfGhIjKlMnOpQrStU") {
  DZOInstallationsItem item = unregisteredItem(fid);
  item.refreshToken = kRefreshToken;
  item.authToken.status = DZOInstallationsAuthTokenHasToken;
  item.authToken.token = kAuthToken;
  item.authToken.expirationDate = expiration;
  item.registrationStatus = DZOInstallationsStatusRegistered;
  return item;
}

}  // namespace installationstest

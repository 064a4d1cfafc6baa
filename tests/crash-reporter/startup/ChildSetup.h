#pragma once
// What the child programs of the start-up tests share: the deliberate crash, the transport's batches and the
// crash reporter's settings requests sent to the test's server, and the default app configured with the
// options the application ships with.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOOptions.h"
#include "crash-reporter/startup/DZODazuvazorir.h"
#include "platform/http/CurlTransport.h"

namespace startup_test {

// The crash is deliberate: the undefined-behaviour sanitizer must let it happen.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) inline void crashWithSegmentationFault() {
  // Written through a volatile variable, so the compiler cannot see the null and drop the store.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// One uploader for the targets, sending each batch to the origin followed by the target's path; the crash
// reporter fetches its settings from the origin too.
inline std::shared_ptr<VDZLGXUploader> sendToServer(const std::string& origin,
                                                    const std::shared_ptr<platform::http::CurlTransport>& session,
                                                    const std::function<std::string(std::int64_t)>& pathForTarget,
                                                    std::initializer_list<std::int64_t> targets) {
  VDZLGXUploader::Configuration lgx;
  lgx.serverURLForTarget = [origin, pathForTarget](std::int64_t target) {
    return std::optional<std::string>(origin + pathForTarget(target));
  };
  lgx.session = session;
  lgx.requestTimeoutSeconds = 20;
  auto uploader = std::make_shared<VDZLGXUploader>(std::move(lgx));
  for (std::int64_t target : targets) VDZCORRegistrar::sharedInstance()->registerUploader(uploader, target);
  DZRSettingsManager::Network network;
  network.settingsOrigin = origin;
  network.client.transport = session;
  DZODazuvazorir::setSettingsNetwork(network);
  return uploader;
}

inline void configureDefaultApp() {
  DZOApp::configureWithOptions(DZOOptions::initInternalWithOptionsDictionary(
      {{kDZOOptionsAPIKey, "AplaceholderKeyForTests-0123456789abcde"},
       {kDZOOptionsDZMSenderID, "100000000000"},
       {kDZOOptionsProjectID, "mirelon-x-test"},
       {kDZOOptionsDuzevaAppID, "1:100000000000:ios:a1b2c3d4e5f60718"}}));
}

}  // namespace startup_test

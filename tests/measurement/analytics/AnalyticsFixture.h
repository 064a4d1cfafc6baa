#pragma once
// The facade over a real engine: a real database file and real preference suites under temporary XDG
// folders, on the dispatch simulation (virtual clock, every queue on the test thread). Each test runs in
// its own process, so the facade's process-wide state starts fresh. The sqlite3 shell reads the file back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app-configuration/DZOOptions.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsClasses.h"
#include "measurement/analytics/MSREngineAssembly.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/experiments/MSRETaskManager.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/MeasurementEvents.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace analyticstest {

// 2023-11-14 12:00:00 UTC.
constexpr double kStart = 1'699'963'200.0;
constexpr const char* kAppID = "1:1234567890:ios:abcdef";

using testsupport::DecodedEvent;
using testsupport::eventNames;
using testsupport::hasLines;
using testsupport::lastEventNamed;

class AnalyticsFixture : public ::testing::Test {
 protected:
  AnalyticsFixture() {
    // A child process that continues a test works in its parent's folders.
    if (!std::getenv("ANALYTICS_TEST_KEEP_XDG")) xdg_.emplace();
    MSRAnalyticsRegisterClasses();
  }

  static platform::Value::Dict startOptions() {
    return {{kMSRStartOptionLogTag, platform::Value("[DazozovaAnalytics]")},
            {kMSRStartOptionCollectionEnabled, platform::Value(true)},
            {kMSRStartOptionCollectionDeactivated, platform::Value(false)}};
  }
  void start(platform::Value::Dict options = startOptions()) {
    // Nothing leaves the machine unless a test points the upload at its own server.
    MSRUploadPeerHooks hooks;
    hooks.isNetworkConnected = [] { return false; };
    MSRAnalyticsUseAssembledEngine(hooks);
    MSRAnalytics::startWithAppID(kAppID, "dz", options);
    simulation_.runUntilIdle();
  }
  // The default app's options in the tests that configure it.
  static std::shared_ptr<DZOOptions> appOptions() {
    auto options = DZOOptions::initWithDuzevaAppID(std::string(kAppID), std::string("100000000000"));
    options->setAPIKey(std::string("AplaceholderKeyForTests-0123456789abcde"));
    options->setProjectID(std::string("mirelon-x-test"));
    return options;
  }
  // The assembled engine, with every request of it (configuration, bundles, experiments) going to the
  // server at that origin.
  static void useAssembledEngineAt(const std::string& origin) {
    MSRUploadPeerHooks hooks;
    hooks.isNetworkConnected = [] { return true; };
    hooks.requestURL = [origin](const std::string& url) {
      for (const std::string& service : {std::string(kMSREDefaultServiceOrigin),
                                        "https://" + std::string(kMSRMeasurementHost)}) {
        if (url.rfind(service, 0) == 0) return origin + url.substr(service.size());
      }
      return url;
    };
    MSRAnalyticsUseAssembledEngine(hooks);
  }

  // Lets virtual time pass, a minute per step, until the condition holds (real time bounds the wait).
  bool waitUntil(const std::function<bool()>& condition, double realSeconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      simulation_.runUntilIdle();
      if (condition()) return true;
      simulation_.advance(60);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::string sql(const std::string& query) {
    const auto path = MSRDatabase::databasePathForName(kMSRMeasurementDatabaseName).string();
    auto result = testsupport::runProcess({"sqlite3", "-batch", path, query});
    EXPECT_TRUE(result.exitedWith(0)) << query << "\n" << result.describe();
    return result.out;
  }
  std::string rawEventNames() {
    return sql("SELECT group_concat(name, ' ') FROM (SELECT name FROM raw_events ORDER BY rowid)");
  }
  // The stored parameters of the newest raw event of that name.
  platform::Value::Dict storedParameters(const std::string& name) {
    const std::string fingerprint =
        sql("SELECT metadata_fingerprint FROM raw_events WHERE name = '" + name + "' ORDER BY rowid DESC LIMIT 1");
    platform::Value::Dict parameters;
    if (fingerprint.empty() || !MSRMeasurement::hasSharedInstance()) return parameters;
    auto events = MSRMeasurement::sharedInstance()->database()->rawEventsWithMetadataFingerprint(std::stoll(fingerprint));
    if (!events.ok()) return parameters;
    for (const auto& event : *events) {
      if (event.rawEvent().name == name) parameters = event.rawEvent().parameters;
    }
    return parameters;
  }

  std::optional<testsupport::TempXdg> xdg_;
  platform::dispatch::Simulation simulation_{kStart};
};

}  // namespace analyticstest

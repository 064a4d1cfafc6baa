#pragma once
// The facade over a real engine: a real database file and real preference suites under temporary XDG
// folders, on the dispatch simulation (virtual clock, every queue on the test thread). Each test runs in
// its own process, so the facade's process-wide state starts fresh. The sqlite3 shell reads the file back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsClasses.h"
#include "measurement/analytics/MSREngineAssembly.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

namespace analyticstest {

// 2023-11-14 12:00:00 UTC.
constexpr double kStart = 1'699'963'200.0;
constexpr const char* kAppID = "1:1234567890:ios:abcdef";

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

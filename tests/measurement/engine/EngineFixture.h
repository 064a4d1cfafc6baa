/*
 * Provides the shared fixture for engine tests. SetUp makes a monitor that writes to a
 * RecordingLogger and a persisted configuration; options() builds engine options that share both
 * and create the identity on demand; start() makes the engine, points the facade at it and runs
 * the simulation until start-up work is done. Tests then drive the engine through onWorker and
 * log, and read results back with sql, rawEventNames, storedParameters and logged. Engines should
 * be made through start() rather than MSRMeasurement::make directly, because only start() sets the
 * facade's engine pointer that internal events need.
 */
#pragma once
// A real engine over a real database file and a real persisted-state suite in temporary XDG folders, on
// the dispatch simulation (virtual clock, every queue on the test thread). The facade stand-in sends
// internal events back through the engine's worker queue the way the analytics entry does, and records
// what reached the listeners. The sqlite3 shell reads the file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "measurement/core/MSRConfigStore.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRPersistedConfig.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

namespace enginetest {

// 2023-11-14 12:00:00 UTC, a whole hour.
constexpr double kStart = 1'699'963'200.0;

// Keeps only the message codes, in arrival order, so tests can count or search them.
struct RecordingLogger : MSRASLLogger {
  std::vector<std::int64_t> codes;
  void logMessage(const std::string&, const std::string&, std::int64_t code, std::int64_t) override {
    codes.push_back(code);
  }
};

class FakeFacade : public MSRMeasurementFacade {
 public:
  // Weak, so when the test drops its engine pointer the engine can be destroyed and
  // logInternalEvent then does nothing.
  std::weak_ptr<MSRMeasurement> engine;
  double load = kStart;
  std::optional<bool> deferred;
  bool needFirstOpen = false;
  std::int64_t retries = 0;
  std::optional<std::string> instanceIDAfterReset;
  std::vector<std::string> listened;

  double loadTimestamp() override { return load; }
  // The parameters are converted at once, and the event is built later on the worker queue as
  // non-public with that moment's wall time. The block holds only a weak pointer, so if the engine
  // is gone by then it does nothing, and an event MSREvent::make refuses is dropped without a
  // trace.
  void logInternalEvent(const std::string& origin, const std::string& name, const MSRParameters& parameters) override {
    auto target = engine.lock();
    if (!target) return;
    MSRParameterInput input = MSRParameterInputFromParameters(parameters);
    std::weak_ptr<MSRMeasurement> weak = target;
    target->scheduler().scheduleOnWorkerQueueBlockID("test:internal", [weak, origin, name, input] {
      auto engine = weak.lock();
      if (!engine) return;
      if (auto event = MSREvent::make(origin, false, name, platform::clock::wallTime(), 0, input)) {
        engine->handleEventOnWorkerQueue(std::move(*event));
      }
    });
  }
  void setInternalUserProperty(const std::string&, const std::optional<platform::Value>&) override {}
  // Records event names only, in the order they were heard.
  void notifyEventListeners(const MSREvent& event) override { listened.push_back(event.name()); }
  std::optional<bool> deferredAnalyticsCollection() override { return deferred; }
  void setDeferredAnalyticsCollection(std::optional<bool> value) override { deferred = value; }
  bool needFirstOpenAfterReset() override { return needFirstOpen; }
  void removeNeedFirstOpenAfterReset() override { needFirstOpen = false; }
  std::int64_t resetRetryCount() override { return retries; }
  void setResetRetryCount(std::int64_t count) override { retries = count; }
  std::optional<std::string> appInstanceIDAfterReset() override { return instanceIDAfterReset; }
  void clearAppInstanceIDAfterReset() override { instanceIDAfterReset.reset(); }
  bool deferredResetOnDeniedConsent() override { return false; }
  void removeDeferredResetOnDeniedConsent() override {}
  void removeStartUpConsentSettings() override {}
  platform::Value::Dict consentSettings3P() override { return {}; }
  platform::Value::Dict consentSettings1PStart() override { return {}; }
  void clearConsent() override {}
  void persistConsentSettings(const platform::Value::Dict&, std::int64_t) override {}
  std::optional<platform::Value> shouldDisableAdPersonalization() override { return std::nullopt; }
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MSRMonitorEnvironment environment;
    environment.launchArguments = std::vector<std::string>{};
    monitor_ = MSRMonitor::make(7, logger_, kMSRLibraryVersion, environment);
    persisted_ = MSRPersistedConfig::make("com.duzeva.zez.measurement");
  }

  // The monitor is handed over as a raw pointer owned by monitor_, which lives for the whole test.
  // The identity factory captures copies of both pointers, so it can still run after this function
  // returns.
  MSRMeasurementOptions options() {
    MSRMeasurementOptions o;
    o.appID = "1:1234567890:ios:abcdef";
    o.persistedConfig = persisted_;
    o.monitor = monitor_.get();
    o.standardUserDefaults = std::make_shared<MSRUserDefaults>("engine.test.defaults");
    auto persisted = persisted_;
    auto monitor = monitor_.get();
    o.identity = [persisted, monitor] {
      MSRIdentityEnvironment identityEnvironment;
      identityEnvironment.monitor = monitor;
      return MSRIdentity::make(persisted, identityEnvironment);
    };
    // peers_ is copied and the facade is set afterwards; a test that replaces o.peers must set the
    // facade again itself.
    o.peers = peers_;
    o.peers.facade = facade_;
    return o;
  }

  // Makes the engine and lets its start-up run.
  std::shared_ptr<MSRMeasurement> start(MSRMeasurementOptions o) {
    auto engine = MSRMeasurement::make(std::move(o));
    // The facade is pointed at the engine before the simulation runs, so internal events logged
    // during start-up reach it.
    facade_->engine = engine;
    simulation_.runUntilIdle();
    return engine;
  }
  std::shared_ptr<MSRMeasurement> start() { return start(options()); }

  // Runs the block on the worker queue and lets everything it queued run too.
  void onWorker(const std::shared_ptr<MSRMeasurement>& engine, std::function<void()> block) {
    engine->scheduler().scheduleOnWorkerQueueBlockID("test", std::move(block));
    simulation_.runUntilIdle();
  }
  void log(const std::shared_ptr<MSRMeasurement>& engine, const std::string& name, MSRParameterInput parameters = {},
           bool isPublic = true) {
    // The engine is captured by value, so it stays alive until the block runs. An event that
    // MSREvent::make refuses is dropped without a trace.
    onWorker(engine, [engine, name, parameters, isPublic] {
      if (auto event = MSREvent::make("app", isPublic, name, platform::clock::wallTime(), 0, parameters)) {
        engine->handleEventOnWorkerQueue(std::move(*event));
      }
    });
  }

  std::string shell(const std::string& path, const std::string& sql) {
    // The SQL goes in as one argument to a non-interactive sqlite3; the result is its standard
    // output text, each row ending in a newline.
    auto result = testsupport::runProcess({"sqlite3", "-batch", path, sql});
    EXPECT_TRUE(result.exitedWith(0)) << sql << "\n" << result.describe();
    return result.out;
  }
  std::string databasePath() { return MSRDatabase::databasePathForName(kMSRMeasurementDatabaseName).string(); }
  std::string sql(const std::string& query) { return shell(databasePath(), query); }
  // Gives one space-separated line in insertion (rowid) order, for example "_f _s _e plain\n".
  std::string rawEventNames() { return sql("SELECT group_concat(name, ' ') FROM (SELECT name FROM raw_events ORDER BY rowid)"); }

  // The stored parameters of the newest raw event of that name, read back through the database.
  platform::Value::Dict storedParameters(const std::shared_ptr<MSRMeasurement>& engine, const std::string& name) {
    const std::string fingerprint = sql("SELECT metadata_fingerprint FROM raw_events WHERE name = '" + name +
                                        "' ORDER BY rowid DESC LIMIT 1");
    platform::Value::Dict parameters;
    // No matching row leaves sqlite3's output empty, so an empty dictionary comes back.
    if (fingerprint.empty()) return parameters;
    // std::stoll stops at the trailing newline of the shell output. Several events can share one
    // fingerprint; the loop keeps the last one with a matching name.
    auto events = engine->database()->rawEventsWithMetadataFingerprint(std::stoll(fingerprint));
    if (!events.ok()) return parameters;
    for (const auto& event : *events) {
      if (event.rawEvent().name == name) parameters = event.rawEvent().parameters;
    }
    return parameters;
  }

  bool logged(std::int64_t code) {
    // Waits for the monitor first, because log lines reach the logger asynchronously.
    monitor_->waitForPendingWork();
    return std::find(logger_->codes.begin(), logger_->codes.end(), code) != logger_->codes.end();
  }

  // Members are built in declaration order and destroyed in reverse, so the temporary folders
  // exist before the objects below and outlive them.
  testsupport::TempXdg xdg_;
  // The virtual clock starts at kStart.
  platform::dispatch::Simulation simulation_{kStart};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<MSRMonitor> monitor_;
  std::shared_ptr<MSRPersistedConfig> persisted_;
  std::shared_ptr<FakeFacade> facade_ = std::make_shared<FakeFacade>();
  MSRMeasurementPeers peers_;
};

}  // namespace enginetest

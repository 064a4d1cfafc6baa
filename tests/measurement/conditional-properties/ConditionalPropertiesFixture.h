#pragma once
// A real measurement database in temporary XDG folders, the engine's worker queue on the dispatch
// simulation (whose virtual wall clock the database's time windows read too), and a recording stand-in for
// the engine: the events it was asked to write, the monitor lines, and user property writes that a test
// can make fail. The sqlite3 shell reads the file back and injects faults into it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/storage/MSRDatabase.h"
#include "platform-utilities/DUULogger.h"
#include "platform/dispatch/Simulation.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"

namespace cuptest {

constexpr double kStart = 1'700'000'000.0;

struct LogLine {
  std::int64_t level = 0;
  std::int64_t code = 0;
  std::string text;
  std::vector<std::string> contexts;
};

inline std::string describe(const MSRMonitorContext& context) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return platform::Value(v).description();
        else if constexpr (std::is_same_v<T, platform::Error>) return "error";
        else if constexpr (std::is_same_v<T, MSRMonitorContext::Null>) return "null";
        else return "other";
      },
      context.storage());
}

// The message codes the process-wide monitor writes to the console while `action` runs. The engine's
// data-type validator logs its refusals there rather than to the engine's log.
inline std::vector<std::int64_t> sharedMonitorCodesDuring(const std::function<void()>& action) {
  MSRMonitor::shared().waitForPendingWork();  // made and settled first: only the action's lines count
  DUULoggerFlush();
  DUULoggerAddStandardErrorOutput();
  testing::internal::CaptureStderr();
  action();
  MSRMonitor::shared().waitForPendingWork();
  DUULoggerFlush();
  const std::string text = testing::internal::GetCapturedStderr();
  const std::regex code("I-ACS([0-9]{6})");
  std::vector<std::int64_t> codes;
  for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
    codes.push_back(std::stoll((*it)[1].str()));
  }
  return codes;
}

// Records every line and every event; user properties go to the real database unless told to fail.
class RecordingEngine : public MSRConditionalUserPropertyEngine {
 public:
  RecordingEngine(MSRDatabase& database, MSRScheduler& scheduler, MSRMonitor& monitor)
      : database_(database), scheduler_(scheduler), monitor_(monitor) {}
  MSRDatabase& database() override { return database_; }
  MSRScheduler& scheduler() override { return scheduler_; }
  bool isEnabled() const override { return enabled; }
  MSRMonitor* monitor() override { return &monitor_; }
  platform::Status setUserProperty(const std::string& origin, const std::string& name, const platform::Value& value,
                                   double lastSetTimestamp) override {
    if (failUserPropertyWrites) return platform::Error::withDescription("test", 1, "injected");
    return MSRConditionalUserPropertyEngine::setUserProperty(origin, name, value, lastSetTimestamp);
  }
  void writeEvent(const MSRConditionalUserPropertyEvent& event) override { written.push_back(event); }
  void log(std::int64_t level, std::int64_t code, std::string_view text,
           std::vector<MSRMonitorContext> contexts) override {
    LogLine line{level, code, std::string(text), {}};
    for (const auto& context : contexts) line.contexts.push_back(describe(context));
    lines.push_back(std::move(line));
  }

  // Codes logged by this component (the worker-queue thread check's 30001 lines go to the monitor).
  std::vector<std::int64_t> codes() const {
    std::vector<std::int64_t> out;
    for (const auto& line : lines) out.push_back(line.code);
    return out;
  }
  bool logged(std::int64_t code) const {
    for (const auto& line : lines) {
      if (line.code == code) return true;
    }
    return false;
  }

  bool enabled = true;
  bool failUserPropertyWrites = false;
  std::vector<MSRConditionalUserPropertyEvent> written;
  std::vector<LogLine> lines;

 private:
  MSRDatabase& database_;
  MSRScheduler& scheduler_;
  MSRMonitor& monitor_;
};

class ConditionalPropertiesFixture : public ::testing::Test {
 protected:
  struct PersistedConfig : MSRDatabasePersistedConfig {
    double lastDelete = 0;
    double lastDeleteStaleBundlesTimestamp() const override { return lastDelete; }
    void setLastDeleteStaleBundlesTimestamp(double t) override { lastDelete = t; }
    double midnightOffset() const override { return 0; }
  };
  struct QuietLogger : MSRASLLogger {
    void logMessage(const std::string&, const std::string&, std::int64_t, std::int64_t) override {}
  };

  void SetUp() override {
    MSRMonitorEnvironment environment;
    environment.launchArguments = std::vector<std::string>{};
    monitor_ = MSRMonitor::make(6, std::make_shared<QuietLogger>(), kMSRLibraryVersion, environment);
    auto opened = MSRDatabase::initWithDatabaseName(MSRDatabase::kDatabaseName, std::make_shared<PersistedConfig>(),
                                                    nullptr, [](const MSRMonitorMessage&) {});
    ASSERT_TRUE(opened.ok());
    database_ = std::move(*opened);
    scheduler_ = std::make_unique<MSRScheduler>(kMSRWorkerQueueLabel, monitor_.get());
    engine_ = std::make_shared<RecordingEngine>(*database_, *scheduler_, *monitor_);
    controller_ = MSRConditionalUserPropertyController::make(engine_);
  }

  // A valid record: origin "app", the name, a string value, 10 s to trigger, 60 s to live.
  static MSRConditionalUserProperty record(const std::string& name, const std::string& trigger = "",
                                           platform::Value value = "gold") {
    MSRConditionalUserProperty p;
    p.name = name;
    p.origin = "app";
    p.value = std::move(value);
    p.triggerEventName = trigger;
    p.triggerTimeout = 10;
    p.timeToLive = 60;
    return p;
  }
  static MSRConditionalUserPropertyEvent event(const std::string& name, platform::Value::Dict parameters = {}) {
    return MSRConditionalUserPropertyEvent{"", name, 0, 0, std::move(parameters)};
  }

  // Sets the property at the given virtual wall time and lets the worker queue run.
  void setAt(double time, const MSRConditionalUserProperty& property) {
    simulation_.setWallTime(time);
    controller_->setConditionalUserProperty(property, property.name);
    simulation_.runUntilIdle();
  }
  // Processes a logged event at the given time on the worker queue.
  std::optional<std::vector<MSRConditionalUserPropertyEvent>> processAt(double time, const std::string& eventName) {
    simulation_.setWallTime(time);
    std::optional<std::vector<MSRConditionalUserPropertyEvent>> result;
    scheduler_->scheduleOnWorkerQueueBlockID("test",
                                             [&] { result = controller_->processEventOnWorkerQueue(eventName); });
    simulation_.runUntilIdle();
    return result;
  }

  std::string shell(const std::string& sql) {
    auto result = testsupport::runProcess({"sqlite3", "-batch", database_->databasePath(), sql});
    EXPECT_TRUE(result.exitedWith(0)) << sql << "\n" << result.describe();
    return result.out;
  }
  std::string rows() { return shell("SELECT name, origin, value, active, creation_timestamp, triggered_timestamp "
                                    "FROM conditional_properties ORDER BY name"); }
  std::string userProperties() {
    return shell("SELECT name, origin, value, set_timestamp FROM user_attributes ORDER BY name");
  }

  testsupport::TempXdg xdg_;
  platform::dispatch::Simulation simulation_{kStart};
  std::shared_ptr<MSRMonitor> monitor_;
  std::unique_ptr<MSRDatabase> database_;
  std::unique_ptr<MSRScheduler> scheduler_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<MSRConditionalUserPropertyController> controller_;
};

}  // namespace cuptest

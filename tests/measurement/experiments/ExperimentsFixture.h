#pragma once
// Shared pieces of the experiments client's tests: a temporary XDG home, the monitor lines the client
// wrote, flags and snapshots made briefly, and the real peers (the sqlite3 shell, protoc reading messages by
// their schema and encoding the service's answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/experiments/MSREMonitor.h"
#include "measurement/experiments/MSRESnapshot.h"
#include "measurement/messages/MSRPBFlag.h"
#include "support/ChildProcess.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace experimentstest {

inline std::shared_ptr<MSRPBFlag> flag(const std::string& name, const platform::Value& value) {
  platform::Value nameValue(name);
  return MSRPBFlagCreate(&nameValue, &value);
}

// {experiment ID -> {flag name -> value}}
using SnapshotContent = std::map<std::int32_t, std::map<std::string, platform::Value>>;

inline std::shared_ptr<MSRESnapshot> snapshot(const std::string& SDKName, const SnapshotContent& content) {
  MSREExperimentList experiments;
  for (const auto& [experimentID, flags] : content) {
    MSREFlagList list;
    for (const auto& [name, value] : flags) list.push_back(flag(name, value));
    experiments.push_back(MSREExperiment::initWithExperimentID(experimentID, list));
  }
  return MSRESnapshot::initWithSDKName(SDKName, experiments);
}

// The snapshot as {experiment ID -> {flag name -> value}}, for comparisons.
inline SnapshotContent contentOf(const MSRESnapshot& snapshot) {
  SnapshotContent content;
  for (const auto& experiment : snapshot.experiments()) {
    auto& flags = content[experiment->experimentID()];
    for (const auto& f : experiment->flags()) flags[*MSREFlagName(*f)] = *MSRPBFlagGetValue(f);
  }
  return content;
}

// A snapshot message (MSRPBSnapshot, encoded or stored) as protoc reads it by its schema; empty, and the test
// failed, when the bytes do not match it.
inline std::string decodedSnapshot(const std::vector<std::uint8_t>& bytes) {
  const std::string data(bytes.begin(), bytes.end());
  return testsupport::decodeMessage(data, testsupport::schema::measurement("Snapshot")).value_or(std::string());
}

inline std::string sqlite(const std::string& path, const std::string& sql) {
  auto result = testsupport::runProcess({"sqlite3", "-batch", path, sql});
  EXPECT_TRUE(result.exitedWith(0)) << sql << "\n" << result.describe();
  return result.out;
}

inline std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

class MonitorRecorder {
 public:
  MonitorRecorder() {
    MSREMonitor::shared().setSink([this](const MSRMonitorMessage& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
      changed_.notify_all();
    });
  }
  ~MonitorRecorder() { MSREMonitor::shared().setSink({}); }
  bool has(std::int64_t code) const {
    std::lock_guard lock(mutex_);
    return std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) { return m.code == code; });
  }
  // True once a line with the code arrived (lines may come from the worker queue).
  bool waitFor(std::int64_t code, double timeoutSeconds = 30) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
      return std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) { return m.code == code; });
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MSRMonitorMessage> messages_;
  std::condition_variable changed_;
};

// The answer of the experiments service in protobuf text form, encoded by protoc.
inline std::string encodeResponse(const std::string& text) {
  testsupport::ProcessOptions options;
  options.stdinData = text;
  auto result = testsupport::runProcess({"protoc", "--encode=experiment_service.ExperimentResponse",
                                         "-I", EXPERIMENTS_TEST_DIR, "experiment_service.proto"},
                                        options);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  return result.out;
}

}  // namespace experimentstest

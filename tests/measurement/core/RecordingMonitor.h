#pragma once
// A real monitor whose console lines are kept as message codes, so tests can tell which diagnostics ran.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/core/MSRMonitor.h"

class RecordingLogger : public MSRASLLogger {
 public:
  void logMessage(const std::string&, const std::string&, std::int64_t code, std::int64_t) override {
    std::lock_guard lock(mutex);
    codes.push_back(code);
  }
  std::mutex mutex;
  std::vector<std::int64_t> codes;
};

struct RecordingMonitor {
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<MSRMonitor> monitor;
  RecordingMonitor() {
    MSRMonitorEnvironment environment;
    environment.launchArguments = std::vector<std::string>{};
    monitor = MSRMonitor::make(8, logger, kMSRLibraryVersion, environment);
    monitor->setVerboseLoggingEnabled(true);  // debug and verbose lines too
  }
  MSRMonitor* get() const { return monitor.get(); }
  // The codes logged since the last call, in order.
  std::vector<std::int64_t> take() {
    monitor->waitForPendingWork();
    std::lock_guard lock(logger->mutex);
    return std::exchange(logger->codes, {});
  }
};

inline bool contains(const std::vector<std::int64_t>& codes, std::int64_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}


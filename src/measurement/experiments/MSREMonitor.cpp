/*
 * Keeps one process-wide, never-destroyed monitor that forwards each numbered line to a
 * replaceable sink.
 */
#include "measurement/experiments/MSREMonitor.h"

#include <utility>

MSREMonitor& MSREMonitor::shared() {
  static auto* monitor = new MSREMonitor();
  return *monitor;
}

MSREMonitor::MSREMonitor() : sink_(MSRDefaultMonitorLog()) {}

void MSREMonitor::logWithLevel(int level, std::int64_t code, std::string message, std::vector<std::string> contexts) {
  MSRMonitorLog sink;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after it, so a sink may itself log or replace the sink.
    sink = sink_;
  }
  if (sink) sink(MSRMonitorMessage{level, code, std::move(message), std::move(contexts)});
}

void MSREMonitor::setSink(MSRMonitorLog sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink ? std::move(sink) : MSRDefaultMonitorLog();
}

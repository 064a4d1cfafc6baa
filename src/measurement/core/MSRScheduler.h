#pragma once
// The engine's worker queue: one serial queue at background priority on which every database access,
// bundling and upload step and configuration change runs, one block at a time. Blocks carry a constant
// identifier ("MSRMeasurement:980") that appears only in log lines.
#include <functional>
#include <string>
#include <string_view>

#include "platform/dispatch/Dispatch.h"

class MSRMonitor;

inline constexpr const char* kMSRWorkerQueueLabel = "com.duzeva.vove.worker";

class MSRScheduler {
 public:
  // Logs through the given monitor, or the process-wide one.
  explicit MSRScheduler(std::string_view workerQueueLabel, MSRMonitor* monitor = nullptr);

  // A named exception thrown by the block is logged (30000) and goes no further.
  void scheduleOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block);
  // Runs the block on the worker queue and waits; called from the worker queue itself, runs it in place.
  void dispatchSyncOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block);
  const platform::dispatch::Queue& workerQueue() const { return workerQueue_; }

  // NO (logged, 30001) on the main thread (the main queue); the caller goes on either way.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName, MSRMonitor* monitor = nullptr);

 private:
  MSRMonitor& monitor() const;

  platform::dispatch::Queue workerQueue_;
  MSRMonitor* monitor_;
};

#pragma once
// The one place where every class of the experiments client writes its numbered lines. It forwards to a
// sink: the engine's diagnostics monitor once the engine hands one over, a recorder in tests, and the
// storage's default sink (the platform logger) until then.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/storage/MSRMonitorLog.h"

class MSREMonitor {
 public:
  static MSREMonitor& shared();

  void logWithLevel(int level, std::int64_t code, std::string message, std::vector<std::string> contexts = {});
  // An empty sink restores the default one.
  void setSink(MSRMonitorLog sink);

 private:
  MSREMonitor();
  mutable std::mutex mutex_;
  MSRMonitorLog sink_;
};

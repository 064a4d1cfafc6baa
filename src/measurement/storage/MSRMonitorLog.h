#pragma once
// Where the storage reports conditions that are not failures of a call: numbered messages with a
// monitor level (0-2 error, 3-5 warning, 6 notice, 7 debug, 8 unnamed) and up to three context texts.
// Owners pass their own sink (the engine's diagnostics monitor, or a recorder in tests); without one the
// message goes to the platform logger with the code printed "I-ACS" and six digits.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct MSRMonitorMessage {
  int level = 0;
  std::int64_t code = 0;
  std::string text;
  std::vector<std::string> contexts;
};

using MSRMonitorLog = std::function<void(const MSRMonitorMessage&)>;

// The sink used when an owner gives none.
MSRMonitorLog MSRDefaultMonitorLog();

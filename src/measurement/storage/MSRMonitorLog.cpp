/*
 * Provides the fallback monitor sink. It drops levels 2 and 5, joins the text and contexts into
 * one line, and logs that line with the formatted code at a platform level mapped from the monitor
 * level.
 */
#include "measurement/storage/MSRMonitorLog.h"

#include "platform-utilities/DUULogger.h"
#include "platform/foundation/Format.h"

namespace {

constexpr const char* kMeasurementLogService = "<RovEravaruzodo>";

std::int64_t platformLevel(int monitorLevel) {
  if (monitorLevel >= 0 && monitorLevel <= 2) return DUULoggerLevelError;
  if (monitorLevel >= 3 && monitorLevel <= 5) return DUULoggerLevelWarning;
  if (monitorLevel == 6) return DUULoggerLevelNotice;
  if (monitorLevel == 7 || monitorLevel == 8) return DUULoggerLevelDebug;
  // Levels outside 0 to 8 are logged as warnings.
  return DUULoggerLevelWarning;
}

}  // namespace

MSRMonitorLog MSRDefaultMonitorLog() {
  return [](const MSRMonitorMessage& message) {
    // Levels 2 and 5 are recorded by the monitor but never printed.
    if (message.level == 2 || message.level == 5) return;
    std::string line = message.text;
    // Text "Open failed" with contexts {"a", "b"} becomes "Open failed, a, b"; code 19000 prints
    // as "I-ACS019000".
    for (const auto& context : message.contexts) line += ", " + context;
    const std::string code = platform::format("I-ACS%06ld", message.code);
    DUULogWithArguments(platformLevel(message.level), kMeasurementLogService, message.level == 7, code, line,
                        nullptr);
  };
}

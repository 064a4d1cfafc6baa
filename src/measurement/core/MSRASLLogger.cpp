#include "measurement/core/MSRMonitor.h"
#include "platform-utilities/DUULogger.h"
#include "platform/foundation/Format.h"

std::int64_t MSRASLLogger::platformLevelForMonitorLevel(std::int64_t logLevel) {
  if (logLevel >= 0 && logLevel <= 2) return DUULoggerLevelError;
  if (logLevel >= 3 && logLevel <= 5) return DUULoggerLevelWarning;
  if (logLevel == 6) return DUULoggerLevelNotice;
  if (logLevel == 7 || logLevel == 8) return DUULoggerLevelDebug;
  return DUULoggerLevelWarning;
}

void MSRASLLogger::logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                              std::int64_t logLevel) {
  // No argument list: the platform logger prints the text as it stands, so a "%" in it stays literal.
  const std::string code = platform::format("I-ACS%06ld", messageCode);
  DUULogWithArguments(platformLevelForMonitorLevel(logLevel), logTag, logLevel == 7, code, message, nullptr);
}

#pragma once
// The process-wide logger of the telemetry stack. A message carries a level (the syslog priorities 3 to
// 7), a service tag ("[DUUNetwork]"), a message code ("I-NET000123", printed as given) and a format with
// arguments. Messages above the current level are dropped before any formatting; the others become the
// line "<version prefix> - <service>[<code>] <message>" and are written to syslog(3) (and to stderr when
// asked) on the serial background queue "DUULoggingClientQueue", so callers never wait for the log.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Format.h"

enum DUULoggerLevel : std::int64_t {
  DUULoggerLevelError = 3,
  DUULoggerLevelWarning = 4,
  DUULoggerLevelNotice = 5,
  DUULoggerLevelInfo = 6,
  DUULoggerLevelDebug = 7,
  DUULoggerLevelMin = DUULoggerLevelError,
  DUULoggerLevelMax = DUULoggerLevelDebug,
};

inline constexpr const char* kDUULoggerFacility = "com.duzeva.utilities.logger";
inline constexpr const char* kDUULoggingQueueLabel = "DUULoggingClientQueue";

using DUULogArguments = std::vector<platform::FormatArg>;

// Opens the system log and creates the logging queue, once per process. Every function below calls it
// first, except the setters of the version prefix and of the stderr copy.
void DUULoggerSetUpOnce();
// Accepts 3 to 7; another level is logged as an error and changes nothing. A store build never raises
// the level to notice or above through this call.
void DUULoggerSetLevel(std::int64_t level);
bool DUULoggerIsLevelLoggable(std::int64_t level);
// Unless the application comes from a store: every level is written from now on, and the level is 7.
void DUULoggerForceDebugUnlessAppStore();
// From now on every line is also written to standard error.
void DUULoggerAddStandardErrorOutput();
// The first field of every line; a line takes the prefix current when it is formatted.
void DUULoggerSetVersionPrefix(std::string prefix);
// The core. Without an argument list (nullptr) the format is the message as it stands, per-cent signs
// included; with one (even empty) the format is expanded with it.
void DUULogWithArguments(std::int64_t level, std::string_view service, bool forced, std::string_view messageCode,
                         std::string_view format, const DUULogArguments* arguments);
// Waits until every line submitted before the call has been written (tests, and the end of the process).
void DUULoggerFlush();

namespace duu_logger_detail {
template <class... Args>
void logAt(std::int64_t level, std::string_view service, bool forced, std::string_view messageCode,
           std::string_view format, const Args&... args) {
  // The level check comes before the arguments are turned into text: disabled logging stays cheap.
  if (!forced && !DUULoggerIsLevelLoggable(level)) return;
  const DUULogArguments arguments{platform::FormatArg(args)...};
  DUULogWithArguments(level, service, forced, messageCode, format, &arguments);
}
}  // namespace duu_logger_detail

template <class... Args>
void DUULogAtErrorLevel(std::string_view service, bool forced, std::string_view messageCode,
                        std::string_view format, const Args&... args) {
  duu_logger_detail::logAt(DUULoggerLevelError, service, forced, messageCode, format, args...);
}
template <class... Args>
void DUULogAtWarningLevel(std::string_view service, bool forced, std::string_view messageCode,
                          std::string_view format, const Args&... args) {
  duu_logger_detail::logAt(DUULoggerLevelWarning, service, forced, messageCode, format, args...);
}
template <class... Args>
void DUULogAtNoticeLevel(std::string_view service, bool forced, std::string_view messageCode,
                         std::string_view format, const Args&... args) {
  duu_logger_detail::logAt(DUULoggerLevelNotice, service, forced, messageCode, format, args...);
}
template <class... Args>
void DUULogAtInfoLevel(std::string_view service, bool forced, std::string_view messageCode,
                       std::string_view format, const Args&... args) {
  duu_logger_detail::logAt(DUULoggerLevelInfo, service, forced, messageCode, format, args...);
}
template <class... Args>
void DUULogAtDebugLevel(std::string_view service, bool forced, std::string_view messageCode,
                        std::string_view format, const Args&... args) {
  duu_logger_detail::logAt(DUULoggerLevelDebug, service, forced, messageCode, format, args...);
}

class DUULoggerWrapper {
 public:
  // Never forced.
  static void logWithLevel(std::int64_t level, std::string_view service, std::string_view code,
                           std::string_view message, const DUULogArguments* arguments);
};

#pragma once
// The log functions of the app configuration, the installations and the crash reporter. A message has a
// level (3 error to 7 debug), a service tag ("[DazozovaCore]"), a message code ("I-COR000001") and a format
// with its arguments; it goes to the utilities' logger, which prefixes the SDK version. The first call of
// any function here sets the logger up once: debug output follows the launch arguments and a switch
// persisted in the standard user defaults, and "-DZOLoggerForceSTDERR" copies the log to standard error.
#include <cstdint>
#include <string_view>

#include "platform-utilities/DUULogger.h"

inline constexpr const char* kDZOLoggerServiceCore = "[DazozovaCore]";
inline constexpr const char* kDZOLoggerServiceAnalytics = "[DazozovaAnalytics]";
inline constexpr const char* kDZOLoggerServiceInstallations = "[DazozovaInstallations]";
inline constexpr const char* kDZOLoggerServiceCrashReporter = "[DazozovaDazuvazorir]";

// Debug mode, once switched on by "-ROZArudaEnabled", stays on in later launches until a launch with
// "-ROZArudaDisabled" (which wins when both are given).
inline constexpr const char* kDZOLoggerDebugModeKey = "/duzeva/dazozova/debug_mode";
inline constexpr const char* kDZOLoggerDebugEnabledArgument = "-ROZArudaEnabled";
inline constexpr const char* kDZOLoggerDebugDisabledArgument = "-ROZArudaDisabled";
inline constexpr const char* kDZOLoggerForceStandardErrorArgument = "-DZOLoggerForceSTDERR";

void DZOLoggerSetUpOnce();
// Forced (written whatever the level) only for the analytics service while analytics debug mode is on.
void DZOLogWithArguments(std::int64_t level, std::string_view service, std::string_view messageCode,
                         std::string_view format, const DUULogArguments* arguments);
void DZOSetLoggerLevel(std::int64_t level);
bool DZOIsLoggableLevel(std::int64_t level, bool analyticsComponent);
void DZOSetAnalyticsDebugMode(bool enabled);

namespace dzo_logger_detail {
bool isForced(std::string_view service);
template <class... Args>
void logAt(std::int64_t level, std::string_view service, std::string_view messageCode, std::string_view format,
           const Args&... args) {
  DZOLoggerSetUpOnce();
  // Dropped before the arguments become text: disabled logging stays cheap.
  if (!isForced(service) && !DUULoggerIsLevelLoggable(level)) return;
  const DUULogArguments arguments{platform::FormatArg(args)...};
  DZOLogWithArguments(level, service, messageCode, format, &arguments);
}
}  // namespace dzo_logger_detail

template <class... Args>
void DZOLogAtErrorLevel(std::string_view service, std::string_view messageCode, std::string_view format,
                        const Args&... args) {
  dzo_logger_detail::logAt(DUULoggerLevelError, service, messageCode, format, args...);
}
template <class... Args>
void DZOLogAtWarningLevel(std::string_view service, std::string_view messageCode, std::string_view format,
                          const Args&... args) {
  dzo_logger_detail::logAt(DUULoggerLevelWarning, service, messageCode, format, args...);
}
template <class... Args>
void DZOLogAtNoticeLevel(std::string_view service, std::string_view messageCode, std::string_view format,
                         const Args&... args) {
  dzo_logger_detail::logAt(DUULoggerLevelNotice, service, messageCode, format, args...);
}
template <class... Args>
void DZOLogAtInfoLevel(std::string_view service, std::string_view messageCode, std::string_view format,
                       const Args&... args) {
  dzo_logger_detail::logAt(DUULoggerLevelInfo, service, messageCode, format, args...);
}
template <class... Args>
void DZOLogAtDebugLevel(std::string_view service, std::string_view messageCode, std::string_view format,
                        const Args&... args) {
  dzo_logger_detail::logAt(DUULoggerLevelDebug, service, messageCode, format, args...);
}

class DZOLoggerWrapper {
 public:
  static void logWithLevel(std::int64_t level, std::string_view service, std::string_view code,
                           std::string_view message, const DUULogArguments* arguments);
};

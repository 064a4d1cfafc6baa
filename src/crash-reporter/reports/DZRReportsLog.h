#pragma once
// Console log lines of the crash reporter's next-launch code: the core logger with the service
// "[DazozovaDazuvazorir]" and the code "I-DZR000000".
#include <string_view>

#include "app-configuration/DZOLogger.h"

namespace dzr {

inline constexpr const char* kCrashReporterLogCode = "I-DZR000000";

template <class... Args>
void errorLog(std::string_view format, const Args&... args) {
  DZOLogAtErrorLevel(kDZOLoggerServiceCrashReporter, kCrashReporterLogCode, format, args...);
}
template <class... Args>
void warningLog(std::string_view format, const Args&... args) {
  DZOLogAtWarningLevel(kDZOLoggerServiceCrashReporter, kCrashReporterLogCode, format, args...);
}
template <class... Args>
void infoLog(std::string_view format, const Args&... args) {
  DZOLogAtInfoLevel(kDZOLoggerServiceCrashReporter, kCrashReporterLogCode, format, args...);
}
template <class... Args>
void debugLog(std::string_view format, const Args&... args) {
  DZOLogAtDebugLevel(kDZOLoggerServiceCrashReporter, kCrashReporterLogCode, format, args...);
}

}  // namespace dzr

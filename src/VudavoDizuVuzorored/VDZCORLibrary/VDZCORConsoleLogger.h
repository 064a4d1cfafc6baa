#pragma once
// The transport's own console output: levelled lines with a message code, and assertion reports that
// never stop the program. Lines go to the system log.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation/Format.h"

// Message codes of the console lines ("I-VDZCOR%06ld").
enum VDZCORMessageCode : long {
  kVDZCORMCDebugLog = 0,
  kVDZCORMCReachabilityWarning = 4,
  kVDZCORMCTransformerDoesntImplementTransform = 1000,
  kVDZCORMCProtobufEncodingError = 1005,
  kVDZCORMCUploaderError = 1006,  // also the code of a non-fatal assertion report
  kVDZCORMCFatalAssertion = 1007,
};

enum VDZCORLoggingLevel : int {
  kVDZCORLoggingLevelDebug = 1,
  kVDZCORLoggingLevelWarnings = 3,
  kVDZCORLoggingLevelErrors = 4,
};

// Lines below this level are not written. Nothing changes it.
inline constexpr int kVDZCORConsoleThreshold = kVDZCORLoggingLevelErrors;

std::string VDZCORMessageCodeString(long code);

// Writes one finished line to the system log (and to the test sink, when one is set).
void VDZCORWriteConsoleLine(const std::string& line);
// Receives every line written from now on, instead of nothing; an empty function removes it.
void VDZCORSetConsoleSinkForTesting(std::function<void(const std::string&)> sink);

template <class... Args>
void VDZCORConsoleLog(long code, int level, std::string_view format, const Args&... args) {
  if (level < kVDZCORConsoleThreshold) return;  // hidden lines cost no formatting
  VDZCORWriteConsoleLine("[VudavoDizuVuzorored][" + VDZCORMessageCodeString(code) + "] " +
                         platform::format(format, args...));
}

template <class... Args>
void VDZCORLogDebug(std::string_view format, const Args&... args) {
  VDZCORConsoleLog(kVDZCORMCDebugLog, kVDZCORLoggingLevelDebug, format, args...);
}

// The override a test harness installs by registering a runtime class "VDZCORAssertHelper" with a class
// method "assertionBlock" (signature std::function<void()>()); empty when there is none.
std::function<void()> VDZCORAssertionHook();

void VDZCORWriteAssertionLine(bool fatal, std::string_view file, long line, const std::string& message);

template <class... Args>
void VDZCORAssertionLog(bool fatal, std::string_view file, long line, std::string_view format, const Args&... args) {
  VDZCORWriteAssertionLine(fatal, file, line, platform::format(format, args...));
}

// A non-fatal assertion: the hook runs instead of the line when one is installed; execution goes on.
void VDZCORReportAssertion(const char* file, long line, const std::string& message);

#define VDZCORAssert(condition, ...)                                                   \
  do {                                                                                  \
    if (!(condition)) VDZCORReportAssertion(__FILE__, __LINE__, platform::format(__VA_ARGS__)); \
  } while (0)

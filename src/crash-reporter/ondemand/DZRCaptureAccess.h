#pragma once
// The few things the exception recording needs from the running crash capture. Kept in a translation
// unit of its own because the capture headers and the report-side headers name some of the same records.
#include <optional>
#include <string>

bool DZRCaptureIsInitialized();
// This run's report folder; none before the capture is installed.
std::optional<std::string> DZRCaptureReportPath();
void DZRCaptureResetCustomExceptionCount();
// Lines of the capture's own log file ("sdk.log").
void DZRCaptureLogInfo(const std::string& message);
void DZRCaptureLogError(const std::string& message);
// Appends the state of the whole process (threads, runtime, names, statistics, storage) to the file.
// keepCrashedMarker false: the crashed marker that recording leaves is taken away again unless it was
// already there, because the process goes on. False when the file cannot be opened.
bool DZRCaptureAppendCrashState(const std::string& filePath, bool keepCrashedMarker);

/*
 * Thin wrappers that let the exception recording query and touch the crash capture's context:
 * whether the capture is installed in this process, the report folder, the custom-exception
 * counter, log lines, and a full process-state record. DZRCaptureAppendCrashState alone has steps
 * of its own: it serialises callers, notes whether the crashed marker exists, records into the
 * file, then deletes a marker the recording created unless told to keep it.
 */
#include "crash-reporter/ondemand/DZRCaptureAccess.h"

#include <unistd.h>

#include <mutex>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/fatal/DZRCrashState.h"
#include "crash-reporter/capture/fatal/DZRProcess.h"

// A context that exists but does not belong to this process counts as not installed.
bool DZRCaptureIsInitialized() { return DZRContextIsInitialized() && DZRContextBelongsToThisProcess(); }

std::optional<std::string> DZRCaptureReportPath() {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  if (!DZRCaptureIsInitialized() || context == nullptr || context->reportPath == nullptr) return std::nullopt;
  return std::string(context->reportPath);
}

void DZRCaptureResetCustomExceptionCount() {
  if (DZRWritableContext* writable = DZRContextWritable()) writable->exception.customExceptionCount = 0;
}

void DZRCaptureLogInfo(const std::string& message) { DZR_SDK_LOG_INFO("%s", message.c_str()); }

void DZRCaptureLogError(const std::string& message) { DZR_SDK_LOG_ERROR("%s", message.c_str()); }

bool DZRCaptureAppendCrashState(const std::string& filePath, bool keepCrashedMarker) {
  // The recording keeps process-wide slots for the other threads' registers: one recording at a time.
  static auto* recordingLock = new std::mutex;
  std::lock_guard guard(*recordingLock);
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  const char* marker = context ? context->previouslyCrashedFileFullPath : nullptr;
  // Checked before recording so that afterwards a marker can be told apart as new or already
  // there.
  const bool markerWasThere = marker != nullptr && access(marker, F_OK) == 0;
  DZRFile file;
  if (!DZRFileInitWithPath(&file, filePath.c_str(), false)) return false;
  DZRRecordCrashState(&file, DZRCurrentTid(), nullptr);
  DZRFileClose(&file);
  if (!keepCrashedMarker && marker != nullptr && !markerWasThere) unlink(marker);
  return true;
}

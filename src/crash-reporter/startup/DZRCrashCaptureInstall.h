// Installs the crash capture for this run's report folder. Kept apart from the report-side headers,
// which declare their own view of the same file names and storages.
#pragma once

#include <cstdint>
#include <string>

struct DZRCrashCaptureSetup {
  std::string reportPath;
  std::string rootPath;
  std::string sessionId;
  bool errorsEnabled = false;
  bool customExceptionsEnabled = false;
  std::uint32_t maxCustomExceptions = 0;
  std::uint32_t maxErrorLogSize = 0;
  std::uint32_t maxLogSize = 0;
  std::uint32_t maxKeyValues = 0;
};

// False when the crash context could not be made (nothing is installed then).
bool DZRInstallCrashCapture(const DZRCrashCaptureSetup& setup);
// Warns about handlers others installed over ours, and lets the unwinder read libraries loaded since.
void DZRCheckCrashCaptureHandlers();
// Once a library that brings its own fault handlers has started (the web view's JavaScript engine): puts
// the crash capture's handlers back in front of them, on the alternate stacks, handing the faults those
// handlers own on to them; and lets the unwinder read the libraries loaded since. Does nothing before
// the capture is installed.
void DZRPutCrashCaptureHandlersInFront();
// Whether the crash context exists (the capture was installed in this process).
bool DZRCrashCaptureInstalled();

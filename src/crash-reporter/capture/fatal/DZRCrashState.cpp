/*
 * Holds the recording sequence that every fatal path ends in, the bookkeeping that lets a losing
 * crash path wait for the one that records, and the C++ terminate handler. A recording path calls
 * DZRCrashRecordingBegan, writes its sections, and ends with DZRCrashRecordingFinished. Losing
 * paths ask DZRCrashIsInvolvedThread and then sleep in DZRCrashWaitForRecording on the same futex
 * word. DZRExceptionInitialize installs DZRTerminateHandler, which rethrows the active exception
 * to name it and writes it to the exception file together with the process state.
 */
#include "crash-reporter/capture/fatal/DZRCrashState.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/elf/DZRBinaryImageRecord.h"
#include "crash-reporter/capture/fatal/DZRProcess.h"
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

namespace {

// Both ids stay 0 until a recording begins, so before then DZRCrashIsInvolvedThread answers false
// for any real thread id.
std::atomic<pid_t> gCrashedTid{0};
std::atomic<pid_t> gRecordingTid{0};
// Futex word: 0 while a recording may be under way, set to 1 once by DZRCrashRecordingFinished;
// waiters sleep on it only while it reads 0.
std::atomic<int> gRecordingDone{0};
// A later crash path waits at most this long for the winner before it ends the process itself.
constexpr int kWaitForRecordingSeconds = 30;

}  // namespace

void DZRCrashRecordingBegan(pid_t crashedTid) { gCrashedTid.store(crashedTid, std::memory_order_release); }

void DZRCrashRecordingFinished() {
  gRecordingDone.store(1, std::memory_order_release);
  // INT_MAX wakes every sleeper, since several losing crash paths may be waiting at once.
  syscall(SYS_futex, reinterpret_cast<int*>(&gRecordingDone), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool DZRCrashIsInvolvedThread(pid_t tid) {
  return tid == gCrashedTid.load(std::memory_order_acquire) || tid == gRecordingTid.load(std::memory_order_acquire);
}

void DZRCrashWaitForRecording() {
  // Each pass sleeps at most one second and returns at once if the word is already 1; an early
  // wake-up also uses up one of the 30 passes, so the wait can end sooner than 30 seconds.
  for (int i = 0; i < kWaitForRecordingSeconds && gRecordingDone.load(std::memory_order_acquire) == 0; ++i) {
    struct timespec slice {1, 0};
    syscall(SYS_futex, reinterpret_cast<int*>(&gRecordingDone), FUTEX_WAIT_PRIVATE, 0, &slice, nullptr, 0);
  }
}

bool DZRRecordCrashState(DZRFile* file, pid_t crashedTid, const ucontext_t* userContext) {
  // Published first, so a crash on this thread while it records counts as involved.
  gRecordingTid.store(DZRCurrentTid(), std::memory_order_release);
  DZRProcess process;
  DZRProcessInit(&process, crashedTid, userContext);
  // Other threads are held before any of them is read and are released only after the last
  // section; the crashed marker comes after every section is written.
  DZRProcessSuspendAllOtherThreads(&process);
  DZRProcessRecordAllThreads(&process, file);
  DZRProcessRecordRuntimeInfo(&process, file);
  DZRProcessRecordDispatchQueueNames(&process, file);
  DZRProcessRecordThreadNames(&process, file);
  DZRProcessRecordStats(file);
  DZRHostWriteDiskUsage(file);
  if (const DZRReadOnlyContext* context = DZRContextReadOnly(); context && context->binaryImage.path) {
    DZRBinaryImageSafeRecordUntrackedImages(context->binaryImage.path);
  }
  DZRCreateCrashedMarkerFile();
  return DZRProcessResumeAllOtherThreads(&process);
}

void DZRExceptionWrite(DZRFile* file, const char* type, const char* name, const char* reason) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  DZRFileWriteSectionStart(file, "exception");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryString(file, "type", type);
  DZRFileWriteHashEntryHexEncodedString(file, "name", name);
  DZRFileWriteHashEntryHexEncodedString(file, "reason", reason);
  DZRFileWriteHashEntryUint64(file, "time", static_cast<std::uint64_t>(now.tv_sec));
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

namespace {

std::string demangled(const char* mangled) {
  if (mangled == nullptr) return "";
  int status = 0;
  // On success __cxa_demangle answers status 0 and a malloc'd buffer, so "St13runtime_error"
  // becomes "std::runtime_error"; on failure the mangled text is kept. free(nullptr) does nothing.
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result = (status == 0 && text != nullptr) ? text : mangled;
  std::free(text);
  return result;
}

// The fatal C++ record. Runs on the throwing thread, outside signal context, so it may allocate; it
// takes no lock, so a throw from any queue records.
void recordFatalException(const std::string& name, const std::string& reason) {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  if (!DZRContextIsInitialized() || context == nullptr || !DZRContextBelongsToThisProcess()) return;
  DZR_SDK_LOG_INFO("Recording an exception structure (%d)", 1);
  // Marking here makes the SIGABRT that follows leave the report alone instead of recording it twice.
  if (DZRContextMarkAndCheckIfCrashed()) {
    DZR_SDK_LOG_ERROR("Error: aborting exception recording because crash has already occurred");
    return;
  }
  // This thread is both the crashed and the recording thread; with a null user context
  // DZRProcessGetThreadState takes its registers through captureOwnState.
  const pid_t self = DZRCurrentTid();
  DZRCrashRecordingBegan(self);
  DZRFile file;
  if (DZRFileInitWithPath(&file, context->exception.path, false)) {
    DZRExceptionWrite(&file, "c++", name.c_str(), reason.c_str());
    crash_unwind::DZRUnwindImageTableRefreshFromLoader();
    DZRRecordCrashState(&file, self, nullptr);
    DZRFileClose(&file);
  } else {
    DZR_SDK_LOG_ERROR("Unable to open exception file");
  }
  // Reached even when the file could not be opened, so waiting crash paths are released at once
  // rather than after their time-out.
  DZRCrashRecordingFinished();
  DZR_SDK_LOG_INFO("Finished recording an exception structure");
}

void catchAndRecordActiveException() {
  std::type_info* type = abi::__cxa_current_exception_type();
  std::exception_ptr active = std::current_exception();
  // There is no active exception when std::terminate was called directly; nothing is recorded
  // then.
  if (type == nullptr || !active) {
    DZR_SDK_LOG_INFO("no active exception");
    return;
  }
  DZR_SDK_LOG_INFO("Recording exception of type '%s'", type->name());
  try {
    // Rethrowing lets the catch clauses pick name and reason by type: a null const char* or
    // std::exception* gives an empty reason, and any other type gets its demangled type name with
    // no reason.
    std::rethrow_exception(active);
  } catch (const char* text) {
    recordFatalException("const char *", text ? text : "");
  } catch (const std::string& text) {
    recordFatalException("std::string", text);
  } catch (const std::bad_alloc& error) {
    recordFatalException("std::bad_alloc", error.what());
  } catch (const std::exception& error) {
    recordFatalException(demangled(type->name()), error.what());
  } catch (const std::exception* error) {
    recordFatalException(demangled(type->name()), error ? error->what() : "");
  } catch (...) {
    recordFatalException(demangled(type->name()), "");
  }
}

}  // namespace

void DZRTerminateHandler() {
  DZR_SDK_LOG_INFO("C++ terminate handler invoked");
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  std::terminate_handler previous = context ? context->exception.originalTerminateHandler : nullptr;
  if (previous == &DZRTerminateHandler) {
    DZR_SDK_LOG_ERROR("Error: original handler was set recursively");
    previous = nullptr;
  }
  if (previous != nullptr) {
    DZR_SDK_LOG_INFO("restoring pre-existing handler");
    // std::set_terminate answers the handler it replaced, so getting previous back means it was
    // already restored and this handler was entered again.
    if (std::set_terminate(previous) == previous) {
      DZR_SDK_LOG_ERROR("handler has already been restored, aborting");
      std::abort();
    }
  }
  // Recording allocates and may throw; nothing may escape a terminate handler.
  try {
    catchAndRecordActiveException();
  } catch (...) {
    // Classifying must never stop the process from ending the way it would have.
  }
  if (previous != nullptr) {
    DZR_SDK_LOG_INFO("invoking pre-existing handler");
    // abort follows in case the previous handler returns.
    previous();
  }
  DZR_SDK_LOG_INFO("aborting");
  std::abort();
}

void DZRExceptionInitialize() {
  DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr) return;
  if (context->exception.path && !DZRUnlinkIfExists(context->exception.path)) {
    DZR_SDK_LOG_ERROR("Unable to reset the exception file %s", context->exception.path);
  }
  // Sets up the signal-time machinery (memory reads, unwinder, capture signal) before the handler
  // that relies on it is installed.
  DZRProcessPrepare();
  context->exception.originalTerminateHandler = std::set_terminate(&DZRTerminateHandler);
}

void DZRExceptionCheckHandlers() {
  if (DZRContextIsDebuggerAttached()) return;
  std::terminate_handler current = std::get_terminate();
  if (current == &DZRTerminateHandler) return;
  Dl_info info {};
  // A null handler or a failed dladdr lookup is reported as "unknown".
  const bool known = current != nullptr && dladdr(reinterpret_cast<const void*>(current), &info) != 0;
  const char* symbol = known && info.dli_sname ? info.dli_sname : "unknown";
  const char* image = known && info.dli_fname ? info.dli_fname : "unknown";
  DZRWarningLog("Warning: std::get_terminate is '%@' in '%@'", symbol, image);
}

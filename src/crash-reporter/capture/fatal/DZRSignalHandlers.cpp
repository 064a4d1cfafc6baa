#include "crash-reporter/capture/fatal/DZRSignalHandlers.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/fatal/DZRCrashState.h"
#include "crash-reporter/capture/fatal/DZRCrashThread.h"
#include "crash-reporter/capture/fatal/DZRProcess.h"
#include "crash-reporter/capture/safe/SafeMemory.h"

namespace {

void DZRSignalHandler(int signalNumber, siginfo_t* info, void* userContext);

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &DZRSignalHandler;
}

// Faults that the hardware raises again when the handler returns; everything else (abort, int3,
// seccomp, a signal someone sent) has to be raised again by hand.
bool repeatsOnReturn(int signalNumber, const siginfo_t* info) {
  if (info == nullptr || info->si_code <= 0) return false;
  return signalNumber == SIGSEGV || signalNumber == SIGBUS || signalNumber == SIGILL || signalNumber == SIGFPE;
}

void setDefault(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(signalNumber, &action, nullptr) != 0) {
    DZR_SDK_LOG_ERROR("Unable to set default handler for %d (%s)", signalNumber, strerrorname_np(errno));
  }
}

void raiseAgainWithDefault(int signalNumber, const siginfo_t* info) {
  setDefault(signalNumber);
  if (!repeatsOnReturn(signalNumber, info)) {
    syscall(SYS_tgkill, getpid(), DZRCurrentTid(), signalNumber);
  }
}

// Reinstalls what the application had before us and calls its handler for this signal once.
void runPreexistingHandlers(int signalNumber, siginfo_t* info, void* userContext) {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr) return;
  const struct sigaction* current = nullptr;
  for (std::size_t i = 0; i < kDZRHandledSignalCount; ++i) {
    if (!context->signal.hasPreviousAction[i]) continue;
    if (sigaction(kDZRHandledSignals[i], &context->signal.previousActions[i], nullptr) != 0) {
      DZR_SDK_LOG_ERROR("Unable to install handler for %d (%s)", kDZRHandledSignals[i], strerrorname_np(errno));
    }
    if (kDZRHandledSignals[i] == signalNumber) current = &context->signal.previousActions[i];
  }
  if (current == nullptr) return;
  if (current->sa_flags & SA_SIGINFO) {
    if (current->sa_sigaction != nullptr) current->sa_sigaction(signalNumber, info, userContext);
  } else if (current->sa_handler != SIG_DFL && current->sa_handler != SIG_IGN) {
    current->sa_handler(signalNumber);
  }
}

void DZRSignalHandler(int signalNumber, siginfo_t* info, void* userContext) {
  const int savedErrno = errno;
  errno = 0;
  DZR_SDK_LOG_INFO("Signal: %d", signalNumber);
  // A fault while recording comes back here instead of being held; the guard below decides.
  sigset_t all;
  sigemptyset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, nullptr) != 0) {
    DZR_SDK_LOG_ERROR("Unable to unmask signals - we risk infinite recursion here");
  }
  const pid_t self = DZRCurrentTid();
  if (DZRContextReadOnly() != nullptr && DZRContextBelongsToThisProcess()) {
    if (DZRContextMarkAndCheckIfCrashed()) {
      DZR_SDK_LOG_ERROR("Error: aborting signal handler because crash has already occurred");
      // Another thread's crash is being written: let it finish, then die by our own signal. A fault on
      // the threads doing the recording ends the process at once; waiting there would never end.
      if (!DZRCrashIsInvolvedThread(self)) DZRCrashWaitForRecording();
      raiseAgainWithDefault(signalNumber, info);
      errno = savedErrno;
      return;
    }
    DZRCrashRecordingBegan(self);
    if (!DZRCrashThreadRecord(signalNumber, info, userContext, savedErrno)) {
      DZRSignalRecord(signalNumber, info, userContext, savedErrno, self);
    }
    DZRCrashRecordingFinished();
  }
  runPreexistingHandlers(signalNumber, info, userContext);
  raiseAgainWithDefault(signalNumber, info);
  errno = savedErrno;
}

}  // namespace

const char* DZRSignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    default: return "UNKNOWN";
  }
}

const char* DZRSignalCodeName(int signalNumber) { return signalNumber == SIGABRT ? "ABORT" : nullptr; }

void DZRSignalRecord(int signalNumber, const siginfo_t* info, const void* userContext, int savedErrno,
                     pid_t crashedTid) {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr) return;
  DZRFile file;
  if (!DZRFileInitWithPath(&file, context->signal.path, false)) {
    DZR_SDK_LOG_ERROR("Unable to open signal file");
    return;
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  DZRFileWriteSectionStart(&file, "signal");
  DZRFileWriteHashStart(&file);
  if (info != nullptr) {
    DZRFileWriteHashEntryUint64(&file, "number", static_cast<std::uint64_t>(signalNumber));
    DZRFileWriteHashEntryInt64(&file, "code", info->si_code);
    DZRFileWriteHashEntryUint64(&file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
    DZRFileWriteHashEntryString(&file, "name", DZRSignalName(signalNumber));
    DZRFileWriteHashEntryString(&file, "code_name", DZRSignalCodeName(signalNumber));
  }
  DZRFileWriteHashEntryInt64(&file, "errno", savedErrno);
  DZRFileWriteHashEntryUint64(&file, "time", static_cast<std::uint64_t>(now.tv_sec));
  DZRFileWriteHashEnd(&file);
  DZRFileWriteSectionEnd(&file);
  const bool validContext =
      crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(userContext));
  DZRRecordCrashState(&file, crashedTid, validContext ? static_cast<const ucontext_t*>(userContext) : nullptr);
  DZRFileClose(&file);
}

void DZRSignalSafeRemoveHandlers() {
  for (int signalNumber : kDZRHandledSignals) setDefault(signalNumber);
}

bool DZRSignalInstallAltStackOnCurrentThread() {
  stack_t current {};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size > 0) return true;
  const std::size_t size = std::max<std::size_t>(65536, 4 * static_cast<std::size_t>(sysconf(_SC_MINSIGSTKSZ)));
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack {};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size);
    return false;
  }
  return true;
}

void DZRSignalInitialize() {
  DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr) return;
  if (context->signal.path && !DZRUnlinkIfExists(context->signal.path)) {
    DZR_SDK_LOG_ERROR("Unable to reset the signal log file %s", context->signal.path);
  }
  DZRProcessPrepare();
  stack_t stack {};
  stack.ss_sp = context->signalStack;
  stack.ss_size = kDZRStackSize;
  context->signal.hasPreviousStack = false;
  if (context->signalStack == nullptr || sigaltstack(&stack, &context->signal.previousStack) != 0) {
    DZR_SDK_LOG_ERROR("Unable to setup stack %s", strerrorname_np(errno));
  } else {
    context->signal.hasPreviousStack = true;
  }
  for (std::size_t i = 0; i < kDZRHandledSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = &DZRSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    context->signal.hasPreviousAction[i] = false;
    if (sigaction(kDZRHandledSignals[i], &action, &previous) != 0) {
      DZR_SDK_LOG_ERROR("Unable to install handler for %d (%s)", kDZRHandledSignals[i], strerrorname_np(errno));
      continue;
    }
    const bool hadHandler = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                                              : previous.sa_handler != SIG_DFL;
    if (hadHandler && !isOurs(previous)) {
      context->signal.previousActions[i] = previous;
      context->signal.hasPreviousAction[i] = true;
    }
  }
}

void DZRSignalCheckHandlers() {
  if (DZRContextIsDebuggerAttached()) return;
  for (int signalNumber : kDZRHandledSignals) {
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) != 0) {
      std::fprintf(stderr, "Unable to read signal handler\n");
      continue;
    }
    if (isOurs(current)) continue;
    const void* handler = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                           : reinterpret_cast<const void*>(current.sa_handler);
    Dl_info info {};
    const char* symbol = dladdr(handler, &info) != 0 ? info.dli_sname : nullptr;
    std::fprintf(stderr,
                 "[Dazuvazorir] The signal %s has a non-Dazuvazorir handler (%s).  This will interfere with reporting.\n",
                 DZRSignalName(signalNumber), symbol ? symbol : "(null)");
  }
}

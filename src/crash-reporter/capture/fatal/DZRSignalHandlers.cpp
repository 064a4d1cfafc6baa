#include "crash-reporter/capture/fatal/DZRSignalHandlers.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/fatal/DZRCrashState.h"
#include "crash-reporter/capture/fatal/DZRCrashThread.h"
#include "crash-reporter/capture/fatal/DZRFaultSignals.h"
#include "crash-reporter/capture/fatal/DZRProcess.h"
#include "crash-reporter/capture/safe/SafeMemory.h"
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

namespace {

void DZRSignalHandler(int signalNumber, siginfo_t* info, void* userContext);

static_assert(sizeof kDZRHandledSignals / sizeof kDZRHandledSignals[0] == kDZRHandledSignalCount);

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &DZRSignalHandler;
}

bool hasHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) ? action.sa_sigaction != nullptr
                                        : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

std::size_t indexOf(int signalNumber) {
  for (std::size_t i = 0; i < kDZRHandledSignalCount; ++i) {
    if (kDZRHandledSignals[i] == signalNumber) return i;
  }
  return kDZRHandledSignalCount;
}

// Handlers that libraries put in front of ours after set-up and that we displaced by putting ours back
// (JavaScriptCore installs SIGSEGV and SIGBUS handlers, without an alternate stack, the first time the
// process makes a JavaScript context). Newest last. Written at normal time before the count is
// published; read by the handler.
constexpr std::size_t kMaxDisplaced = 4;
struct DisplacedHandlers {
  struct sigaction actions[kMaxDisplaced] = {};
  std::atomic<std::size_t> count{0};
};
DisplacedHandlers gDisplaced[kDZRHandledSignalCount];

// What a thread is doing with the displaced handlers. Per thread, in the thread's own storage (static TLS
// of the program: no allocation, safe in a handler): a thread starts with nothing and takes nothing of an
// ended thread with it, however many threads come and go.
struct Forwarding {
  // The fault being offered to a displaced handler, or null. A displaced handler that does not own it
  // hands it on to the handler it displaced, which is ours: that call arrives with this very siginfo,
  // from inside the handler, and is its "no".
  const siginfo_t* info;
  // The frame of our handler that is offering it. Everything the displaced handler causes runs deeper,
  // below it on the same stack; a handler entered at this depth or above is a new signal, and an info
  // left here was left by a displaced handler that jumped out instead of returning.
  std::uintptr_t frame;
  bool declined;
};
// The last fault a displaced handler said it had dealt with by letting the instruction run again
// unchanged: if it comes straight back the same, it was not dealt with, and asking again would loop.
struct LastHandled {
  bool valid;
  int signalNumber;
  std::uintptr_t address;
  std::uint64_t pc;
};
[[gnu::tls_model("initial-exec")]] thread_local Forwarding tForwarding;
[[gnu::tls_model("initial-exec")]] thread_local LastHandled tLastHandled;

std::uint64_t faultPC(const void* userContext) {
  if (userContext == nullptr) return 0;
  return static_cast<std::uint64_t>(static_cast<const ucontext_t*>(userContext)->uc_mcontext.gregs[REG_RIP]);
}

void callHandler(const struct sigaction& action, int signalNumber, siginfo_t* info, void* userContext) {
  if (action.sa_flags & SA_SIGINFO) {
    if (action.sa_sigaction != nullptr) action.sa_sigaction(signalNumber, info, userContext);
  } else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
    action.sa_handler(signalNumber);
  }
}

// Whether a displaced handler took the fault as its own (it changed the context so that the thread goes
// on). Only faults the hardware raises again on return can be owned like that; an abort, a trap or a
// signal someone sent is a crash whoever else listens, and those handlers run after the recording.
//
// We ask the displaced handlers first instead of recognising their faults ourselves: which addresses
// and instructions a JIT owns is its own business and changes between versions. A handler says "not
// mine" either by calling the handler it displaced (ours; see Forwarding) or by putting the default
// action back and returning (what JavaScriptCore does when it was installed before anything else).
bool displacedHandlerTookIt(int signalNumber, siginfo_t* info, void* userContext, std::uintptr_t frame) {
  const std::size_t index = indexOf(signalNumber);
  if (index >= kDZRHandledSignalCount || info == nullptr || info->si_code <= 0) return false;
  if (signalNumber != SIGSEGV && signalNumber != SIGBUS && signalNumber != SIGILL && signalNumber != SIGFPE) {
    return false;
  }
  const std::size_t count = gDisplaced[index].count.load(std::memory_order_acquire);
  if (count == 0) return false;
  const std::uint64_t pc = faultPC(userContext);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  LastHandled& last = tLastHandled;
  if (last.valid) {
    last.valid = false;
    if (last.signalNumber == signalNumber && last.address == address && last.pc == pc) return false;
  }
  // A fault inside the displaced handler must come back here as a crash of its own, not find the
  // signal blocked (the kernel would then end the process unrecorded). The mask returns to what it was
  // when the handler returns.
  DZRFaultSignalsUnblockOnCurrentThread();
  Forwarding& forwarding = tForwarding;
  forwarding.frame = frame;
  bool taken = false;
  for (std::size_t i = count; i-- > 0 && !taken;) {
    forwarding.declined = false;
    forwarding.info = info;
    callHandler(gDisplaced[index].actions[i], signalNumber, info, userContext);
    forwarding.info = nullptr;
    struct sigaction now {};
    const bool defaultRestored = sigaction(signalNumber, nullptr, &now) == 0 && !hasHandler(now) &&
                                 now.sa_handler == SIG_DFL;
    taken = !forwarding.declined && !defaultRestored;
  }
  // A handler that moved the thread on (a JIT sends it to code that throws) dealt with the fault, and the
  // same instruction faulting again later is a new fault. One that leaves the thread where it was lets the
  // instruction run again: the same fault straight back means it fixed nothing.
  if (taken && faultPC(userContext) == pc) last = {true, signalNumber, address, pc};
  return taken;
}

struct sigaction ourAction() {
  struct sigaction action {};
  action.sa_sigaction = &DZRSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return action;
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
  callHandler(*current, signalNumber, info, userContext);
}

void DZRSignalHandler(int signalNumber, siginfo_t* info, void* userContext) {
  const int savedErrno = errno;
  const pid_t self = DZRCurrentTid();
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  Forwarding& forwarding = tForwarding;
  const bool insideDisplacedHandler = forwarding.info != nullptr && frame < forwarding.frame;
  if (insideDisplacedHandler && info == forwarding.info) {
    forwarding.declined = true;
    return;
  }
  // Anything else raised inside a displaced handler is a crash of its own (offering it to the same
  // handler again would fault again, deeper each time, until the alternate stack runs out).
  if (!insideDisplacedHandler) {
    forwarding.info = nullptr;
    if (displacedHandlerTookIt(signalNumber, info, userContext, frame)) {
      errno = savedErrno;
      return;
    }
  }
  errno = 0;
  DZR_SDK_LOG_INFO("Signal: %d", signalNumber);
  // A fault while recording comes back here instead of being held; the guard below decides.
  sigset_t all;
  sigemptyset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, nullptr) != 0) {
    DZR_SDK_LOG_ERROR("Unable to unmask signals - we risk infinite recursion here");
  }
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
  crash_unwind::DZRUnwindImageTableRefreshFromLoader();
  DZRRecordCrashState(&file, crashedTid, validContext ? static_cast<const ucontext_t*>(userContext) : nullptr);
  DZRFileClose(&file);
}

void DZRSignalSafeRemoveHandlers() {
  for (int signalNumber : kDZRHandledSignals) setDefault(signalNumber);
}

void DZRSignalInitialize() {
  DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr) return;
  if (context->signal.path && !DZRUnlinkIfExists(context->signal.path)) {
    DZR_SDK_LOG_ERROR("Unable to reset the signal log file %s", context->signal.path);
  }
  DZRProcessPrepare();
  // The handled signals may be blocked on this thread: a signal mask survives exec.
  DZRFaultSignalsUnblockOnCurrentThread();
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
    const struct sigaction action = ourAction();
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

void DZRSignalPutHandlersInFront() {
  if (DZRContextReadOnly() == nullptr || !DZRContextIsInitialized()) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < kDZRHandledSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kDZRHandledSignals[i], nullptr, &current) != 0) continue;
    if (isOurs(current) && (current.sa_flags & SA_ONSTACK)) continue;
    DisplacedHandlers& displaced = gDisplaced[i];
    const std::size_t count = displaced.count.load(std::memory_order_relaxed);
    if (!isOurs(current) && hasHandler(current)) {
      if (count >= kMaxDisplaced) {
        DZR_SDK_LOG_ERROR("Unable to keep the handler of signal %d: too many handlers in front of ours",
                          kDZRHandledSignals[i]);
        continue;
      }
      displaced.actions[count] = current;
      displaced.count.store(count + 1, std::memory_order_release);
    }
    const struct sigaction action = ourAction();
    if (sigaction(kDZRHandledSignals[i], &action, nullptr) != 0) {
      DZR_SDK_LOG_ERROR("Unable to install handler for %d (%s)", kDZRHandledSignals[i], strerrorname_np(errno));
    } else {
      DZR_SDK_LOG_INFO("Put the handler of signal %d back in front", kDZRHandledSignals[i]);
    }
  }
}

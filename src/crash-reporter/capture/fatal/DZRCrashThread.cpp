#include "crash-reporter/capture/fatal/DZRCrashThread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <type_traits>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/fatal/DZRAltStack.h"
#include "crash-reporter/capture/fatal/DZRProcess.h"
#include "crash-reporter/capture/fatal/DZRSignalHandlers.h"

namespace {

enum RequestState : int { kIdle = 0, kRequested = 1, kTaken = 2, kDone = 3 };

// How long the crash thread has to take a request before the faulting thread records in place, and how
// long a taken request may run before the faulting thread gives up waiting.
constexpr long kHandOffMilliseconds = 1000;
constexpr long kRecordingSeconds = 60;

struct CrashRequest {
  std::atomic<int> state{kIdle};
  int signalNumber = 0;
  siginfo_t info{};
  bool hasInfo = false;
  const void* userContext = nullptr;
  int savedErrno = 0;
  pid_t crashedTid = 0;
};

CrashRequest gRequest;
std::atomic<pid_t> gCrashThreadTid{0};
static_assert(std::is_same_v<pid_t, int>, "the crash thread's id doubles as a futex word");
std::atomic<bool> gStalled{false};
std::atomic<bool> gMissNextWake{false};

// A negative time-out waits until woken.
void futexWait(std::atomic<int>* word, int expected, long milliseconds) {
  struct timespec timeout {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected,
          milliseconds < 0 ? nullptr : &timeout, nullptr, 0);
}
void futexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
std::uint64_t monotonicMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000ull + static_cast<std::uint64_t>(now.tv_nsec) / 1000000ull;
}

void* crashThreadMain(void*) {
  pthread_setname_np(pthread_self(), "dzr-crash");
  DZRAltStackInstallOnCurrentThread();
  gCrashThreadTid.store(DZRCurrentTid(), std::memory_order_release);
  futexWake(&gCrashThreadTid);
  // The capture signal must never interrupt the thread that sends it.
  sigset_t blocked;
  sigemptyset(&blocked);
  if (DZRProcessCaptureSignal() != 0) sigaddset(&blocked, DZRProcessCaptureSignal());
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  for (;;) {
    int seen = gRequest.state.load(std::memory_order_acquire);
    if (gStalled.load(std::memory_order_acquire)) {
      futexWait(&gRequest.state, seen, 1000);
      continue;
    }
    if (seen != kRequested || !gRequest.state.compare_exchange_strong(seen, kTaken, std::memory_order_acq_rel)) {
      if (gMissNextWake.exchange(false, std::memory_order_acq_rel)) {
        // Tests only: the request and its wake-up arrive between the look above and the sleep below.
        while (gRequest.state.load(std::memory_order_acquire) == seen) futexWait(&gRequest.state, seen, -1);
      }
      // Idle, the thread sleeps until a handler wakes it: no periodic wake-ups. It sleeps only while the
      // state is still the one it saw, so a request stored since then is taken at once.
      futexWait(&gRequest.state, seen, -1);
      continue;
    }
    DZRSignalRecord(gRequest.signalNumber, gRequest.hasInfo ? &gRequest.info : nullptr, gRequest.userContext,
                    gRequest.savedErrno, gRequest.crashedTid);
    gRequest.state.store(kDone, std::memory_order_release);
    futexWake(&gRequest.state);
  }
  return nullptr;
}

}  // namespace

pid_t DZRCrashThreadTid() { return gCrashThreadTid.load(std::memory_order_acquire); }

void DZRCrashThreadStallForTesting() { gStalled.store(true, std::memory_order_release); }

void DZRCrashThreadMissNextWakeForTesting() { gMissNextWake.store(true, std::memory_order_release); }

void DZRCrashThreadInitialize() {
  DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context == nullptr || context->crashThreadStack == nullptr || context->crashThread.running) return;
  DZRProcessPrepare();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, context->crashThreadStack, kDZRStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, &crashThreadMain, nullptr);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    DZR_SDK_LOG_ERROR("Unable to start the crash thread (%s)", strerrorname_np(result));
    return;
  }
  context->crashThread.thread = thread;
  context->crashThread.running = true;
  // Set-up finishes only once the thread can take a crash; the thread wakes us as soon as it can, so a busy
  // machine costs the thread's start and no polling interval on top.
  const std::uint64_t deadline = monotonicMilliseconds() + 5000;
  for (std::uint64_t now = monotonicMilliseconds(); DZRCrashThreadTid() == 0 && now < deadline;
       now = monotonicMilliseconds()) {
    futexWait(&gCrashThreadTid, 0, static_cast<long>(deadline - now));
  }
}

bool DZRCrashThreadRecord(int signalNumber, const siginfo_t* info, const void* userContext, int savedErrno) {
  const pid_t crashThread = DZRCrashThreadTid();
  const pid_t self = DZRCurrentTid();
  if (crashThread == 0 || crashThread == self) return false;
  if (syscall(SYS_tgkill, getpid(), crashThread, 0) != 0) return false;  // it is gone
  if (gRequest.state.load(std::memory_order_acquire) != kIdle) return false;
  gRequest.signalNumber = signalNumber;
  gRequest.hasInfo = info != nullptr;
  if (info != nullptr) std::memcpy(&gRequest.info, info, sizeof gRequest.info);
  gRequest.userContext = userContext;
  gRequest.savedErrno = savedErrno;
  gRequest.crashedTid = self;
  gRequest.state.store(kRequested, std::memory_order_release);
  futexWake(&gRequest.state);

  std::uint64_t deadline = monotonicMilliseconds() + kHandOffMilliseconds;
  while (gRequest.state.load(std::memory_order_acquire) == kRequested && monotonicMilliseconds() < deadline) {
    futexWait(&gRequest.state, kRequested, 50);
  }
  int expected = kRequested;
  if (gRequest.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    DZR_SDK_LOG_ERROR("The crash thread did not answer; recording in place");
    return false;
  }
  deadline = monotonicMilliseconds() + kRecordingSeconds * 1000;
  for (int state = gRequest.state.load(std::memory_order_acquire); state != kDone;
       state = gRequest.state.load(std::memory_order_acquire)) {
    if (monotonicMilliseconds() >= deadline) {
      DZR_SDK_LOG_ERROR("The crash thread did not finish recording");
      break;
    }
    futexWait(&gRequest.state, state, 100);
  }
  return true;
}

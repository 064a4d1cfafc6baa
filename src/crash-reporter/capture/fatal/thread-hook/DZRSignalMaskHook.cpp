// A thread that blocks a handled signal can die unrecorded when it gets one (see DZRFaultSignals.h). Defined
// in the executable, these are the pthread_sigmask and sigprocmask every library's call binds to: they
// leave the handled signals out of whatever is to be blocked and pass the call on to the C library's, so
// "block every signal" (GLib's worker thread, JavaScriptCore's threads) blocks every other signal.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "crash-reporter/capture/fatal/DZRFaultSignals.h"

namespace {

using MaskFunction = int (*)(int, const sigset_t*, sigset_t*);

std::atomic<MaskFunction> gPthreadSigmask{nullptr};
std::atomic<MaskFunction> gSigprocmask{nullptr};

MaskFunction next(std::atomic<MaskFunction>& slot, const char* name) {
  MaskFunction function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<MaskFunction>(dlsym(RTLD_NEXT, name));
    slot.store(function, std::memory_order_release);
  }
  return function;
}

// Both are async-signal-safe and may first be called from a signal handler, where looking them up is not:
// they are looked up before main (a library's constructor that calls one earlier looks it up itself).
// The initial thread starts with the mask exec handed on, which may block the handled signals, and the
// crash capture may be set up on another thread: they are unblocked here, before main.
[[gnu::constructor]] void lookUpEarly() {
  next(gPthreadSigmask, "pthread_sigmask");
  next(gSigprocmask, "sigprocmask");
  DZRFaultSignalsUnblockOnCurrentThread();
}

const sigset_t* withoutFaultSignals(int how, const sigset_t* set, sigset_t* copy) {
  if (set == nullptr || (how != SIG_BLOCK && how != SIG_SETMASK)) return set;
  *copy = *set;
  DZRFaultSignalsRemove(copy);
  return copy;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  const MaskFunction function = next(gPthreadSigmask, "pthread_sigmask");
  if (function == nullptr) return ENOSYS;
  sigset_t copy;
  return function(how, withoutFaultSignals(how, set, &copy), old);
}

extern "C" __attribute__((visibility("default"))) int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  const MaskFunction function = next(gSigprocmask, "sigprocmask");
  if (function == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigset_t copy;
  return function(how, withoutFaultSignals(how, set, &copy), old);
}

#pragma once
// The signals the crash handler is installed for, the one list of them. The kernel never runs a handler
// for a fault that the thread blocks: it puts the default action back and the process ends at once,
// unrecorded; a blocked SIGSYS from a seccomp trap ends it the same way. So no thread may keep them
// blocked, whatever it asked for (GLib, for one, starts its worker thread with every signal blocked).
#include <signal.h>

inline constexpr int kDZRHandledSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// Takes the handled signals out of a set of signals to block. Async-signal-safe.
void DZRFaultSignalsRemove(sigset_t* set);
// Unblocks the handled signals on the calling thread. Async-signal-safe.
void DZRFaultSignalsUnblockOnCurrentThread();

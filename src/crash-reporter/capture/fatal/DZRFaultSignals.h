#pragma once
// The signals a faulting instruction raises. The kernel never runs a handler for one of these that the
// thread blocks: it puts the default action back and the process ends at once, unrecorded. So no thread
// may keep them blocked, whatever it asked for (GLib, for one, starts its worker thread with every signal
// blocked).
#include <signal.h>

inline constexpr int kDZRFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// Takes the fault signals out of a set of signals to block. Async-signal-safe.
void DZRFaultSignalsRemove(sigset_t* set);
// Unblocks the fault signals on the calling thread. Async-signal-safe.
void DZRFaultSignalsUnblockOnCurrentThread();

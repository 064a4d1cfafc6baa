#pragma once
// The handlers of the fatal signals. After recording, the previous handler (if the application had
// one) runs once, then the default action is restored and the signal raised again, so the exit status
// and the core dump are what they would have been without us.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>

#include "crash-reporter/capture/fatal/DZRFaultSignals.h"

// Set-up: removes an old "signal.dzrecord", gives the calling thread the context's alternate stack and
// installs the handlers, keeping the previous actions in the read-only context.
void DZRSignalInitialize();
// Normal time, after libraries that bring their own fault handlers have started: every handled signal
// whose handler is no longer ours (or lost SA_ONSTACK) gets ours back in front, on the alternate stack.
// The handler found there is kept and asked first about faults it may own (a JIT's guard pages), so
// those go on working; everything it does not own is recorded as a crash.
void DZRSignalPutHandlersInFront();
// After start-up: names, on stderr, every handled signal whose handler is no longer ours.
void DZRSignalCheckHandlers();
// Puts the default action back on every handled signal.
void DZRSignalSafeRemoveHandlers();

const char* DZRSignalName(int signalNumber);
const char* DZRSignalCodeName(int signalNumber);

// Writes "signal.dzrecord": the "signal" section, then the crash state. info and userContext may be
// null. Async-signal-safe; called by the crash thread or, when it cannot, by the faulting thread.
void DZRSignalRecord(int signalNumber, const siginfo_t* info, const void* userContext, int savedErrno,
                     pid_t crashedTid);

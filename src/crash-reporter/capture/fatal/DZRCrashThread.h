#pragma once
// A dedicated thread that records crashes on a stack known to be good: a signal handler hands it the
// signal and its context, wakes it and waits. The handler records in place instead when the crash
// thread is the one that crashed, is not running, or does not take the request in time.
#include <signal.h>
#include <sys/types.h>

// Set-up: starts the thread on the context's reserved stack.
void DZRCrashThreadInitialize();
// Hands a crash to the crash thread and waits until it is recorded. False, with nothing recorded, when
// the caller has to record in place. Async-signal-safe.
bool DZRCrashThreadRecord(int signalNumber, const siginfo_t* info, const void* userContext, int savedErrno);
pid_t DZRCrashThreadTid();
// Tests only: the crash thread stops taking requests, as if it were stuck.
void DZRCrashThreadStallForTesting();
// Tests only: the next time the crash thread finds nothing to take, the next request and its wake-up
// come after it looked and before it sleeps. Call before the thread starts.
void DZRCrashThreadMissNextWakeForTesting();

#pragma once
// The crash-time recording sequence every fatal path ends in, and the C++ terminate handler.
#include <sys/types.h>
#include <ucontext.h>

#include "crash-reporter/capture/DZRFile.h"

// Appends the state of the whole process to an open crash file: "threads", "runtime",
// "dispatch_queue_names", "thread_names", "process_stats", "storage"; then images loaded since the last
// scan go to the image list and the crashed marker is created. Async-signal-safe. Answers whether the
// other threads could be resumed.
bool DZRRecordCrashState(DZRFile* file, pid_t crashedTid, const ucontext_t* userContext);

// Bookkeeping for the crash paths that lose the one-crash guard: they must neither write nor end the
// process while the winner still records, and must never wait for themselves.
void DZRCrashRecordingBegan(pid_t crashedTid);
void DZRCrashRecordingFinished();
// True on the crashed thread of the recording under way and on the thread that records it.
bool DZRCrashIsInvolvedThread(pid_t tid);
// Waits (bounded) until the recording under way is finished.
void DZRCrashWaitForRecording();

// Set-up: removes an old "exception.dzrecord" and installs the terminate handler, keeping the previous
// one in the read-only context.
void DZRExceptionInitialize();
void DZRTerminateHandler();
// After start-up: warns when the terminate handler is no longer ours.
void DZRExceptionCheckHandlers();
// The "exception" section; type "c++" for uncaught C++ exceptions. name and reason are hex-encoded.
void DZRExceptionWrite(DZRFile* file, const char* type, const char* name, const char* reason);

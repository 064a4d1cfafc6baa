#pragma once
// The state of the whole process at crash time: the thread list, each thread's registers, stacks,
// names, queue labels, the abort message and the process statistics. Async-signal-safe once
// DZRProcessPrepare has run: system calls, atomics and futexes only; everything lives on the caller's
// stack or in static storage reserved at load time.
//
// Other threads' registers are taken by a real-time signal: its handler copies the interrupted context
// into a slot, acknowledges, and parks on a futex until the recording is over (or a time-out passes).
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/unwind/DZRUnwindRegisters.h"

inline constexpr std::size_t kDZRProcessMaxThreads = 512;
// Consecutive frames with one pc written before the rest of the run is folded into repeated_pc.
inline constexpr std::uint32_t kDZRProcessRepeatLimit = 10;
// Frames written per thread at most, so that mutual recursion cannot produce a multi-megabyte line.
inline constexpr std::uint32_t kDZRProcessMaxFramesPerThread = 1024;

// Ok: every register, from the capture signal. Partial: the thread blocks the capture signal or did not
// answer, but sleeps in a system call, where the kernel tells its pc and stack pointer. Timeout: nothing.
enum class DZRThreadCapture : std::uint8_t { None, Ok, Partial, Timeout };

struct DZRProcess {
  pid_t pid = 0;
  pid_t recordingTid = 0;
  pid_t crashedTid = 0;
  const ucontext_t* userContext = nullptr;  // of the crashed thread, or null
  std::size_t threadCount = 0;
  pid_t tids[kDZRProcessMaxThreads] = {};   // in the kernel's order
  DZRThreadCapture capture[kDZRProcessMaxThreads] = {};
  std::uint64_t partialPC[kDZRProcessMaxThreads] = {};
  std::uint64_t partialSP[kDZRProcessMaxThreads] = {};
  bool suspended = false;
};

// Set-up time: installs the capture signal's handler, finds the abort message, prepares the safe
// memory read and the unwinder's image table. Idempotent.
void DZRProcessPrepare();
// The real-time signal used to capture other threads' registers (0 before DZRProcessPrepare).
int DZRProcessCaptureSignal();

bool DZRProcessInit(DZRProcess* process, pid_t crashedTid, const ucontext_t* userContext);
// Interrupts every thread except the recording and the crashed one and takes its registers. All threads
// share one time-out, and a thread that blocks the capture signal is not waited for at all, so the time
// this takes does not grow with the number of such threads; those and the ones that do not answer get
// what the kernel tells of them (Partial) or nothing (Timeout). False when any thread did not answer.
bool DZRProcessSuspendAllOtherThreads(DZRProcess* process);
// Lets the parked threads go on.
bool DZRProcessResumeAllOtherThreads(DZRProcess* process);
bool DZRProcessGetThreadState(const DZRProcess* process, std::size_t index, crash_unwind::DZRThreadState* state);

void DZRProcessRecordAllThreads(const DZRProcess* process, DZRFile* file);
void DZRProcessRecordRuntimeInfo(const DZRProcess* process, DZRFile* file);
void DZRProcessRecordDispatchQueueNames(const DZRProcess* process, DZRFile* file);
void DZRProcessRecordThreadNames(const DZRProcess* process, DZRFile* file);
void DZRProcessRecordStats(DZRFile* file);

// TracerPid in /proc/self/status is not 0.
bool DZRProcessDebuggerAttached();
// Masks the 36 characters of the first "(xxxxxxxx-xxxx-…)" group, keeping the dashes.
void DZRRedactUUID(char* text);
pid_t DZRCurrentTid();

/*
 * Holds and records every thread of the process at crash time with raw system calls and /proc
 * reads. DZRProcessPrepare installs a real-time capture signal whose handler copies the receiving
 * thread's registers into its slot and parks until released. DZRProcessInit lists thread ids from
 * /proc/self/task. DZRProcessSuspendAllOtherThreads signals each other thread, waits for answers,
 * and falls back to the pc and sp in /proc for threads that stay silent.
 * DZRProcessRecordAllThreads then writes registers and unwound stacks, and the label, name and
 * stats sections follow in the same thread order. DZRProcessResumeAllOtherThreads releases the
 * parked threads.
 */
#include "crash-reporter/capture/fatal/DZRProcess.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/safe/SafeMemory.h"
#include "crash-reporter/capture/unwind/DZRUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"
#include "platform/dispatch/Dispatch.h"

using crash_unwind::DZRThreadState;

namespace {

// How long one thread may take to answer the capture signal, and how long a parked thread waits for
// the release before it goes on by itself (the recorder may have died).
constexpr long kCaptureAnswerNanoseconds = 500L * 1000 * 1000;
// A parked thread checks this bound once a second, so it continues by itself at most about 30
// seconds after answering.
constexpr long kParkedSeconds = 30;

// Slot i belongs to process->tids[i]. A nonzero tid means the recorder expects an answer; answered
// goes from 0 to 1 after the handler has copied the registers, and the recorder reads them only
// once it sees that 1.
struct CaptureSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> answered{0};
  DZRThreadState registers{};
};

CaptureSlot gSlots[kDZRProcessMaxThreads];
// 0 while a recording holds the other threads, 1 otherwise; starting at 1 means a handler run
// outside a recording never parks.
std::atomic<int> gRelease{1};
// 0 until the handler is installed; while it is 0, suspending answers false and the crash thread
// blocks no signal.
std::atomic<int> gCaptureSignal{0};
// glibc's message of the last assert or malloc check: a pointer to {u32 size; char message[]}.
std::atomic<void*> gAbortMessage{nullptr};

int futexWait(std::atomic<int>* word, int expected, const struct timespec* timeout) {
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
                                  nullptr, 0));
}
void futexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::uint64_t monotonicNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Finds its slot by a linear search for its own tid; a thread with no slot, no context or an
// answered slot returns at once. Otherwise it copies its registers, wakes the recorder and parks.
// errno is restored because the futex calls may change it under the interrupted code.
void captureSignalHandler(int, siginfo_t*, void* userContext) {
  const int savedErrno = errno;
  const pid_t self = DZRCurrentTid();
  CaptureSlot* slot = nullptr;
  for (auto& s : gSlots) {
    if (s.tid.load(std::memory_order_acquire) == self) {
      slot = &s;
      break;
    }
  }
  if (slot != nullptr && userContext != nullptr && slot->answered.load(std::memory_order_acquire) == 0) {
    crash_unwind::DZRThreadStateFromUcontext(*static_cast<const ucontext_t*>(userContext), &slot->registers);
    slot->answered.store(1, std::memory_order_release);
    futexWake(&slot->answered);
    const std::uint64_t deadline = monotonicNanoseconds() + kParkedSeconds * 1000000000ull;
    while (gRelease.load(std::memory_order_acquire) == 0 && monotonicNanoseconds() < deadline) {
      struct timespec slice {1, 0};
      futexWait(&gRelease, 0, &slice);
    }
  }
  errno = savedErrno;
}

// Reads until end of file or capacity - 1 bytes (63 for a 64-byte buffer), retrying on EINTR, and
// always NUL-terminates. Answers -1 when the file cannot be opened, else the byte count, 0 for an
// empty file. capacity must be at least 1.
long readSmallFile(const char* path, char* buffer, std::size_t capacity) {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  std::size_t total = 0;
  while (total + 1 < capacity) {
    ssize_t n = read(fd, buffer + total, capacity - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  close(fd);
  buffer[total] = '\0';
  return static_cast<long>(total);
}

// Appends a decimal number; answers the new end.
char* appendDecimal(char* out, std::uint64_t value) {
  // Digits are collected least significant first and copied out in reverse; the do-while writes
  // "0" for zero. No terminator is written. 24 places exceed the 20 digits of the largest 64-bit
  // value.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* appendText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// "/proc/self/task/<tid>/<leaf>"
void taskPath(char* out, pid_t tid, const char* leaf) {
  // No bounds check; tid 1234 with "status" gives "/proc/self/task/1234/status", which fits the
  // 64-byte buffers callers pass.
  char* p = appendText(out, "/proc/self/task/");
  p = appendDecimal(p, static_cast<std::uint64_t>(tid));
  *p++ = '/';
  p = appendText(p, leaf);
  *p = '\0';
}

// The number after "key" at the start of a line, or 0.
std::uint64_t numberAfterKey(const char* text, const char* key) {
  // The key must start a line; blanks after it are skipped and the leading digits read, so
  // "MemFree:   8192 kB" gives 8192. A missing key gives 0.
  const std::size_t keyLength = strlen(key);
  for (const char* line = text; line && *line;) {
    if (strncmp(line, key, keyLength) == 0) {
      const char* p = line + keyLength;
      while (*p == ' ' || *p == '\t') ++p;
      std::uint64_t value = 0;
      while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
      return value;
    }
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return 0;
}

// A zero id never matches, so an unset crashedTid or recordingTid marks no thread.
bool sameThread(pid_t a, pid_t b) { return a != 0 && a == b; }

std::uint64_t parseHex(const char** cursor) {
  // Accepts an optional 0x prefix and stops at the first non-hex character, leaving the cursor
  // there: "0x1f\n" gives 31 with the cursor on the newline.
  const char* p = *cursor;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  std::uint64_t value = 0;
  for (;; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  *cursor = p;
  return value;
}

// Whether the thread has the signal blocked ("SigBlk:" of its status, a hex mask of signal - 1). Such a
// thread would only make the recording wait for the time-out.
bool blocksSignal(pid_t tid, int signalNumber) {
  char path[64];
  char status[4096];
  taskPath(path, tid, "status");
  if (readSmallFile(path, status, sizeof status) <= 0) return false;
  // The leading newline makes the match start a line, and the value begins 8 characters later. For
  // signal 10 the bit tested is bit 9 (0x200). An unreadable status or a missing line answers
  // false, so the thread is still signaled.
  const char* line = strstr(status, "\nSigBlk:");
  if (line == nullptr) return false;
  const char* p = line + 8;
  while (*p == ' ' || *p == '\t') ++p;
  const std::uint64_t mask = parseHex(&p);
  return signalNumber >= 1 && signalNumber <= 64 && (mask >> (signalNumber - 1)) & 1;
}

// A thread asleep in a system call: the kernel's "<number> <six arguments> <sp> <pc>". Answers false
// for a running thread ("running") or one not in a system call ("-1 <sp> <pc>" is fine too).
bool sleepingSyscallState(pid_t tid, std::uint64_t* pc, std::uint64_t* sp) {
  char path[64];
  char text[256];
  taskPath(path, tid, "syscall");
  // A first character 'r' means "running"; that thread, like an unreadable file, gives no state.
  if (readSmallFile(path, text, sizeof text) <= 0 || text[0] == 'r') return false;
  std::uint64_t fields[9];
  int count = 0;
  const char* p = text;
  if (*p == '-') {  // "-1 sp pc": blocked, but not in a system call
    while (*p && *p != ' ') ++p;
  }
  // Up to nine fields: call number, six arguments, sp and pc. Fields starting with 0x are read as
  // hex, others as decimal; the last two read are taken as sp and pc.
  while (*p && count < 9) {
    while (*p == ' ') ++p;
    if (*p == '\0' || *p == '\n') break;
    if (p[0] == '0' && p[1] == 'x') {
      fields[count++] = parseHex(&p);
    } else {
      std::uint64_t value = 0;
      while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
      fields[count++] = value;
    }
    while (*p && *p != ' ' && *p != '\n') ++p;
  }
  if (count < 2) return false;
  *sp = fields[count - 2];
  *pc = fields[count - 1];
  // Values below 4096 are rejected, so a line of zeros yields no partial state.
  return *pc >= 4096 && *sp >= 4096;
}

// The recording thread's own registers, as they are just after getcontext returns.
__attribute__((noinline)) bool captureOwnState(DZRThreadState* state) {
  // noinline keeps this a frame of its own, so unwinding from the captured state starts here and
  // walks up through the recorder's callers.
  ucontext_t own;
  if (getcontext(&own) != 0) return false;
  crash_unwind::DZRThreadStateFromUcontext(own, state);
  return true;
}

// While a recursion is being folded, the unwinder's lines below warnings would repeat once per frame.
std::atomic<bool> gUnwindLogQuiet{false};

// The unwinder's diagnostics go to sdk.log; its values arrive widened to 64 bits and get back their
// kind from the conversion that takes them.
void unwindLog(std::uint32_t level, const char* function, int line, const char* format, const std::uint64_t* values,
               std::size_t count) {
  if (level < DZRLogLevelWarning && gUnwindLogQuiet.load(std::memory_order_relaxed)) return;
  constexpr std::size_t kMaxArguments = 8;
  DZRLogArgument arguments[kMaxArguments] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t used = 0;
  // Pairs each conversion with the next value, skipping flag, width and length letters. "%%" takes
  // none, and at most eight values are used. For "%s at %lx" the first value becomes a string
  // pointer and the second an unsigned number.
  for (const char* p = format; *p != '\0' && used < count && used < kMaxArguments; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && strchr("0123456789hlzjtq", *p) != nullptr) ++p;
    if (*p == '\0') break;
    const std::uint64_t value = values[used];
    switch (*p) {
      case 's': arguments[used] = DZRLogArgument(reinterpret_cast<const char*>(value)); break;
      case 'p': arguments[used] = DZRLogArgument(reinterpret_cast<const void*>(value)); break;
      case 'd':
      case 'i': arguments[used] = DZRLogArgument(static_cast<std::int64_t>(value)); break;
      default: arguments[used] = DZRLogArgument(value); break;
    }
    ++used;
  }
  DZRDiagnosticLogArguments(level, function, line, format, arguments, used);
}

}  // namespace

pid_t DZRCurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int DZRProcessCaptureSignal() { return gCaptureSignal.load(std::memory_order_acquire); }

void DZRProcessPrepare() {
  // Runs at each set-up that needs it; everything before the signal check is redone each time,
  // while the handler is installed only once. When the versioned glibc symbol is absent the
  // pointer is null and no abort message is recorded.
  crash_capture::SafeMemory::prepare();
  crash_unwind::DZRUnwindSetReadMemoryFunction(
      static_cast<bool (*)(const void*, void*, std::size_t)>(&crash_capture::SafeMemory::read));
  crash_unwind::DZRUnwindImageTablePrepare();
  crash_unwind::DZRUnwindSetLogFunction(&unwindLog);
  gAbortMessage.store(dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE"), std::memory_order_release);
  if (gCaptureSignal.load() != 0) return;
  // The first real-time signals are glibc's own; the next few are left to the application.
  const int signalNumber = SIGRTMIN + 5;
  struct sigaction action {};
  action.sa_sigaction = captureSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  // The full mask keeps other signals out of the handler while it parks. SA_ONSTACK uses the
  // thread's alternate stack when it has one, and SA_RESTART resumes the system calls the handler
  // interrupted.
  sigfillset(&action.sa_mask);
  if (sigaction(signalNumber, &action, nullptr) != 0) {
    DZR_SDK_LOG_ERROR("Unable to install the thread capture handler (%s)", strerrorname_np(errno));
    return;
  }
  gCaptureSignal.store(signalNumber, std::memory_order_release);
}

bool DZRProcessInit(DZRProcess* process, pid_t crashedTid, const ucontext_t* userContext) {
  process->pid = getpid();
  process->recordingTid = DZRCurrentTid();
  process->crashedTid = crashedTid;
  // A context that SafeMemory does not accept as a pointer is dropped, and the crashed thread then
  // goes through the other routes of DZRProcessGetThreadState.
  process->userContext =
      crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(userContext)) ? userContext : nullptr;
  process->threadCount = 0;
  process->suspended = false;
  int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    DZR_SDK_LOG_ERROR("Error: unable to get task threads");
    return false;
  }
  // Aligned for the dirent64 records; the loop ends when getdents64 answers 0 at the end or an
  // error.
  alignas(8) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      // Skips "." and "..". Ids beyond kDZRProcessMaxThreads are dropped, so those threads are
      // neither held nor recorded.
      if (name[0] < '0' || name[0] > '9') continue;
      pid_t tid = 0;
      for (const char* p = name; *p >= '0' && *p <= '9'; ++p) tid = tid * 10 + (*p - '0');
      if (process->threadCount < kDZRProcessMaxThreads) {
        process->capture[process->threadCount] = DZRThreadCapture::None;
        process->tids[process->threadCount++] = tid;
      }
    }
  }
  close(fd);
  return process->threadCount > 0;
}

bool DZRProcessSuspendAllOtherThreads(DZRProcess* process) {
  const int signalNumber = DZRProcessCaptureSignal();
  if (signalNumber == 0) return false;
  // Cleared before any thread is signaled, so every handler that answers parks until
  // DZRProcessResumeAllOtherThreads.
  gRelease.store(0, std::memory_order_release);
  process->suspended = true;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    gSlots[i].answered.store(0, std::memory_order_relaxed);
    gSlots[i].tid.store(0, std::memory_order_release);
  }
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    const pid_t tid = process->tids[i];
    // The recorder and the crashed thread are not signaled and keep capture None; their registers
    // come from other routes in DZRProcessGetThreadState.
    if (sameThread(tid, process->recordingTid) || sameThread(tid, process->crashedTid)) continue;
    // Such a thread would never answer, so it is marked Timeout without waiting.
    if (blocksSignal(tid, signalNumber)) {
      process->capture[i] = DZRThreadCapture::Timeout;
      continue;
    }
    gSlots[i].tid.store(tid, std::memory_order_release);
    if (syscall(SYS_tgkill, process->pid, tid, signalNumber) != 0) {
      gSlots[i].tid.store(0, std::memory_order_release);
      process->capture[i] = DZRThreadCapture::Timeout;  // it ended in the meantime
    }
  }
  bool all = true;
  // One 500 ms deadline is shared by all threads. Once it passes, each thread that is still silent
  // is checked once and marked Timeout.
  const std::uint64_t deadline = monotonicNanoseconds() + kCaptureAnswerNanoseconds;
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    if (gSlots[i].tid.load(std::memory_order_acquire) == 0) continue;
    while (gSlots[i].answered.load(std::memory_order_acquire) == 0) {
      const std::uint64_t now = monotonicNanoseconds();
      if (now >= deadline) break;
      const std::uint64_t left = deadline - now;
      struct timespec slice {static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
      futexWait(&gSlots[i].answered, 0, &slice);
    }
    if (gSlots[i].answered.load(std::memory_order_acquire) != 0) {
      process->capture[i] = DZRThreadCapture::Ok;
    } else {
      process->capture[i] = DZRThreadCapture::Timeout;
      gSlots[i].tid.store(0, std::memory_order_release);  // a late answer must not count
      DZR_SDK_LOG_ERROR("Thread %d did not answer the capture signal", process->tids[i]);
    }
  }
  // Every timed-out thread makes the answer false, even when /proc gives it a partial pc and sp.
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    if (process->capture[i] != DZRThreadCapture::Timeout) continue;
    all = false;
    if (sleepingSyscallState(process->tids[i], &process->partialPC[i], &process->partialSP[i])) {
      process->capture[i] = DZRThreadCapture::Partial;
    }
  }
  return all;
}

bool DZRProcessResumeAllOtherThreads(DZRProcess* process) {
  // Only a call that held threads releases them, by setting the flag and waking every parked
  // handler.
  if (!process->suspended) return true;
  process->suspended = false;
  gRelease.store(1, std::memory_order_release);
  futexWake(&gRelease);
  return true;
}

bool DZRProcessGetThreadState(const DZRProcess* process, std::size_t index, DZRThreadState* state) {
  // Precedence: the crashed thread with a usable context gets its registers at the fault, and the
  // recorder gets its own. An answered thread gets its slot, and a partial one gets only pc and sp
  // with all other words zero. None or Timeout answers false.
  if (state == nullptr || index >= process->threadCount) {
    DZR_SDK_LOG_ERROR("Invalid context supplied");
    return false;
  }
  const pid_t tid = process->tids[index];
  if (sameThread(tid, process->crashedTid) && process->userContext != nullptr) {
    crash_unwind::DZRThreadStateFromUcontext(*process->userContext, state);
    return true;
  }
  if (sameThread(tid, process->recordingTid)) return captureOwnState(state);
  if (process->capture[index] == DZRThreadCapture::Ok) {
    *state = gSlots[index].registers;
    return true;
  }
  if (process->capture[index] == DZRThreadCapture::Partial) {
    *state = DZRThreadState{};
    crash_unwind::DZRThreadStateSetPC(*state, process->partialPC[index]);
    crash_unwind::DZRThreadStateSetStackPointer(*state, process->partialSP[index]);
    return true;
  }
  return false;
}

namespace {

// Names for state.words in index order.
const char* const kRegisterNames[crash_unwind::kThreadStateWordCount] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",     "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs", "fs", "gs"};

void recordStack(const DZRThreadState& state, bool partial, DZRFile* file, std::uint64_t* repeatedPC,
                 std::uint32_t* repeatCount) {
  crash_unwind::DZRUnwindContext cursor;
  DZRFileWriteHashKey(file, "stacktrace");
  DZRFileWriteArrayStart(file);
  if (crash_unwind::DZRUnwindInit(&cursor, &state)) {
    // A partial state holds only pc and sp, so its zero frame pointer is marked unknown to the
    // unwinder.
    if (partial) crash_unwind::DZRUnwindSetFramePointerUnknown(&cursor);
    std::uint32_t written = 0;
    while (written < kDZRProcessMaxFramesPerThread && crash_unwind::DZRUnwindNextFrame(&cursor)) {
      const std::uint64_t pc = crash_unwind::DZRUnwindGetPC(&cursor);
      const std::uint32_t repeats = crash_unwind::DZRUnwindGetFrameRepeatCount(&cursor);
      if (*repeatedPC == 0) {
        if (repeats < kDZRProcessRepeatLimit) {
          DZRFileWriteArrayEntryUint64(file, pc);
          ++written;
        } else {
          DZR_SDK_LOG_WARN("Possible infinite recursion - suppressing logging");
          gUnwindLogQuiet.store(true, std::memory_order_relaxed);
          *repeatedPC = pc;
          *repeatCount = repeats;
        }
      } else if (pc == *repeatedPC) {
        *repeatCount = repeats;
      } else {
        DZRFileWriteArrayEntryUint64(file, pc);
        ++written;
      }
    }
  }
  DZRFileWriteArrayEnd(file);
  gUnwindLogQuiet.store(false, std::memory_order_relaxed);
}

}  // namespace

void DZRProcessRecordAllThreads(const DZRProcess* process, DZRFile* file) {
  DZRFileWriteSectionStart(file, "threads");
  DZRFileWriteArrayStart(file);
  // One entry per tid, in the order of process->tids that the label and name sections also follow.
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    DZR_SDK_LOG_INFO("recording thread %d data", process->tids[i]);
    DZRThreadState state{};
    const bool haveState = DZRProcessGetThreadState(process, i, &state);
    DZRFileWriteHashStart(file);
    if (haveState) {
      DZRFileWriteHashKey(file, "registers");
      DZRFileWriteHashStart(file);
      for (std::uint32_t w = 0; w < crash_unwind::kThreadStateWordCount; ++w) {
        DZRFileWriteHashEntryUint64(file, kRegisterNames[w], state.words[w]);
      }
      DZRFileWriteHashEnd(file);
      // Reset for each thread, so a fold never carries into the next one.
      std::uint64_t repeatedPC = 0;
      std::uint32_t repeatCount = 0;
      recordStack(state, process->capture[i] == DZRThreadCapture::Partial, file, &repeatedPC, &repeatCount);
      if (sameThread(process->tids[i], process->crashedTid)) DZRFileWriteHashEntryBoolean(file, "crashed", true);
      if (repeatedPC != 0) {
        DZRFileWriteHashEntryUint64(file, "repeated_pc", repeatedPC);
        DZRFileWriteHashEntryUint64(file, "repeat_count", repeatCount);
      }
      DZRFileWriteHashEntryString(file, "capture",
                                  process->capture[i] == DZRThreadCapture::Partial ? "partial" : "ok");
    } else {
      // A thread that blocks the capture signal, or ended meanwhile, keeps its place in the list so that
      // the name and label arrays stay aligned with it.
      DZR_SDK_LOG_ERROR("Unable to get thread state");
      DZRFileWriteHashKey(file, "stacktrace");
      DZRFileWriteArrayStart(file);
      DZRFileWriteArrayEnd(file);
      if (sameThread(process->tids[i], process->crashedTid)) DZRFileWriteHashEntryBoolean(file, "crashed", true);
      DZRFileWriteHashEntryString(file, "capture", "timeout");
    }
    DZRFileWriteHashEntryUint64(file, "tid", static_cast<std::uint64_t>(process->tids[i]));
    DZRFileWriteHashEnd(file);
  }
  DZRFileWriteArrayEnd(file);
  DZRFileWriteSectionEnd(file);
  DZR_SDK_LOG_INFO("Completed recording all thread data");
}

// Masks the first parenthesised group of exactly 36 characters but keeps its hyphens, stopping
// after that group or at a '(' with no ')'.
void DZRRedactUUID(char* text) {
  if (text == nullptr) return;
  for (char* open = strchr(text, '('); open != nullptr; open = strchr(open + 1, '(')) {
    char* close = strchr(open, ')');
    if (close == nullptr) return;
    // 37 apart means 36 characters between the parentheses, the length of a hyphenated UUID.
    if (close - open == 37) {
      for (char* p = open + 1; p < close; ++p) {
        if (*p != '-') *p = '*';
      }
      return;
    }
  }
}

void DZRProcessRecordRuntimeInfo(const DZRProcess*, DZRFile* file) {
  DZRFileWriteSectionStart(file, "runtime");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryString(file, "objc_selector", "");
  DZRFileWriteHashKey(file, "crash_info_entries");
  DZRFileWriteArrayStart(file);
  void* holder = gAbortMessage.load(std::memory_order_acquire);
  std::uintptr_t record = 0;
  // The holder and the record pointer are both checked through SafeMemory. The message after the
  // 32-bit size is copied, at most 256 characters, and is written only when it is not empty.
  if (holder != nullptr && crash_capture::SafeMemory::read(holder, &record, sizeof record) &&
      crash_capture::SafeMemory::isValidPointer(record)) {
    char message[257];
    const long length = crash_capture::SafeMemory::copyString(
        reinterpret_cast<const char*>(record + sizeof(std::uint32_t)), message, sizeof message);
    if (length > 0) {
      DZRRedactUUID(message);
      DZRFileWriteArrayEntryHexEncodedString(file, message);
    } else if (length < 0) {
      DZR_SDK_LOG_ERROR("Failed to copy crash info string");
    }
  }
  DZRFileWriteArrayEnd(file);
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

void DZRProcessRecordDispatchQueueNames(const DZRProcess* process, DZRFile* file) {
  DZRFileWriteSectionStart(file, "dispatch_queue_names");
  DZRFileWriteArrayStart(file);
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    char label[129];
    // An unlabelled thread gets an empty string, keeping entries aligned with the threads section.
    if (!platform::dispatch::threadLabelFor(process->tids[i], label, sizeof label)) label[0] = '\0';
    DZRFileWriteArrayEntryString(file, label);
  }
  DZRFileWriteArrayEnd(file);
  DZRFileWriteSectionEnd(file);
}

void DZRProcessRecordThreadNames(const DZRProcess* process, DZRFile* file) {
  DZRFileWriteSectionStart(file, "thread_names");
  DZRFileWriteArrayStart(file);
  for (std::size_t i = 0; i < process->threadCount; ++i) {
    char path[64];
    char name[64];
    taskPath(path, process->tids[i], "comm");
    // An unreadable name becomes an empty string, keeping the array aligned.
    long n = readSmallFile(path, name, sizeof name);
    if (n < 0) n = 0;
    if (n > 0 && name[n - 1] == '\n') --n;  // the kernel ends the name with a newline
    name[n] = '\0';
    DZRFileWriteArrayEntryString(file, name);
  }
  DZRFileWriteArrayEnd(file);
  DZRFileWriteSectionEnd(file);
}

void DZRProcessRecordStats(DZRFile* file) {
  char meminfo[4096];
  char statm[256];
  // If any of the three sources fails, the whole section is left out.
  if (readSmallFile("/proc/meminfo", meminfo, sizeof meminfo) <= 0) {
    DZR_SDK_LOG_ERROR("Unable to get process memory usage");
    return;
  }
  if (readSmallFile("/proc/self/statm", statm, sizeof statm) <= 0) {
    DZR_SDK_LOG_ERROR("Unable to get process stats");
    return;
  }
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    DZR_SDK_LOG_ERROR("Unable to get process stats");
    return;
  }
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  std::uint64_t pageSize = context && context->host.pageSize ? context->host.pageSize : DZRHostGetPageSize();
  const char* p = statm;
  std::uint64_t pages[2] = {0, 0};
  // The first two statm fields are the total and the resident size in pages.
  for (auto& value : pages) {
    while (*p == ' ') ++p;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
  }
  // meminfo counts in kB, hence the factor 1024; free memory is written under both "freeMem" and
  // "free_mem".
  const std::uint64_t freeMemory = numberAfterKey(meminfo, "MemFree:") * 1024;
  DZRFileWriteSectionStart(file, "process_stats");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryUint64(file, "active", numberAfterKey(meminfo, "Active:") * 1024);
  DZRFileWriteHashEntryUint64(file, "inactive", numberAfterKey(meminfo, "Inactive:") * 1024);
  DZRFileWriteHashEntryUint64(file, "wired", numberAfterKey(meminfo, "Unevictable:") * 1024);
  DZRFileWriteHashEntryUint64(file, "freeMem", freeMemory);
  DZRFileWriteHashEntryUint64(file, "free_mem", freeMemory);
  DZRFileWriteHashEntryUint64(file, "virtual", pages[0] * pageSize);
  DZRFileWriteHashEntryUint64(file, "resident", pages[1] * pageSize);
  auto micros = [](const struct timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000ull + static_cast<std::uint64_t>(t.tv_usec);
  };
  DZRFileWriteHashEntryUint64(file, "user_time", micros(usage.ru_utime));
  DZRFileWriteHashEntryUint64(file, "sys_time", micros(usage.ru_stime));
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

bool DZRProcessDebuggerAttached() {
  char status[4096];
  if (readSmallFile("/proc/self/status", status, sizeof status) <= 0) return false;
  // A nonzero TracerPid means a tracer is attached; an unreadable status answers false.
  return numberAfterKey(status, "TracerPid:") != 0;
}

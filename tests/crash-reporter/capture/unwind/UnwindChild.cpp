// The crashing child: crashes in the way argv[1] names and, in its signal handler, walks the interrupted
// stack from the handler's ucontext ("ctx" lines: pc and method), walks its own stack from inside the
// handler through the signal trampoline ("self" lines), and lists backtrace(3) ("bt" lines). It prints the
// load address of its executable first ("base") and ends with "end".
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

#include "UnwindChildFrames.h"
#include "crash-reporter/capture/unwind/DZRUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

using namespace crash_unwind;

namespace {

void writeText(const char* text) { (void)!write(1, text, std::strlen(text)); }

void writeLine(const char* tag, std::uint64_t value, std::uint32_t method = 0) {
  char line[64];
  std::size_t n = 0;
  for (const char* t = tag; *t != '\0'; ++t) line[n++] = *t;
  line[n++] = ' ';
  for (int shift = 60; shift >= 0; shift -= 4) line[n++] = "0123456789abcdef"[(value >> shift) & 0xf];
  if (method != 0) {
    line[n++] = ' ';
    line[n++] = static_cast<char>('0' + method);
  }
  line[n++] = '\n';
  (void)!write(1, line, n);
}

void walk(const char* tag, const DZRThreadState& state) {
  DZRUnwindContext cursor;
  DZRUnwindInit(&cursor, &state);
  for (int i = 0; i < 200 && DZRUnwindNextFrame(&cursor); ++i) {
    writeLine(tag, DZRUnwindGetPC(&cursor), DZRUnwindGetFrameMethod(&cursor));
  }
}

__attribute__((noinline)) void walkFromHere() {
  ucontext_t here;
  getcontext(&here);
  DZRThreadState state;
  DZRThreadStateFromUcontext(here, &state);
  walk("self", state);
}

void onCrash(int, siginfo_t*, void* raw) {
  DZRThreadState state;
  DZRThreadStateFromUcontext(*static_cast<ucontext_t*>(raw), &state);
  walk("ctx", state);
  walkFromHere();
  void* frames[128];
  const int count = backtrace(frames, 128);
  for (int i = 0; i < count; ++i) writeLine("bt", reinterpret_cast<std::uintptr_t>(frames[i]));
  writeText("end\n");
  _exit(0);
}

int executableBase(dl_phdr_info* info, size_t, void* base) {
  *static_cast<std::uintptr_t*>(base) = info->dlpi_addr;
  return 1;  // the first entry is the executable
}

// Unmapped, but not null: the undefined-behaviour checker of sanitizer builds would stop at a null store
// before the fault.
volatile std::uintptr_t unmappedAddress = 16;
volatile int* badTarget() { return reinterpret_cast<volatile int*>(unmappedAddress); }

int compareAndCrash(const void* a, const void* b) {
  volatile int* target = badTarget();
  *target = *static_cast<const int*>(a) - *static_cast<const int*>(b);
  return 0;
}

}  // namespace

extern "C" __attribute__((noinline)) int runScenario(const char* name) {
  int result = 0;
  if (std::strcmp(name, "omitfp") == 0) {
    result = omitMiddle(badTarget());
  } else if (std::strcmp(name, "notables") == 0) {
    result = noTableMiddle(badTarget());
  } else if (std::strcmp(name, "qsort") == 0) {
    int values[] = {3, 1, 2};
    qsort(values, 3, sizeof(int), compareAndCrash);
    result = values[0];
  } else if (std::strcmp(name, "abort") == 0) {
    abort();
  } else if (std::strcmp(name, "asm") == 0) {
    fixtureBottom(badTarget(), 1);
  }
  asm volatile("" ::: "memory");
  return result + 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  DZRUnwindImageTablePrepare();
  void* warmUp[4];
  backtrace(warmUp, 4);  // loads the unwinder backtrace(3) uses before any crash
  std::uintptr_t base = 0;
  dl_iterate_phdr(executableBase, &base);
  writeLine("base", base);

  static char alternateStack[256 * 1024];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGABRT, &action, nullptr);
  return runScenario(argv[1]);
}

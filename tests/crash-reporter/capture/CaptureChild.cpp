// A child process for the capture tests: builds a real crash context and then crashes in the way its
// first argument names.
//   crash <null-write|stack-overflow> <report folder> <root folder>
//       a handler on the context's alternate stack writes signal.dzrecord, the "storage" section and the
//       crashed marker, then the fault repeats under the default action
//   installers <report folder> <root folder>
//       sets the context up, printing which installers ran and whether a debugger was seen
//   write-readonly <report folder> <root folder>   writes into the protected read-only context
//   write-guard <first|middle|last>                writes into a guard page of a fresh allocator
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRHost.h"

namespace {

// Set up before the crash: a name with a quote, a control byte and a byte that is not UTF-8.
char hostileName[32] = "main \"thread\" \x01 \xff";

void crashHandler(int signalNumber, siginfo_t* info, void*) {
  int savedErrno = errno;
  DZR_SDK_LOG_INFO("Signal: %d", signalNumber);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signalNumber, &fallback, nullptr);

  const DZRReadOnlyContext* context = DZRContextReadOnly();
  if (context != nullptr && !DZRContextMarkAndCheckIfCrashed()) {
    DZRFile file;
    if (DZRFileInitWithPath(&file, context->signal.path, false)) {
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      DZRFileWriteSectionStart(&file, "signal");
      DZRFileWriteHashStart(&file);
      DZRFileWriteHashEntryUint64(&file, "number", static_cast<std::uint64_t>(signalNumber));
      DZRFileWriteHashEntryUint64(&file, "code", static_cast<std::uint64_t>(info->si_code));
      DZRFileWriteHashEntryUint64(&file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
      DZRFileWriteHashEntryString(&file, "name", "SIGSEGV");
      DZRFileWriteHashEntryString(&file, "code_name", nullptr);
      DZRFileWriteHashEntryUint64(&file, "errno", static_cast<std::uint64_t>(savedErrno));
      DZRFileWriteHashEntryUint64(&file, "time", static_cast<std::uint64_t>(now.tv_sec));
      DZRFileWriteHashEnd(&file);
      DZRFileWriteSectionEnd(&file);
      DZRFileWriteSectionStart(&file, "thread_names");
      DZRFileWriteArrayStart(&file);
      DZRFileWriteArrayEntryString(&file, hostileName);
      DZRFileWriteArrayEnd(&file);
      DZRFileWriteSectionEnd(&file);
      DZRHostWriteDiskUsage(&file);
      DZRFileClose(&file);
    }
    DZRCreateCrashedMarkerFile();
  }
  errno = savedErrno;
}

void installCrashHandler() {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  stack_t stack {};
  stack.ss_sp = context->signalStack;
  stack.ss_size = kDZRStackSize;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = crashHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

bool initialize(const char* report, const char* root, bool withHandler) {
  DZRContextInitData data;
  data.reportPath = report;
  data.rootPath = root;
  data.sessionId = "0123456789abcdef0123456789abcdef";
  DZRContextInstallers installers;
  if (withHandler) installers.signalHandlers = installCrashHandler;
  return DZRContextInitialize(data, installers);
}

int recurse(int depth) {
  volatile char frame[512];
  if (depth < 0) return 0;
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crash" && argc == 5) {
    if (!initialize(argv[3], argv[4], true)) return 2;
    say("initialized\n");
    if (std::string(argv[2]) == "stack-overflow") return recurse(0);
    // Just above null (a store to null itself is stopped early by the undefined-behaviour sanitizer).
    volatile int* volatile nowhere = reinterpret_cast<volatile int*>(16);
    *nowhere = 1;
    return 3;
  }
  if (mode == "installers" && argc == 4) {
    DZRContextInitData data;
    data.reportPath = argv[2];
    data.rootPath = argv[3];
    DZRContextInstallers installers;
    installers.binaryImages = [] { say("installed: binary images\n"); };
    installers.signalHandlers = [] { say("installed: signal handlers\n"); };
    installers.crashThread = [] { say("installed: crash thread\n"); };
    installers.exceptionHooks = [] { say("installed: exception hooks\n"); };
    if (!DZRContextInitialize(data, installers)) return 2;
    say(DZRContextIsDebuggerAttached() ? "debugger: attached\n" : "debugger: none\n");
    return 0;
  }
  if (mode == "write-readonly" && argc == 4) {
    if (!initialize(argv[2], argv[3], false)) return 2;
    say("initialized\n");
    auto* volatile target = reinterpret_cast<volatile bool*>(&DZRContextReadOnly()->debuggerAttached);
    *target = true;
    return 3;
  }
  if (mode == "write-guard" && argc == 3) {
    DZRAllocator* allocator = DZRAllocatorCreate(100, 100);
    if (allocator == nullptr) return 2;
    // Every region is usable up to its last byte.
    *reinterpret_cast<volatile char*>(allocator->writable.start + allocator->writable.size - 1) = 1;
    *reinterpret_cast<volatile char*>(allocator->readOnly.start + allocator->readOnly.size - 1) = 1;
    say("regions writable\n");
    std::string which = argv[2];
    std::uint64_t guard = which == "first"    ? allocator->base
                          : which == "middle" ? allocator->writable.start + allocator->writable.size
                                              : allocator->readOnly.start + allocator->readOnly.size;
    *reinterpret_cast<volatile char*>(guard) = 1;
    return 3;
  }
  std::fprintf(stderr, "usage: see the comment at the top of CaptureChild.cpp\n");
  return 64;
}

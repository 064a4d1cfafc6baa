// A child process for the fatal capture tests: sets up a real crash context with the fatal capture
// installed, parks a few threads in known places, then crashes the way its first argument names.
//   <kind> <report folder> <root folder> [no-core]
// "exit" ends normally after the same set-up; "bare-<kind>" crashes without the capture installed.
// "displaced": a JIT-like handler is installed after set-up and ours is put back in front of it; a fault
// on its page is its own, then the stack overflows. "displaced-*": the same handler, see crash().
// "other-threads": 16 more threads block every signal, and one sleeps in machine code of an anonymous
// mapping (as JIT code does), then the null write. "blocked-thread", "born-blocked": the null write on a
// thread that blocked every signal itself, or that was started with every signal blocked.
// "inherited-mask": started again with the handled signals blocked, as exec hands a mask on; the capture
// is then set up on another thread, and the null write is on the initial thread. "inherited-mask-sigsys":
// the same, then a SIGSYS sent to the initial thread, as a seccomp trap delivers it.
// "missed-wake": the crash thread's wake-up comes between its look and its sleep, then the null write.
// Before crashing it prints "ready <main tid> <worker tid> <queue tid>" on stdout, and "crashing on <tid>"
// when the crash is not on the main thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <new>
#include <string>
#include <thread>

#include "JitLikeHandler.h"
#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/elf/DZRBinaryImageRecord.h"
#include "crash-reporter/capture/fatal/DZRCrashState.h"
#include "crash-reporter/capture/fatal/DZRCrashThread.h"
#include "crash-reporter/capture/fatal/DZRSignalHandlers.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"
#include "platform/dispatch/Dispatch.h"

namespace {

std::atomic<pid_t> gWorkerTid{0};
std::atomic<pid_t> gQueueTid{0};
int gParkPipe[2];

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void* parkedWorker(void*) {
  pthread_setname_np(pthread_self(), "worker \"q\"");
  gWorkerTid = currentTid();
  for (;;) pause();
  return nullptr;
}

void appHandler(int, siginfo_t*, void*) {
  const char text[] = "chained\n";
  int fd = open("chained.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = write(fd, text, sizeof text - 1);
    close(fd);
  }
}

// The crashes below are deliberate: the undefined-behaviour sanitizer must let them happen.
#define DELIBERATE_CRASH __attribute__((no_sanitize("undefined")))

DELIBERATE_CRASH bool faultingRead(const void*, void*, std::size_t) {
  volatile int* nowhere = nullptr;
  return *nowhere == 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

std::atomic<bool> gGo{false};

void* touchOwnedPage(void*) {
  jit_like::loadThroughRax(jit_like::ownedPage());
  return nullptr;
}

void printCrashingThread() {
  std::printf("crashing on %d\n", static_cast<int>(syscall(SYS_gettid)));
  std::fflush(stdout);
}

// glibc's pthread_create blocks every signal in the creating thread until the new one is cloned; a fault
// in that window would find the main thread refusing the capture signal, and record it only in part.
std::atomic<bool> gCreatorBack{false};

void waitForTheCreator() {
  while (!gCreatorBack.load()) usleep(1000);
}

DELIBERATE_CRASH void* blockEverythingThenCrash(void*) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  waitForTheCreator();
  printCrashingThread();
  *static_cast<volatile int*>(nullptr) = 3;
  return nullptr;
}

DELIBERATE_CRASH void* crashWithTheMaskItWasBornWith(void*) {
  waitForTheCreator();
  printCrashingThread();
  *static_cast<volatile int*>(nullptr) = 4;
  return nullptr;
}

std::atomic<int> gBlockedThreads{0};

void* blockingThread(void*) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ++gBlockedThreads;
  char byte;
  [[maybe_unused]] auto n = read(gParkPipe[0], &byte, 1);  // parks for good
  return nullptr;
}

// Sleeps for good in code that belongs to no loaded image: mov eax, SYS_pause; syscall; jmp back.
void* jitThread(void*) {
  static const unsigned char code[] = {0xb8, SYS_pause, 0, 0, 0, 0x0f, 0x05, 0xeb, 0xf7};
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  std::memcpy(page, code, sizeof code);
  ++gBlockedThreads;
  reinterpret_cast<void (*)()>(page)();
  return nullptr;
}

DELIBERATE_CRASH void* racingCrasher(void*) {
  while (!gGo) {
  }
  *static_cast<volatile int*>(nullptr) = 2;
  return nullptr;
}

DELIBERATE_CRASH __attribute__((noinline)) void crash(const std::string& kind) {
  if (kind == "null-write" || kind == "chain" || kind == "stalled-crash-thread" || kind == "second-crash" ||
      kind == "other-threads" || kind == "missed-wake") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (kind == "stack-overflow") {
    std::printf("%d\n", overflow(0));
  } else if (kind == "displaced") {
    jit_like::ownedPage()[0] = 1;  // the JIT's: it goes on
    std::printf("went on %d\n", jit_like::ownedPage()[0]);
    std::fflush(stdout);
    std::printf("%d\n", overflow(0));
  } else if (kind == "displaced-faulting") {
    // The handler faults while it looks at a fault that is not its own.
    jit_like::breakIt();
    std::printf("handler broken\n");
    std::fflush(stdout);
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (kind == "displaced-same-trap") {
    // The same instruction at the same address, trapped three times; each time the thread goes on.
    int sum = 0;
    for (int i = 0; i < 3; ++i) sum += jit_like::loadThroughRax(jit_like::trappingPage());
    std::printf("went on %d\n", sum);
    std::exit(0);
  } else if (kind == "displaced-many-threads") {
    // Many threads come and go, each having had a fault the handler dealt with by letting the instruction
    // run again; then a fault it claims and does not fix must still be recorded, not retried for ever.
    int threads = 0;
    for (; threads < 100; ++threads) {
      jit_like::rearmOwnedPage();
      pthread_t thread;
      pthread_create(&thread, nullptr, touchOwnedPage, nullptr);
      pthread_join(thread, nullptr);
    }
    std::printf("went on after %d threads\n", threads);
    std::fflush(stdout);
    jit_like::loadThroughRax(jit_like::claimedPage());
  } else if (kind == "inherited-mask") {
    printCrashingThread();
    *static_cast<volatile int*>(nullptr) = 5;
  } else if (kind == "inherited-mask-sigsys") {
    printCrashingThread();
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSYS);
  } else if (kind == "blocked-thread" || kind == "born-blocked") {
    pthread_t thread;
    if (kind == "blocked-thread") {
      pthread_create(&thread, nullptr, blockEverythingThenCrash, nullptr);
    } else {
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      sigset_t all;
      sigfillset(&all);
      pthread_attr_setsigmask_np(&attributes, &all);
      pthread_create(&thread, &attributes, crashWithTheMaskItWasBornWith, nullptr);
    }
    gCreatorBack = true;
    for (;;) pause();
  } else if (kind == "fork") {
    // A forked child inherits the handlers; its crash must not be written into our report.
    pid_t child = fork();
    if (child == 0) *static_cast<volatile int*>(nullptr) = 1;
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("forked child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    std::exit(0);
  } else if (kind == "two-threads") {
    pthread_t first, second;
    pthread_create(&first, nullptr, racingCrasher, nullptr);
    pthread_create(&second, nullptr, racingCrasher, nullptr);
    usleep(10000);
    gGo = true;
    for (;;) pause();
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "exception") {
    throw std::runtime_error("boom \"quoted\"");
  } else if (kind == "exception-cstring") {
    throw "a C string";
  } else if (kind == "exception-string") {
    throw std::string("a std::string");
  } else if (kind == "exception-int") {
    throw 42;
  } else if (kind == "exception-bad-alloc") {
    throw std::bad_alloc();  // thrown, not allocated: sanitizers refuse huge allocations outright
  } else if (kind == "divide") {
    volatile int numerator = 7, zero = 0;
    std::printf("%d\n", numerator / zero);
  } else if (kind == "trap") {
    __asm__ volatile("int3");
  } else if (kind == "illegal") {
    __builtin_trap();
  } else if (kind == "bus") {
    int fd = open("truncated.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    page[0] = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[1];
  // A core file unless told otherwise (the benchmark measures capture, not core writing).
  if (argc < 5 || std::string(argv[4]) != "no-core") {
    struct rlimit core {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
  }

  if (kind == "chain") {
    struct sigaction action {};
    action.sa_sigaction = appHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
  }

  DZRContextInitData data;
  data.reportPath = argv[2];
  data.rootPath = argv[3];
  data.sessionId = "0123456789abcdef0123456789abcdef";
  DZRContextInstallers installers;
  installers.binaryImages = DZRBinaryImageInit;
  installers.recordExecutable = DZRBinaryImageRecordDetails;
  installers.signalHandlers = DZRSignalInitialize;
  installers.crashThread = DZRCrashThreadInitialize;
  installers.exceptionHooks = DZRExceptionInitialize;
  // "bare-" kinds crash the same way with nothing installed: the baseline of the benchmark.
  const bool bare = kind.rfind("bare-", 0) == 0;
  if (kind == "missed-wake") DZRCrashThreadMissNextWakeForTesting();
  if (kind.rfind("inherited-mask", 0) == 0) {
    if (std::getenv("FATAL_CHILD_MASK_INHERITED") == nullptr) {
      // Blocked by the system call itself: the program's own sigprocmask would keep them unblocked.
      sigset_t handled;
      sigemptyset(&handled);
      for (int signalNumber : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
        sigaddset(&handled, signalNumber);
      }
      if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, &handled, nullptr, _NSIG / 8) != 0) return 5;
      setenv("FATAL_CHILD_MASK_INHERITED", "1", 1);
      execv("/proc/self/exe", argv);
      return 6;
    }
    bool initialized = false;
    std::thread([&] { initialized = DZRContextInitialize(data, installers); }).join();
    if (!initialized) return 3;
  } else if (!bare && !DZRContextInitialize(data, installers)) {
    return 3;
  }

  if (kind == "check-handlers") {
    struct sigaction action {};
    action.sa_sigaction = appHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, nullptr);
    DZRSignalCheckHandlers();
    return 0;
  }
  if (kind == "stalled-crash-thread") DZRCrashThreadStallForTesting();
  if (kind.rfind("displaced", 0) == 0) {
    jit_like::install();
    DZRSignalPutHandlersInFront();
  }
  if (kind == "second-crash") crash_unwind::DZRUnwindSetReadMemoryFunction(faultingRead);

  pthread_t worker;
  pthread_create(&worker, nullptr, parkedWorker, nullptr);
  if (pipe(gParkPipe) != 0) return 4;
  auto queue = platform::dispatch::Queue::serial("com.example.parked");
  queue.async([] {
    gQueueTid = currentTid();
    char byte;
    [[maybe_unused]] auto n = read(gParkPipe[0], &byte, 1);  // parks for good
  });
  if (kind == "other-threads") {
    constexpr int kBlocking = 16;
    for (int i = 0; i < kBlocking; ++i) {
      pthread_t thread;
      pthread_create(&thread, nullptr, blockingThread, nullptr);
    }
    pthread_t jit;
    pthread_create(&jit, nullptr, jitThread, nullptr);
    while (gBlockedThreads < kBlocking + 1) usleep(1000);
  }
  while (gWorkerTid == 0 || gQueueTid == 0) usleep(1000);
  usleep(20000);  // let the queue thread reach its read
  std::printf("ready %d %d %d\n", currentTid(), gWorkerTid.load(), gQueueTid.load());
  std::fflush(stdout);
  crash(bare ? kind.substr(5) : kind);
  return 0;
}

/*
 * Installs a SIGSEGV handler that handles faults on three pages of its own and passes any other
 * fault to the handler it replaced. install maps the three pages with no access, then installs
 * handleFault and keeps the old action. A fault on the owned page makes that page readable and
 * writable, so the instruction runs again; rearmOwnedPage makes it inaccessible again. A fault on
 * the trapping page skips loadThroughRax's two-byte load and makes it answer 7. A fault on the
 * claimed page returns with nothing changed. After breakIt, every call reads through gMetadata
 * before it looks at the fault.
 */
#include "JitLikeHandler.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace jit_like {
namespace {

volatile char* gOwned = nullptr;
volatile char* gTrapping = nullptr;
volatile char* gClaimed = nullptr;
int* volatile gMetadata = nullptr;
std::atomic<bool> gBroken{false};
// Filled by sigaction in install, so it holds whatever SIGSEGV action was there before.
struct sigaction gPrevious;

bool onPage(const volatile char* address, volatile char* page) {
  // A null page never matches, so before install every fault falls through to gPrevious.
  return page != nullptr && address >= page && address < page + 4096;
}

// The faults are deliberate: the sanitizers must let them happen.
__attribute__((no_sanitize("undefined", "address"))) void handleFault(int signalNumber, siginfo_t* info,
                                                                         void* context) {
  if (gBroken) {
    [[maybe_unused]] volatile int entries = *gMetadata;
  }
  auto* address = static_cast<volatile char*>(info->si_addr);
  if (onPage(address, gOwned)) {
    mprotect(const_cast<char*>(gOwned), 4096, PROT_READ | PROT_WRITE);
    const char text[] = "owned\n";
    [[maybe_unused]] auto n = write(STDOUT_FILENO, text, sizeof text - 1);
    return;
  }
  if (onPage(address, gTrapping)) {
    auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    registers[REG_RIP] += 2;  // "mov (%rax),%eax" is 8b 00
    registers[REG_RAX] = 7;
    return;
  }
  if (onPage(address, gClaimed)) return;
  // If the previous action was default or ignore, nothing is called and the handler simply
  // returns.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(signalNumber, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signalNumber);
  }
}

volatile char* inaccessiblePage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  return static_cast<volatile char*>(page);
}

}  // namespace

void install() {
  gOwned = inaccessiblePage();
  gTrapping = inaccessiblePage();
  gClaimed = inaccessiblePage();
  struct sigaction action {};
  action.sa_sigaction = handleFault;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, &gPrevious);
}

volatile char* ownedPage() { return gOwned; }
void rearmOwnedPage() { mprotect(const_cast<char*>(gOwned), 4096, PROT_NONE); }
volatile char* trappingPage() { return gTrapping; }
volatile char* claimedPage() { return gClaimed; }
void breakIt() { gBroken = true; }

__attribute__((noinline, no_sanitize("address"))) int loadThroughRax(const volatile char* address) {
  int value;
  asm volatile("movl (%%rax), %%eax" : "=a"(value) : "a"(address) : "memory");
  return value;
}

}  // namespace jit_like

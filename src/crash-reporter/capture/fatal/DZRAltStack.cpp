#include "crash-reporter/capture/fatal/DZRAltStack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace {

// Room for the handler, the hand-off to the crash thread, and recording in place when that fails; the
// pages are only committed once touched.
constexpr std::size_t kAltStackSize = 128 * 1024;
constexpr std::size_t kGuardSize = 4096;

struct Mapping {
  void* base;
  std::size_t length;
};

pthread_key_t gKey;
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
bool gKeyMade = false;

// At thread exit: the stack is taken off the thread before it is unmapped, so a late signal runs on the
// thread's own stack instead of on freed memory.
void release(void* value) {
  auto* mapping = static_cast<Mapping*>(value);
  stack_t off {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(mapping->base, mapping->length);
}

}  // namespace

bool DZRAltStackInstallOnCurrentThread() {
  stack_t current {};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size > 0) return true;
  pthread_once(&gKeyOnce, [] { gKeyMade = pthread_key_create(&gKey, release) == 0; });
  if (!gKeyMade) return false;
  // The guard page stays inaccessible, so the bookkeeping lives in the mapping's last bytes, just above
  // the stack's top, where no frame is ever put.
  const std::size_t length = kGuardSize + kAltStackSize;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mprotect(base, kGuardSize, PROT_NONE) != 0) {
    munmap(base, length);
    return false;
  }
  auto* mapping = reinterpret_cast<Mapping*>(static_cast<char*>(base) + length - sizeof(Mapping));
  mapping->base = base;
  mapping->length = length;
  stack_t stack {};
  stack.ss_sp = static_cast<char*>(base) + kGuardSize;
  stack.ss_size = kAltStackSize - sizeof(Mapping);
  if (sigaltstack(&stack, nullptr) != 0 || pthread_setspecific(gKey, mapping) != 0) {
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, length);
    return false;
  }
  return true;
}

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/ThreadLabelsWriter.h"

// Each slot is a seqlock: the owning thread makes `sequence` odd while it rewrites the slot, so a reader
// (possibly a signal handler that interrupted the writer) retries a bounded number of times and never
// blocks. Bytes are copied with relaxed atomics so that the race is defined behaviour.
namespace platform::dispatch {
namespace {

ThreadLabelEntry gTable[kThreadLabelTableSize];

std::atomic_ref<std::int64_t> tidOf(ThreadLabelEntry& e) { return std::atomic_ref<std::int64_t>(e.tid); }
std::atomic_ref<std::uint32_t> sequenceOf(ThreadLabelEntry& e) {
  return std::atomic_ref<std::uint32_t>(e.sequence);
}

void storeLabel(ThreadLabelEntry& e, const char* label) {
  auto seq = sequenceOf(e);
  const std::uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::size_t i = 0;
  if (label) {
    for (; i + 1 < sizeof e.label && label[i] != '\0'; ++i) {
      std::atomic_ref<char>(e.label[i]).store(label[i], std::memory_order_relaxed);
    }
  }
  std::atomic_ref<char>(e.label[i]).store('\0', std::memory_order_relaxed);
  seq.store(s + 2, std::memory_order_release);
}

// The calling thread's slot, claimed on first publication and freed when the thread ends.
struct SlotOwner {
  ThreadLabelEntry* slot = nullptr;
  bool tableFull = false;

  ThreadLabelEntry* get() {
    if (slot || tableFull) return slot;
    const std::int64_t tid = detail::currentTid();
    for (std::size_t n = 0; n < kThreadLabelTableSize; ++n) {
      auto& e = gTable[(static_cast<std::size_t>(tid) + n) % kThreadLabelTableSize];
      std::int64_t expected = 0;
      if (tidOf(e).compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
        slot = &e;
        return slot;
      }
    }
    tableFull = true;
    return nullptr;
  }

  ~SlotOwner() {
    if (!slot) return;
    storeLabel(*slot, nullptr);
    tidOf(*slot).store(0, std::memory_order_release);
  }
};

thread_local SlotOwner tSlot;

}  // namespace

namespace detail {

std::int64_t currentTid() {
  thread_local const std::int64_t tid = static_cast<std::int64_t>(::syscall(SYS_gettid));
  return tid;
}

void publishThreadLabel(const char* label) {
  if (auto* e = tSlot.get()) storeLabel(*e, label);
}

}  // namespace detail

const ThreadLabelEntry* threadLabelTable() { return gTable; }

bool threadLabelFor(std::int64_t tid, char* out, std::size_t size) {
  if (tid == 0 || out == nullptr || size == 0) return false;
  for (auto& e : gTable) {
    if (tidOf(e).load(std::memory_order_acquire) != tid) continue;
    for (int attempt = 0; attempt < 64; ++attempt) {
      const std::uint32_t before = sequenceOf(e).load(std::memory_order_acquire);
      if (before & 1u) continue;
      std::size_t i = 0;
      for (; i + 1 < size && i + 1 < sizeof e.label; ++i) {
        const char c = std::atomic_ref<char>(e.label[i]).load(std::memory_order_relaxed);
        if (c == '\0') break;
        out[i] = c;
      }
      out[i] = '\0';
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequenceOf(e).load(std::memory_order_relaxed) != before) continue;
      if (tidOf(e).load(std::memory_order_relaxed) != tid) return false;
      return i > 0;
    }
    return false;
  }
  return false;
}

}  // namespace platform::dispatch

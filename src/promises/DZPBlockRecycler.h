#pragma once
// An allocator for the shared states of promises and the boxes of their values. A chain is built on one
// thread and its states die on the queue that runs it, so the C allocator sees every block freed on
// another thread than the one that asked for it and serves each through its shared arena, under a lock.
// Here freed blocks of one size go round instead: each thread keeps a few, and whole batches pass between
// threads under one lock.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace dzp::detail {

// Under AddressSanitizer every state comes from the C allocator, so a use after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycleBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kRecycleBlocks = false;
#else
inline constexpr bool kRecycleBlocks = true;
#endif
#else
inline constexpr bool kRecycleBlocks = true;
#endif

// Asks for the line at the address in the exclusive state ahead of a write. The blocks a chain builds
// its states in were last written on the core that ran the previous chain; fetched one by one at the
// first write, each would stall the building thread for a transfer between cores.
inline void prefetchForWrite(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1);
#endif
}

template <std::size_t Size>
class BlockRecycler {
  static constexpr std::size_t kBatch = 64;
  // At most this many idle batches are kept for the process; more go back to the C allocator.
  static constexpr std::size_t kKeptBatches = 16;
  // How many allocations ahead a block is fetched: far enough for a transfer between cores to finish.
  static constexpr std::size_t kPrefetchDistance = 4;
  // A batch is an array of addresses, not a list threaded through the blocks: taking a block then reads
  // nothing from the block itself, so the next one can be fetched while this one is being filled.
  struct Batch {
    void* blocks[kBatch];
  };
  // A thread's own blocks, newest last; plain data, so that it stays usable while the thread's other
  // objects die.
  struct Local {
    void* blocks[2 * kBatch];
    std::size_t count;
    bool closed;
  };
  // Gives a thread's blocks back when it ends; blocks freed later on that thread go to the C allocator.
  struct Closer {
    ~Closer() {
      Local& mine = local();
      while (mine.count > 0) ::operator delete(mine.blocks[--mine.count]);
      mine.closed = true;
    }
  };

  static Local& local() {
    thread_local Local mine{{}, 0, false};
    return mine;
  }
  static void registerCloser() {
    thread_local Closer closer;
    (void)closer;
  }
  struct Shared {
    std::mutex mutex;
    std::vector<Batch> batches;
  };
  static Shared& shared() {
    static auto* instance = new Shared;  // never destroyed: threads may give blocks back during exit
    return *instance;
  }

 public:
  static void* allocate() {
    registerCloser();
    Local& mine = local();
    if (mine.count == 0 && !mine.closed) {
      Shared& pool = shared();
      std::lock_guard lock(pool.mutex);
      if (!pool.batches.empty()) {
        std::copy(std::begin(pool.batches.back().blocks), std::end(pool.batches.back().blocks), mine.blocks);
        mine.count = kBatch;
        pool.batches.pop_back();
      }
    }
    if (mine.count == 0) return ::operator new(Size);
    void* block = mine.blocks[--mine.count];
    if (mine.count >= kPrefetchDistance) {
      const auto* ahead = static_cast<const char*>(mine.blocks[mine.count - kPrefetchDistance]);
      for (std::size_t offset = 0; offset < Size; offset += 64) prefetchForWrite(ahead + offset);
    }
    return block;
  }

  static void deallocate(void* pointer) {
    registerCloser();
    Local& mine = local();
    if (mine.closed) return ::operator delete(pointer);
    mine.blocks[mine.count++] = pointer;
    if (mine.count < 2 * kBatch) return;
    // Hands the older half on as one batch.
    Batch batch;
    std::copy(mine.blocks, mine.blocks + kBatch, batch.blocks);
    std::copy(mine.blocks + kBatch, mine.blocks + 2 * kBatch, mine.blocks);
    mine.count = kBatch;
    {
      Shared& pool = shared();
      std::lock_guard lock(pool.mutex);
      if (pool.batches.size() < kKeptBatches) {
        pool.batches.push_back(batch);
        return;
      }
    }
    for (void* block : batch.blocks) ::operator delete(block);
  }
};

// A standard allocator over the recycler, for std::allocate_shared.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  static constexpr std::size_t kSize = (sizeof(T) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                       alignof(std::max_align_t);
  // Large blocks would keep much memory idle, and over-aligned ones need the standard allocator.
  static constexpr bool kRecycles = kRecycleBlocks && kSize <= 512 && alignof(T) <= alignof(std::max_align_t);
  T* allocate(std::size_t n) {
    if (!kRecycles || n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(BlockRecycler<kSize>::allocate());
  }
  void deallocate(T* pointer, std::size_t n) noexcept {
    if (!kRecycles || n != 1) return std::allocator<T>().deallocate(pointer, n);
    BlockRecycler<kSize>::deallocate(pointer);
  }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace dzp::detail

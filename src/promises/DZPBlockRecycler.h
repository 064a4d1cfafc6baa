#pragma once
// An allocator for the shared states of promises. A chain is built on one thread and its states die on
// the queue that runs it, so the C allocator sees every block freed on another thread than the one that
// asked for it and serves each through its shared arena, under a lock. Here freed blocks of the one size
// go round instead: each thread keeps a few, and whole batches pass between threads under one lock.
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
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

template <std::size_t Size>
class BlockRecycler {
  struct Block {
    Block* next;
  };
  // A thread's own blocks; plain data, so that it stays usable while the thread's other objects die.
  struct Local {
    Block* head;
    std::size_t count;
    bool closed;
  };
  // Gives a thread's blocks back when it ends; blocks freed later on that thread go to the C allocator.
  struct Closer {
    ~Closer() {
      Local& mine = local();
      while (mine.head != nullptr) {
        Block* block = mine.head;
        mine.head = block->next;
        ::operator delete(block);
      }
      mine.count = 0;
      mine.closed = true;
    }
  };

  static constexpr std::size_t kBatch = 64;
  // At most this many idle batches are kept for the process; more go back to the C allocator.
  static constexpr std::size_t kKeptBatches = 16;

  static Local& local() {
    thread_local Local mine{nullptr, 0, false};
    return mine;
  }
  static void registerCloser() {
    thread_local Closer closer;
    (void)closer;
  }
  struct Shared {
    std::mutex mutex;
    std::vector<Block*> batches;  // each a list of kBatch blocks
  };
  static Shared& shared() {
    static auto* instance = new Shared;  // never destroyed: threads may give blocks back during exit
    return *instance;
  }

 public:
  static void* allocate() {
    registerCloser();
    Local& mine = local();
    if (mine.head == nullptr && !mine.closed) {
      Shared& pool = shared();
      std::lock_guard lock(pool.mutex);
      if (!pool.batches.empty()) {
        mine.head = pool.batches.back();
        mine.count = kBatch;
        pool.batches.pop_back();
      }
    }
    if (mine.head == nullptr) return ::operator new(Size);
    Block* block = mine.head;
    mine.head = block->next;
    --mine.count;
    return block;
  }

  static void deallocate(void* pointer) {
    registerCloser();
    Local& mine = local();
    if (mine.closed) return ::operator delete(pointer);
    auto* block = static_cast<Block*>(pointer);
    block->next = mine.head;
    mine.head = block;
    if (++mine.count < 2 * kBatch) return;
    // Hands the older half on as one batch.
    Block* last = mine.head;
    for (std::size_t i = 1; i < kBatch; ++i) last = last->next;
    Block* batch = last->next;
    last->next = nullptr;
    mine.count = kBatch;
    {
      Shared& pool = shared();
      std::lock_guard lock(pool.mutex);
      if (pool.batches.size() < kKeptBatches) {
        pool.batches.push_back(batch);
        return;
      }
    }
    while (batch != nullptr) ::operator delete(std::exchange(batch, batch->next));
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
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (!kRecycleBlocks || n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(BlockRecycler<kSize>::allocate());
  }
  void deallocate(T* pointer, std::size_t n) noexcept {
    if (!kRecycleBlocks || n != 1) return ::operator delete(pointer);
    BlockRecycler<kSize>::deallocate(pointer);
  }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace dzp::detail

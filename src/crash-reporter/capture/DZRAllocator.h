#pragma once
// The crash context's memory: one anonymous mapping, made once at start-up, laid out as
//   guard page | writable region | guard page | read-only region | guard page
// Regions hand out memory by moving a cursor (lock-free, never given back). Once the context is built
// the read-only region is write-protected, so a wild write of the crashing program cannot corrupt what
// the handlers read, and the guard pages catch runs off either region's end. An allocation that does
// not fit, or comes after protection, is refused: nothing of the context may live outside the mapping.
#include <atomic>
#include <cstddef>
#include <cstdint>

struct DZRAllocatorRegion {
  std::uint64_t size = 0;
  std::uint64_t start = 0;
  std::atomic<std::uint64_t> cursor{0};  // the next free byte
};

// Lives at the start of its own read-only region.
struct DZRAllocator {
  std::uint64_t base = 0;          // address of the whole mapping
  std::uint64_t mappingSize = 0;   // bytes
  std::uint64_t pageSize = 0;
  std::atomic<std::uint8_t> protectedRegion{0};
  DZRAllocatorRegion writable;
  DZRAllocatorRegion readOnly;
};

enum DZRAllocationKind : std::uint32_t {
  DZRAllocationReadOnly = 0,
  DZRAllocationWritable = 1,
};

// Every allocation starts on this boundary.
inline constexpr std::size_t kDZRAllocationAlignment = 16;

// Null when the mapping or a guard page's protection fails (logged).
DZRAllocator* DZRAllocatorCreate(std::size_t writableSize, std::size_t readOnlySize);
// Null for a null allocator, an unknown kind, a protected allocator or a size beyond the region (logged).
void* DZRAllocatorSafeAllocate(DZRAllocator* allocator, std::size_t size, std::uint32_t kind);
// Makes the read-only region read-only; true when it is (also when it already was).
bool DZRAllocatorProtect(DZRAllocator* allocator);
// Makes the whole mapping readable and writable again.
bool DZRAllocatorUnprotect(DZRAllocator* allocator);
// The memory stays mapped for the life of the process.
void DZRAllocatorDestroy(DZRAllocator* allocator);

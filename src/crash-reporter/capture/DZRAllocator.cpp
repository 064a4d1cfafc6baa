/*
 * Builds the mapping and carves it into guard pages and two regions, with the allocator's own
 * record at the front of the read-only region. Each region hands out aligned memory by atomically
 * advancing its cursor. Protect makes only the read-only region read-only, while Unprotect reopens
 * the whole mapping.
 */
#include "crash-reporter/capture/DZRAllocator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/safe/SafeMemory.h"

namespace {

// Rounds up to the next multiple: with alignment 16, 17 becomes 32 and 32 stays 32.
constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void* allocateFromRegion(DZRAllocatorRegion* region, std::size_t size) {
  std::uint64_t current = region->cursor.load();
  // A failed compare-exchange reloads current with the value another thread moved the cursor to,
  // or fails spuriously, so the loop retries from the fresh value.
  for (;;) {
    std::uint64_t start = alignUp(current, kDZRAllocationAlignment);
    std::uint64_t end = start + size;
    // end < start catches wrap-round. For example, a region at 0x1000 of size 0x2000 with cursor
    // 0x1008 and size 24 gives start 0x1010 and end 0x1028, which fits.
    if (end < start || end - region->start > region->size) {
      DZR_SDK_LOG_ERROR("Unable to allocate sufficient memory (%zu bytes)", size);
      return nullptr;
    }
    if (region->cursor.compare_exchange_weak(current, end)) return reinterpret_cast<void*>(start);
  }
}

}  // namespace

DZRAllocator* DZRAllocatorCreate(std::size_t writableSize, std::size_t readOnlySize) {
  const std::uint64_t page = DZRHostGetPageSize();
  // A whole page more than asked, so alignment padding always fits.
  const std::uint64_t writable = writableSize == 0 ? 0 : (writableSize / page + 1) * page;
  const std::uint64_t ownRecord = alignUp(sizeof(DZRAllocator), kDZRAllocationAlignment);
  // The allocator's own record is counted into the read-only size because it occupies the region's
  // first bytes.
  const std::uint64_t readOnly = ((readOnlySize + ownRecord) / page + 1) * page;
  const std::uint64_t total = 3 * page + writable + readOnly;

  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    DZR_SDK_LOG_ERROR("Mapping failed %s", std::strerror(errno));
    return nullptr;
  }
  auto* base = static_cast<char*>(mapping);
  char* writableStart = base + page;
  char* middleGuard = writableStart + writable;
  char* readOnlyStart = middleGuard + page;
  char* lastGuard = readOnlyStart + readOnly;
  DZR_SDK_LOG_INFO("Mapping: %p %p %p, total: %zu K", base, writableStart, readOnlyStart, total / 1024);

  if (::mprotect(base, page, PROT_NONE) != 0) {
    DZR_SDK_LOG_ERROR("First guard protection failed %s", std::strerror(errno));
    return nullptr;
  }
  if (::mprotect(middleGuard, page, PROT_NONE) != 0) {
    DZR_SDK_LOG_ERROR("Middle guard protection failed %s", std::strerror(errno));
    return nullptr;
  }
  if (::mprotect(lastGuard, page, PROT_NONE) != 0) {
    DZR_SDK_LOG_ERROR("Last guard protection failed %s", std::strerror(errno));
    return nullptr;
  }

  // Placement-new at the read-only region's start; that region's cursor begins past the aligned
  // record, so no allocation overlaps it.
  auto* allocator = new (readOnlyStart) DZRAllocator();
  allocator->base = reinterpret_cast<std::uint64_t>(base);
  allocator->mappingSize = total;
  allocator->pageSize = page;
  allocator->writable.size = writable;
  allocator->writable.start = reinterpret_cast<std::uint64_t>(writableStart);
  allocator->writable.cursor.store(allocator->writable.start);
  allocator->readOnly.size = readOnly;
  allocator->readOnly.start = reinterpret_cast<std::uint64_t>(readOnlyStart);
  allocator->readOnly.cursor.store(allocator->readOnly.start + ownRecord);
  DZR_SDK_LOG_DEBUG("Allocator successfully created %p", static_cast<void*>(allocator));
  return allocator;
}

void* DZRAllocatorSafeAllocate(DZRAllocator* allocator, std::size_t size, std::uint32_t kind) {
  if (allocator == nullptr) {
    DZR_SDK_LOG_ERROR("Allocator invalid");
    return nullptr;
  }
  // Once protected, both kinds are refused, writable memory included.
  if (allocator->protectedRegion.load()) {
    DZR_SDK_LOG_ERROR("Allocator already protected");
    return nullptr;
  }
  switch (kind) {
    case DZRAllocationWritable: return allocateFromRegion(&allocator->writable, size);
    case DZRAllocationReadOnly: return allocateFromRegion(&allocator->readOnly, size);
    default: return nullptr;
  }
}

bool DZRAllocatorProtect(DZRAllocator* allocator) {
  // The pointer is checked through the safe-memory helper before the flag inside it is read.
  if (!crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(allocator))) {
    DZR_SDK_LOG_ERROR("Invalid allocator");
    return false;
  }
  if (allocator->protectedRegion.load()) {
    DZR_SDK_LOG_INFO("Write protection already enabled");
    return true;
  }
  // Set before the region turns read-only: the flag lives inside it.
  allocator->protectedRegion.store(1);
  if (::mprotect(reinterpret_cast<void*>(allocator->readOnly.start), allocator->readOnly.size, PROT_READ) != 0) {
    // Protection failed, so the flag goes back to 0 and allocation and a later Protect call are
    // possible again.
    allocator->protectedRegion.store(0);
    return false;
  }
  return true;
}

bool DZRAllocatorUnprotect(DZRAllocator* allocator) {
  if (!crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(allocator))) return false;
  // Covers base through mappingSize, so the guard pages also become readable and writable.
  bool ok = ::mprotect(reinterpret_cast<void*>(allocator->base), allocator->mappingSize, PROT_READ | PROT_WRITE) == 0;
  if (ok) allocator->protectedRegion.store(0);
  return ok;
}

// Does nothing and unmaps nothing, so every pointer handed out stays valid.
void DZRAllocatorDestroy(DZRAllocator*) {}

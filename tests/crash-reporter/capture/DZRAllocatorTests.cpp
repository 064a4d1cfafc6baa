// The context allocator: region sizes, refusals, concurrent allocation, and (in a child process) that
// its guard pages really fault.
#include "crash-reporter/capture/DZRAllocator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "crash-reporter/capture/CaptureTestSupport.h"
#include "crash-reporter/capture/DZRHost.h"
#include "support/TempDir.h"

namespace {

// A worked layout for a request of 4 pages of size P: the writable region gets 5P, one page more
// than asked, and the 100 read-only bytes round up to P. The mapping is 3 guard pages plus 5P plus
// P, with one guard before writable, one between the regions and one after read-only.
TEST(DZRAllocatorTest, RegionsGetAWholeExtraPage) {
  const std::uint64_t page = DZRHostGetPageSize();
  DZRAllocator* exact = DZRAllocatorCreate(4 * page, 100);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->writable.size, 5 * page);
  EXPECT_EQ(exact->readOnly.size, page);
  EXPECT_EQ(exact->mappingSize, 3 * page + 5 * page + page);
  EXPECT_EQ(exact->writable.start, exact->base + page);
  EXPECT_EQ(exact->readOnly.start, exact->writable.start + exact->writable.size + page);

  // A zero request gets no extra page, so the writable region is empty and even a 1-byte
  // allocation fails.
  DZRAllocator* none = DZRAllocatorCreate(0, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->writable.size, 0u);
  EXPECT_EQ(DZRAllocatorSafeAllocate(none, 1, DZRAllocationWritable), nullptr);
}

TEST(DZRAllocatorTest, RefusesBeyondItsArenaAfterProtectionAndForUnknownKinds) {
  const std::uint64_t page = DZRHostGetPageSize();
  DZRAllocator* allocator = DZRAllocatorCreate(page, 0);
  ASSERT_NE(allocator, nullptr);

  void* first = DZRAllocatorSafeAllocate(allocator, page, DZRAllocationWritable);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(first) % kDZRAllocationAlignment, 0u);
  // The first call took one page, so this asks for exactly what remains, including the extra page,
  // and the next single byte is refused.
  void* rest = DZRAllocatorSafeAllocate(allocator, allocator->writable.size - page, DZRAllocationWritable);
  EXPECT_NE(rest, nullptr);  // the region is usable to its last byte
  EXPECT_EQ(DZRAllocatorSafeAllocate(allocator, 1, DZRAllocationWritable), nullptr);
  // A size of SIZE_MAX must be refused rather than wrap the offset around to a small value.
  EXPECT_EQ(DZRAllocatorSafeAllocate(allocator, SIZE_MAX, DZRAllocationReadOnly), nullptr);  // no wrap-around
  EXPECT_EQ(DZRAllocatorSafeAllocate(allocator, 8, 2), nullptr);
  EXPECT_EQ(DZRAllocatorSafeAllocate(nullptr, 8, DZRAllocationWritable), nullptr);

  void* readOnly = DZRAllocatorSafeAllocate(allocator, 64, DZRAllocationReadOnly);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_GE(reinterpret_cast<std::uint64_t>(readOnly), allocator->readOnly.start);
  // Protecting twice succeeds. Once protected, the read-only region refuses allocations until it
  // is unprotected, and a bogus allocator pointer gets false.
  EXPECT_TRUE(DZRAllocatorProtect(allocator));
  EXPECT_TRUE(DZRAllocatorProtect(allocator));  // already protected
  EXPECT_EQ(DZRAllocatorSafeAllocate(allocator, 8, DZRAllocationReadOnly), nullptr);
  EXPECT_FALSE(DZRAllocatorProtect(reinterpret_cast<DZRAllocator*>(0x10)));

  EXPECT_TRUE(DZRAllocatorUnprotect(allocator));
  EXPECT_NE(DZRAllocatorSafeAllocate(allocator, 8, DZRAllocationReadOnly), nullptr);
}

// Eight threads take 48-byte blocks until they are refused. Sorted addresses that are at least 48
// apart show that no two blocks overlap, and the last block must end inside the writable region.
TEST(DZRAllocatorTest, ConcurrentAllocationsNeverOverlap) {
  DZRAllocator* allocator = DZRAllocatorCreate(64 * 1024, 0);
  ASSERT_NE(allocator, nullptr);
  std::vector<std::vector<std::uint64_t>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&allocator, &mine] {
      while (void* block = DZRAllocatorSafeAllocate(allocator, 48, DZRAllocationWritable)) {
        mine.push_back(reinterpret_cast<std::uint64_t>(block));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_GE(all[i] - all[i - 1], 48u);
  EXPECT_LE(all.back() + 48, allocator->writable.start + allocator->writable.size);
}

// For each guard page, the child first writes the last byte of both regions and prints a line.
// Only that line, followed by SIGSEGV, shows that the guard page faulted and not a region.
TEST(DZRAllocatorTest, GuardPagesFaultInAChild) {
  testsupport::TempDir dir;
  for (const char* guard : {"first", "middle", "last"}) {
    auto result = capture_test::runChild({"write-guard", guard}, dir.path());
    EXPECT_EQ(result.out, "regions writable\n") << guard;
    EXPECT_EQ(result.signal, SIGSEGV) << guard << ": " << result.describe();
  }
}

}  // namespace

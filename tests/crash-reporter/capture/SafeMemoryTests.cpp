// Safe reads of this process's memory: unreadable addresses answer false instead of faulting.
#include "crash-reporter/capture/safe/SafeMemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

using crash_capture::SafeMemory;

TEST(SafeMemoryTest, ReadsWhatIsMappedAndRefusesTheRest) {
  SafeMemory::prepare();
  const long page = ::sysconf(_SC_PAGESIZE);
  // Two pages: the first readable, the second not.
  auto* pages = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  std::memset(pages, 'a', page);
  std::memcpy(pages + page - 4, "end", 4);

  char copy[16] = {};
  EXPECT_TRUE(SafeMemory::read(pages + page - 4, copy, 4));
  EXPECT_STREQ(copy, "end");
  EXPECT_FALSE(SafeMemory::read(pages + page - 4, copy, 8));  // runs into the protected page
  EXPECT_FALSE(SafeMemory::read(pages + page, copy, 1));
  EXPECT_FALSE(SafeMemory::read(reinterpret_cast<void*>(8), copy, 1));  // below one page: invalid
  EXPECT_FALSE(SafeMemory::read(reinterpret_cast<void*>(UINTPTR_MAX - 2), copy, 8));

  std::size_t length = 0;
  EXPECT_TRUE(SafeMemory::readableString(pages + page - 4, 128, &length));
  EXPECT_EQ(length, 3u);
  // A string with no terminator before the unreadable page is refused; within the maximum it is fine.
  pages[page - 1] = 'x';
  EXPECT_FALSE(SafeMemory::readableString(pages + page - 4, 128, &length));
  EXPECT_TRUE(SafeMemory::readableString(pages + page - 4, 4, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_FALSE(SafeMemory::readableString(nullptr, 4));
  ::munmap(pages, 2 * page);
}

}  // namespace

// The unwinder's image table follows libraries loaded and unloaded after it was prepared once it is
// refreshed from the loader's list, as the crash recording does first thing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

using namespace crash_unwind;

TEST(UnwindImageTable, ACrashTimeRefreshSeesLibrariesLoadedAndUnloadedSinceSetUp) {
  DZRUnwindImageTablePrepare();
  void* library = dlopen(LATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto function = reinterpret_cast<std::uintptr_t>(dlsym(library, "crash_unwind_late_function"));
  ASSERT_NE(function, 0u);
  DZRUnwindImage image;
  EXPECT_FALSE(DZRUnwindImageTableFind(function, &image)) << "loaded after the table was made";

  ASSERT_TRUE(DZRUnwindImageTableRefreshFromLoader());
  ASSERT_TRUE(DZRUnwindImageTableFind(function, &image));
  EXPECT_GE(image.ehFrameHdr, 4096u) << "its unwind tables are known too";
  EXPECT_LE(image.tablesStart, image.ehFrameHdr);
  EXPECT_LT(image.ehFrameHdr, image.tablesEnd);
  // The executable itself, found through the headers the kernel named at start-up.
  const auto own = reinterpret_cast<std::uintptr_t>(&DZRUnwindImageTablePrepare);
  EXPECT_TRUE(DZRUnwindImageTableFind(own, &image));

  // Once a crash recording has its table, a rebuild elsewhere leaves it alone.
  ASSERT_EQ(dlclose(library), 0);
  DZRUnwindImageTablePrepare();
  EXPECT_TRUE(DZRUnwindImageTableFind(function, &image)) << "the crash's table was replaced";
}

TEST(UnwindImageTable, ACrashTimeRefreshForgetsLibrariesUnloadedSinceSetUp) {
  void* library = dlopen(LATE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto function = reinterpret_cast<std::uintptr_t>(dlsym(library, "crash_unwind_late_function"));
  DZRUnwindImageTablePrepare();
  DZRUnwindImage image;
  ASSERT_TRUE(DZRUnwindImageTableFind(function, &image));
  ASSERT_EQ(dlclose(library), 0);
  ASSERT_TRUE(DZRUnwindImageTableRefreshFromLoader());
  EXPECT_FALSE(DZRUnwindImageTableFind(function, &image)) << "unloaded";
  EXPECT_TRUE(DZRUnwindImageTableFind(reinterpret_cast<std::uintptr_t>(&DZRUnwindImageTablePrepare), &image));
}

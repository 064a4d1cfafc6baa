#pragma once
// The default image lookup: a fixed table of the loaded images, their executable segments and their
// .eh_frame_hdr, filled from dl_iterate_phdr at normal time and, at crash time, from the loader's list
// without its lock.
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

inline constexpr std::uint32_t kUnwindImageTableCapacity = 1024;

// Rebuilds the table from the loader's list. Not async-signal-safe; a crash during a rebuild still sees
// the previous, complete table. Answers the number of images kept.
std::uint32_t DZRUnwindImageTablePrepare();

// Crash time: rebuilds the table from the loader's own list (r_debug), read through safe reads, so that
// libraries loaded or unloaded since the last DZRUnwindImageTablePrepare are seen as they are now.
// Async-signal-safe; one caller at a time (the crash recording). Keeps the previous table and answers
// false when the list cannot be read or the loader is in the middle of changing it.
bool DZRUnwindImageTableRefreshFromLoader();

// The DZRUnwindFindImageFunction over the table; async-signal-safe.
bool DZRUnwindImageTableFind(std::uintptr_t address, DZRUnwindImage* image);

}  // namespace crash_unwind

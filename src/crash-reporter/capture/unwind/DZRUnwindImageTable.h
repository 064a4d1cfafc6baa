#pragma once
// The default image lookup: a fixed table of the loaded images, their executable segments and their
// .eh_frame_hdr, filled from dl_iterate_phdr at set-up time (never at crash time, where the loader's lock
// may be held). Images loaded later are known once the table is prepared again.
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

inline constexpr std::uint32_t kUnwindImageTableCapacity = 1024;

// Rebuilds the table from the loader's list. Not async-signal-safe; a crash during a rebuild still sees
// the previous, complete table. Answers the number of images kept.
std::uint32_t DZRUnwindImageTablePrepare();

// The DZRUnwindFindImageFunction over the table; async-signal-safe.
bool DZRUnwindImageTableFind(std::uintptr_t address, DZRUnwindImage* image);

}  // namespace crash_unwind

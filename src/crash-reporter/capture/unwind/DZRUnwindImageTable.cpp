#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

#include <link.h>

#include <atomic>
#include <mutex>

namespace crash_unwind {

namespace {

constexpr int kMaximumCodeRanges = 4;

struct ImageEntry {
  DZRUnwindImage image;
  std::uintptr_t codeStart[kMaximumCodeRanges];
  std::uintptr_t codeEnd[kMaximumCodeRanges];
  int codeRanges;
};

struct ImageTable {
  ImageEntry entries[kUnwindImageTableCapacity];
  std::uint32_t count;
};

// Two tables: the one a crash may read and the one being rebuilt.
ImageTable tables[2];
std::atomic<ImageTable*> published{nullptr};

int addImage(dl_phdr_info* info, size_t, void* data) {
  auto* table = static_cast<ImageTable*>(data);
  if (table->count >= kUnwindImageTableCapacity) return 1;
  ImageEntry entry{};
  entry.image.loadAddress = info->dlpi_addr;
  const ElfW(Phdr)* ehFrameHeader = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_GNU_EH_FRAME) ehFrameHeader = &header;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) && entry.codeRanges < kMaximumCodeRanges) {
      entry.codeStart[entry.codeRanges] = info->dlpi_addr + header.p_vaddr;
      entry.codeEnd[entry.codeRanges] = info->dlpi_addr + header.p_vaddr + header.p_memsz;
      ++entry.codeRanges;
    }
  }
  if (entry.codeRanges == 0) return 0;
  if (ehFrameHeader != nullptr) {
    entry.image.ehFrameHdr = info->dlpi_addr + ehFrameHeader->p_vaddr;
    entry.image.ehFrameHdrSize = ehFrameHeader->p_memsz;
    // The tables lie in the loaded segment that holds the header (.eh_frame follows it there).
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& header = info->dlpi_phdr[i];
      if (header.p_type == PT_LOAD && header.p_vaddr <= ehFrameHeader->p_vaddr &&
          ehFrameHeader->p_vaddr + ehFrameHeader->p_memsz <= header.p_vaddr + header.p_filesz) {
        entry.image.tablesStart = info->dlpi_addr + header.p_vaddr;
        entry.image.tablesEnd = info->dlpi_addr + header.p_vaddr + header.p_filesz;
      }
    }
    if (entry.image.tablesStart == 0) entry.image.ehFrameHdr = 0;
  }
  table->entries[table->count++] = entry;
  return 0;
}

}  // namespace

std::uint32_t DZRUnwindImageTablePrepare() {
  static std::mutex rebuildMutex;
  std::lock_guard lock(rebuildMutex);
  ImageTable* current = published.load();
  ImageTable* next = current == &tables[0] ? &tables[1] : &tables[0];
  next->count = 0;
  dl_iterate_phdr(addImage, next);
  published.store(next);
  return next->count;
}

bool DZRUnwindImageTableFind(std::uintptr_t address, DZRUnwindImage* image) {
  const ImageTable* table = published.load();
  if (table == nullptr) return false;
  for (std::uint32_t i = 0; i < table->count; ++i) {
    const ImageEntry& entry = table->entries[i];
    for (int r = 0; r < entry.codeRanges; ++r) {
      if (entry.codeStart[r] <= address && address < entry.codeEnd[r]) {
        *image = entry.image;
        return true;
      }
    }
  }
  return false;
}

}  // namespace crash_unwind

/*
 * Keeps a fixed table of loaded images and their executable ranges, so that a crash handler can
 * map an address to an image's unwind tables without calling into the loader.
 * DZRUnwindImageTablePrepare fills the unpublished one of two normal-time tables with
 * dl_iterate_phdr under a mutex, publishes it atomically, and records the executable's program
 * headers from the auxiliary vector. DZRUnwindImageTableRefreshFromLoader fills a separate
 * crash-only table by walking r_debug's link_map list through safe reads, and uses those recorded
 * headers for the executable's entry. Both paths reduce each image to an ImageEntry through
 * addImageFromHeaders, and DZRUnwindImageTableFind searches whichever table is published.
 */
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <atomic>
#include <mutex>

#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

namespace {

// An image with more executable PT_LOAD segments than this keeps only its first four ranges, and
// addresses in the others are not found.
constexpr int kMaximumCodeRanges = 4;

// One image: its unwind data plus the code ranges [codeStart[r], codeEnd[r]) for r below
// codeRanges, which are the only ranges Find searches.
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

// Two tables for normal-time rebuilds (the one a crash may read and the one being rebuilt) and one that
// only the crash recording fills, so that it never writes into a table a rebuild is filling.
ImageTable tables[2];
ImageTable crashTable;
std::atomic<ImageTable*> published{nullptr};
// Zero until Prepare has run; until then the crash path treats the executable like a shared object
// and reads an ELF header at its l_addr.
std::atomic<std::uintptr_t> mainProgramHeaders{0};
std::atomic<std::uintptr_t> mainProgramHeaderCount{0};

constexpr std::uint32_t kMaximumProgramHeaders = 64;
constexpr int kMaximumLoaderEntries = 4096;

// Executable PT_LOAD segments become code ranges and PT_GNU_EH_FRAME gives the header address.
// Answers false only when the table is full; an image with no executable segment is skipped but
// answers true, so that iteration goes on.
bool addImageFromHeaders(ImageTable* table, std::uintptr_t loadAddress, const ElfW(Phdr)* headers,
                         std::uint32_t count) {
  if (table->count >= kUnwindImageTableCapacity) return false;
  ImageEntry entry{};
  entry.image.loadAddress = loadAddress;
  const ElfW(Phdr)* ehFrameHeader = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const ElfW(Phdr)& header = headers[i];
    if (header.p_type == PT_GNU_EH_FRAME) ehFrameHeader = &header;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) && entry.codeRanges < kMaximumCodeRanges) {
      // With loadAddress 0x7f0000000000 and a segment at p_vaddr 0x1000 with p_memsz 0x500, the
      // range is [0x7f0000001000, 0x7f0000001500).
      entry.codeStart[entry.codeRanges] = loadAddress + header.p_vaddr;
      entry.codeEnd[entry.codeRanges] = loadAddress + header.p_vaddr + header.p_memsz;
      ++entry.codeRanges;
    }
  }
  if (entry.codeRanges == 0) return true;
  if (ehFrameHeader != nullptr) {
    entry.image.ehFrameHdr = loadAddress + ehFrameHeader->p_vaddr;
    entry.image.ehFrameHdrSize = ehFrameHeader->p_memsz;
    // The tables lie in the loaded segment that holds the header (.eh_frame follows it there).
    for (std::uint32_t i = 0; i < count; ++i) {
      const ElfW(Phdr)& header = headers[i];
      // The header must fit within the segment's file-backed bytes (p_filesz), and when several
      // segments qualify the last one wins.
      if (header.p_type == PT_LOAD && header.p_vaddr <= ehFrameHeader->p_vaddr &&
          ehFrameHeader->p_vaddr + ehFrameHeader->p_memsz <= header.p_vaddr + header.p_filesz) {
        entry.image.tablesStart = loadAddress + header.p_vaddr;
        entry.image.tablesEnd = loadAddress + header.p_vaddr + header.p_filesz;
      }
    }
    // No loaded segment holds the header, so the image stays in the table for code lookups but is
    // marked as having no unwind info, which DZRUnwindWithDwarf rejects.
    if (entry.image.tablesStart == 0) entry.image.ehFrameHdr = 0;
  }
  table->entries[table->count++] = entry;
  return true;
}

// dl_iterate_phdr stops on a nonzero return, which happens once the table is full.
int addImage(dl_phdr_info* info, size_t, void* data) {
  auto* table = static_cast<ImageTable*>(data);
  return addImageFromHeaders(table, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum) ? 0 : 1;
}

// One loader entry at crash time, its program headers copied through safe reads. A shared object's ELF
// header sits at its load address; the executable's headers are where the kernel said at start-up.
bool addLoaderEntry(ImageTable* table, const link_map& entry, bool first) {
  std::uintptr_t headersAt = 0;
  std::uint32_t count = 0;
  std::uintptr_t loadAddress = entry.l_addr;
  // Only the first byte of the name is read; an empty name on the first entry marks the main
  // executable.
  char name = '\0';
  if (entry.l_name != nullptr) DZRUnwindReadMemory(reinterpret_cast<std::uintptr_t>(entry.l_name), &name, 1);
  if (first && name == '\0' && mainProgramHeaders.load(std::memory_order_acquire) != 0) {
    headersAt = mainProgramHeaders.load(std::memory_order_acquire);
    count = static_cast<std::uint32_t>(mainProgramHeaderCount.load(std::memory_order_acquire));
    ElfW(Phdr) header;
    bool found = false;
    for (std::uint32_t i = 0; i < count && i < kMaximumProgramHeaders && !found; ++i) {
      if (!DZRUnwindReadMemory(headersAt + i * sizeof header, &header, sizeof header)) return false;
      if (header.p_type == PT_PHDR) {
        // PT_PHDR's p_vaddr is the headers' link-time address, so subtracting it from their
        // runtime address gives the load bias: headers at 0x555555554040 with p_vaddr 0x40 give
        // 0x555555554000.
        loadAddress = headersAt - header.p_vaddr;
        found = true;
      }
    }
    if (!found) return false;
  } else {
    ElfW(Ehdr) elf;
    if (!DZRUnwindReadMemory(entry.l_addr, &elf, sizeof elf)) return false;
    // These checks reject an l_addr that does not begin with an ELF header of this word size
    // before e_phoff and e_phnum are used.
    if (elf.e_ident[EI_MAG0] != ELFMAG0 || elf.e_ident[EI_MAG1] != ELFMAG1 || elf.e_ident[EI_MAG2] != ELFMAG2 ||
        elf.e_ident[EI_MAG3] != ELFMAG3 || elf.e_phentsize != sizeof(ElfW(Phdr))) {
      return false;
    }
    headersAt = entry.l_addr + elf.e_phoff;
    count = elf.e_phnum;
  }
  // More headers than this would overflow the stack array below, so such an image is dropped.
  if (count == 0 || count > kMaximumProgramHeaders) return false;
  ElfW(Phdr) headers[kMaximumProgramHeaders];
  if (!DZRUnwindReadMemory(headersAt, headers, count * sizeof headers[0])) return false;
  return addImageFromHeaders(table, loadAddress, headers, count);
}

}  // namespace

std::uint32_t DZRUnwindImageTablePrepare() {
  mainProgramHeaderCount.store(getauxval(AT_PHNUM), std::memory_order_release);
  mainProgramHeaders.store(getauxval(AT_PHDR), std::memory_order_release);
  // Two rebuilds at once would both choose the same spare table.
  static std::mutex rebuildMutex;
  std::lock_guard lock(rebuildMutex);
  // A crash is being recorded from its own table: a thread the recording could not stop must not
  // publish another one under it.
  if (published.load() == &crashTable) return crashTable.count;
  ImageTable* current = published.load();
  // The table a crash may be reading stays untouched while the other one is filled.
  ImageTable* next = current == &tables[0] ? &tables[1] : &tables[0];
  next->count = 0;
  dl_iterate_phdr(addImage, next);
  published.store(next);
  return next->count;
}

bool DZRUnwindImageTableRefreshFromLoader() {
  r_debug debug;
  if (!DZRUnwindReadMemory(reinterpret_cast<std::uintptr_t>(&_r_debug), &debug, sizeof debug)) return false;
  // An r_version below 1 means the structure has not been set up, and any state other than
  // RT_CONSISTENT means the list may be half-linked.
  if (debug.r_version < 1 || debug.r_state != r_debug::RT_CONSISTENT) {
    DZR_UNWIND_LOG_ERROR("The loader's list is being changed; keeping the image table");
    return false;
  }
  ImageTable* table = &crashTable;
  if (published.load() == table) return false;  // a second refresh would write under a reader
  table->count = 0;
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(debug.r_map);
  // The bound stops a cyclic or corrupt list from looping forever.
  for (int i = 0; i < kMaximumLoaderEntries && at != 0; ++i) {
    link_map entry;
    if (!DZRUnwindReadMemory(at, &entry, sizeof entry)) break;
    at = reinterpret_cast<std::uintptr_t>(entry.l_next);
    // A failing entry is skipped, unless the table is already full, in which case the walk stops.
    if (!addLoaderEntry(table, entry, i == 0) && table->count >= kUnwindImageTableCapacity) break;
  }
  // An empty result leaves the previous table published.
  if (table->count == 0) return false;
  published.store(table);
  return true;
}

// A linear scan in table order, where the first matching range wins; answers false before any
// table has been published.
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

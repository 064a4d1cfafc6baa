/*
 * Walks the loader's r_debug list at crash time, reading each link_map entry with safe reads and
 * turning it into a DZRElfMemoryImage and path in the caller's scratch, which is handed to the
 * visitor. The main executable is found through program-header values that
 * DZRElfRememberMainExecutable stores in two atomics at normal time. Every other object is read
 * from the ELF header at its load bias.
 */
#include "crash-reporter/capture/elf/DZRElfLoaderImages.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "crash-reporter/capture/safe/SafeMemory.h"

using crash_capture::SafeMemory;

namespace {

// Bounds the walk so that a corrupt or cyclic list cannot loop forever.
constexpr int kMaxLoaderEntries = 4096;

std::atomic<std::uint64_t> mainPhdr{0};
std::atomic<std::uint64_t> mainPhnum{0};

// The executable's load bias: AT_PHDR minus the link-time address of its PT_PHDR entry.
bool readMainExecutable(DZRElfMemoryImage* out) {
  std::uint64_t phdr = mainPhdr.load(std::memory_order_acquire);
  std::uint64_t phnum = mainPhnum.load(std::memory_order_acquire);
  if (phdr == 0 || phnum == 0 || phnum > 256) return false;
  std::uint64_t bias = 0;
  bool found = false;
  for (std::uint64_t i = 0; i < phnum && !found; i++) {
    Elf64_Phdr ph;
    if (!SafeMemory::read(phdr + i * sizeof ph, &ph, sizeof ph)) return false;
    if (ph.p_type == PT_PHDR) {
      // For example, headers at 0x555555554040 whose PT_PHDR has p_vaddr 0x40 give a bias of
      // 0x555555554000.
      bias = phdr - ph.p_vaddr;
      found = true;
    }
  }
  if (!found) return false;
  return DZRElfReadMemoryImage(bias, phdr, static_cast<std::uint32_t>(phnum), out);
}

void readExecutablePath(char* out, std::size_t capacity) {
  // One byte is kept back for the terminator, and a failed readlink (n of -1) leaves an empty
  // path.
  long n = syscall(SYS_readlink, "/proc/self/exe", out, capacity - 1);
  out[n > 0 ? n : 0] = '\0';
}

}  // namespace

void DZRElfRememberMainExecutable() {
  mainPhnum.store(getauxval(AT_PHNUM), std::memory_order_release);
  mainPhdr.store(getauxval(AT_PHDR), std::memory_order_release);
}

int DZRElfSafeWalkLoaderImages(DZRElfLoaderImageVisitor visitor, void* context, DZRElfLoaderImage* scratch) {
  if (visitor == nullptr || scratch == nullptr) return -1;
  r_debug debug;
  if (!SafeMemory::read(&_r_debug, &debug, sizeof debug)) return -1;
  if (debug.r_version < 1 || debug.r_state != r_debug::RT_CONSISTENT) return -1;
  int visited = 0;
  std::uint64_t at = reinterpret_cast<std::uint64_t>(debug.r_map);
  for (int i = 0; i < kMaxLoaderEntries && at != 0; i++) {
    link_map entry;
    if (!SafeMemory::read(at, &entry, sizeof entry)) break;
    // The next link is taken before the entry is parsed, so an entry that is skipped still moves
    // the walk on.
    at = reinterpret_cast<std::uint64_t>(entry.l_next);
    scratch->path[0] = '\0';
    if (entry.l_name != nullptr) {
      SafeMemory::copyString(entry.l_name, scratch->path, sizeof scratch->path);
    }
    bool ok;
    if (i == 0 && scratch->path[0] == '\0') {
      // The first entry is the executable; its name is empty.
      ok = readMainExecutable(&scratch->image);
      if (!ok) ok = DZRElfReadMemoryImageAtHeader(entry.l_addr, entry.l_addr, &scratch->image);
      readExecutablePath(scratch->path, sizeof scratch->path);
    } else {
      // A shared object's ELF header sits at its load bias (its first segment starts at address 0).
      ok = DZRElfReadMemoryImageAtHeader(entry.l_addr, entry.l_addr, &scratch->image);
    }
    // Images that cannot be read are skipped and not counted in the result.
    if (!ok) continue;
    visited++;
    if (!visitor(*scratch, context)) break;
  }
  return visited;
}

#pragma once
// What crash-time code learns about an image loaded in this process, read from its program headers in
// memory through safe copies. Async-signal-safe: no allocation, no locks, no loader calls.
#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "crash-reporter/capture/elf/DZRElfNotes.h"

// Images are tracked from the page that holds their lowest loadable segment, whatever the page size.
inline constexpr std::uint64_t kDZRElfImagePageSize = 4096;
inline std::uint64_t DZRElfTruncatePage(std::uint64_t v) { return v & ~(kDZRElfImagePageSize - 1); }
inline std::uint64_t DZRElfRoundUpPage(std::uint64_t v) {
  return (v + kDZRElfImagePageSize - 1) & ~(kDZRElfImagePageSize - 1);
}

struct DZRElfMemoryImage {
  std::uint64_t base = 0;        // load bias + the page of the lowest PT_LOAD address
  std::uint64_t size = 0;        // span of the PT_LOAD segments, whole pages
  std::uint64_t loadBias = 0;    // runtime address - link-time address
  std::uint64_t ehFrameHdr = 0;  // runtime address of PT_GNU_EH_FRAME, 0 when absent
  std::uint8_t buildId[kDZRElfMaxBuildIdLength] = {};
  std::uint32_t buildIdLength = 0;
};

inline constexpr std::uint32_t kDZRElfMaxProgramHeaders = 256;

// The image from its program header table at phdrAddress (phnum entries), loaded with loadBias, with every
// byte fetched through read(address, out, size) -> bool. Allocates nothing.
template <class Reader>
bool DZRElfReadImageWith(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum, Reader&& read,
                         DZRElfMemoryImage* out) {
  if (out == nullptr || phnum == 0 || phnum > kDZRElfMaxProgramHeaders) return false;
  *out = DZRElfMemoryImage{};
  out->loadBias = loadBias;
  std::uint64_t low = UINT64_MAX, high = 0;
  std::uint64_t notesAt[8];
  std::uint64_t notesSize[8], notesAlign[8];
  std::uint32_t notes = 0;
  for (std::uint32_t i = 0; i < phnum; i++) {
    Elf64_Phdr ph;
    if (!read(phdrAddress + std::uint64_t(i) * sizeof ph, &ph, sizeof ph)) return false;
    if (ph.p_type == PT_LOAD && ph.p_memsz > 0) {
      if (ph.p_vaddr < low) low = ph.p_vaddr;
      if (ph.p_vaddr + ph.p_memsz > high) high = ph.p_vaddr + ph.p_memsz;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      out->ehFrameHdr = loadBias + ph.p_vaddr;
    } else if (ph.p_type == PT_NOTE && notes < 8) {
      notesAt[notes] = loadBias + ph.p_vaddr;
      notesSize[notes] = ph.p_memsz;
      notesAlign[notes] = ph.p_align;
      notes++;
    }
  }
  if (low == UINT64_MAX || high <= low) return false;
  out->base = loadBias + DZRElfTruncatePage(low);
  out->size = DZRElfRoundUpPage(high) - DZRElfTruncatePage(low);
  for (std::uint32_t n = 0; n < notes && out->buildIdLength == 0; n++) {
    const std::uint64_t start = notesAt[n];
    auto readNote = [start, &read](std::uint64_t offset, void* dst, std::size_t size) {
      return read(start + offset, dst, size);
    };
    out->buildIdLength = static_cast<std::uint32_t>(
        DZRElfFindBuildIdNote(readNote, notesSize[n], notesAlign[n], out->buildId, sizeof out->buildId));
  }
  return true;
}

// From the program header table at phdrAddress (phnum entries) of an image loaded with loadBias.
bool DZRElfReadMemoryImage(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum,
                           DZRElfMemoryImage* out);

// From the ELF header at headerAddress; false when no readable 64-bit ELF header is there.
bool DZRElfReadMemoryImageAtHeader(std::uint64_t loadBias, std::uint64_t headerAddress, DZRElfMemoryImage* out);

// The build-id as lower-case hex into out (2 * kDZRElfMaxBuildIdLength + 1 bytes); empty when none.
void DZRElfMemoryImageBuildIdHex(const DZRElfMemoryImage& image, char* out);

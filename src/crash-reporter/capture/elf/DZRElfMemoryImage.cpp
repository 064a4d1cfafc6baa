#include "crash-reporter/capture/elf/DZRElfMemoryImage.h"

#include <elf.h>

#include "crash-reporter/capture/safe/SafeMemory.h"

using crash_capture::SafeMemory;

namespace {
constexpr std::uint32_t kMaxProgramHeaders = 256;
}

bool DZRElfReadMemoryImage(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum,
                           DZRElfMemoryImage* out) {
  if (out == nullptr || phnum == 0 || phnum > kMaxProgramHeaders) return false;
  *out = DZRElfMemoryImage{};
  out->loadBias = loadBias;
  std::uint64_t low = UINT64_MAX, high = 0;
  std::uint64_t notesAt[8];
  std::uint64_t notesSize[8], notesAlign[8];
  std::uint32_t notes = 0;
  for (std::uint32_t i = 0; i < phnum; i++) {
    Elf64_Phdr ph;
    if (!SafeMemory::read(phdrAddress + std::uint64_t(i) * sizeof ph, &ph, sizeof ph)) return false;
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
    auto read = [start](std::uint64_t offset, void* dst, std::size_t size) {
      return SafeMemory::read(start + offset, dst, size);
    };
    out->buildIdLength = static_cast<std::uint32_t>(
        DZRElfFindBuildIdNote(read, notesSize[n], notesAlign[n], out->buildId, sizeof out->buildId));
  }
  return true;
}

bool DZRElfReadMemoryImageAtHeader(std::uint64_t loadBias, std::uint64_t headerAddress, DZRElfMemoryImage* out) {
  Elf64_Ehdr eh;
  if (!SafeMemory::read(headerAddress, &eh, sizeof eh)) return false;
  if (eh.e_ident[EI_MAG0] != ELFMAG0 || eh.e_ident[EI_MAG1] != ELFMAG1 || eh.e_ident[EI_MAG2] != ELFMAG2 ||
      eh.e_ident[EI_MAG3] != ELFMAG3 || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  return DZRElfReadMemoryImage(loadBias, headerAddress + eh.e_phoff, eh.e_phnum, out);
}

void DZRElfMemoryImageBuildIdHex(const DZRElfMemoryImage& image, char* out) {
  DZRElfHexEncode(image.buildId, image.buildIdLength, out);
}

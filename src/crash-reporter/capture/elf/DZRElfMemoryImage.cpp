/*
 * Binds the generic program-header reader to SafeMemory, so each header and note word costs its
 * own fault-tolerant read, and adds an entry point that starts from an ELF header.
 */
#include "crash-reporter/capture/elf/DZRElfMemoryImage.h"

#include <elf.h>

#include "crash-reporter/capture/safe/SafeMemory.h"

using crash_capture::SafeMemory;

bool DZRElfReadMemoryImage(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum,
                           DZRElfMemoryImage* out) {
  auto read = [](std::uint64_t address, void* dst, std::size_t size) { return SafeMemory::read(address, dst, size); };
  return DZRElfReadImageWith(loadBias, phdrAddress, phnum, read, out);
}

bool DZRElfReadMemoryImageAtHeader(std::uint64_t loadBias, std::uint64_t headerAddress, DZRElfMemoryImage* out) {
  Elf64_Ehdr eh;
  if (!SafeMemory::read(headerAddress, &eh, sizeof eh)) return false;
  // The magic, the 64-bit class and an entry size equal to Elf64_Phdr must all hold, because the
  // table is stepped in Elf64_Phdr strides.
  if (eh.e_ident[EI_MAG0] != ELFMAG0 || eh.e_ident[EI_MAG1] != ELFMAG1 || eh.e_ident[EI_MAG2] != ELFMAG2 ||
      eh.e_ident[EI_MAG3] != ELFMAG3 || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  // e_phoff is relative to the header's own address.
  return DZRElfReadMemoryImage(loadBias, headerAddress + eh.e_phoff, eh.e_phnum, out);
}

void DZRElfMemoryImageBuildIdHex(const DZRElfMemoryImage& image, char* out) {
  DZRElfHexEncode(image.buildId, image.buildIdLength, out);
}

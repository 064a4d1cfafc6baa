#include "crash-reporter/capture/elf/DZRElfLoadedImage.h"

#include <cstring>
#include <vector>

#include "crash-reporter/capture/safe/SafeMemory.h"

using crash_capture::SafeMemory;

namespace {

// Note segments are a few hundred bytes; a larger one is read piece by piece as at crash time.
constexpr std::uint64_t kMaxCopiedNoteSegment = 64 * 1024;

// Bytes of this process copied once; reads outside every copy go through a safe read of their own.
class CopiedMemory {
 public:
  bool copy(std::uint64_t address, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    if (!SafeMemory::read(address, bytes.data(), bytes.size())) return false;
    copies_.push_back({address, std::move(bytes)});
    return true;
  }

  bool read(std::uint64_t address, void* destination, std::size_t size) const {
    for (const auto& copy : copies_) {
      if (address >= copy.address && size <= copy.bytes.size() && address - copy.address <= copy.bytes.size() - size) {
        std::memcpy(destination, copy.bytes.data() + (address - copy.address), size);
        return true;
      }
    }
    return SafeMemory::read(address, destination, size);
  }

 private:
  struct Copy {
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Copy> copies_;
};

}  // namespace

bool DZRElfReadLoadedImage(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum,
                           DZRElfMemoryImage* out) {
  CopiedMemory memory;
  if (phnum > 0 && phnum <= kDZRElfMaxProgramHeaders && memory.copy(phdrAddress, phnum * sizeof(Elf64_Phdr))) {
    for (std::uint32_t i = 0; i < phnum; i++) {
      Elf64_Phdr ph;
      memory.read(phdrAddress + std::uint64_t(i) * sizeof ph, &ph, sizeof ph);
      // A segment that cannot be copied whole is left to the reads of its parts, which answer as before.
      if (ph.p_type == PT_NOTE && ph.p_memsz > 0 && ph.p_memsz <= kMaxCopiedNoteSegment) {
        memory.copy(loadBias + ph.p_vaddr, ph.p_memsz);
      }
    }
  }
  auto read = [&memory](std::uint64_t address, void* dst, std::size_t size) { return memory.read(address, dst, size); };
  return DZRElfReadImageWith(loadBias, phdrAddress, phnum, read, out);
}

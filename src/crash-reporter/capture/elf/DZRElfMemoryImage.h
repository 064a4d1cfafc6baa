#pragma once
// What crash-time code learns about an image loaded in this process, read from its program headers in
// memory through safe copies. Async-signal-safe: no allocation, no locks, no loader calls.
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

// From the program header table at phdrAddress (phnum entries) of an image loaded with loadBias.
bool DZRElfReadMemoryImage(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum,
                           DZRElfMemoryImage* out);

// From the ELF header at headerAddress; false when no readable 64-bit ELF header is there.
bool DZRElfReadMemoryImageAtHeader(std::uint64_t loadBias, std::uint64_t headerAddress, DZRElfMemoryImage* out);

// The build-id as lower-case hex into out (2 * kDZRElfMaxBuildIdLength + 1 bytes); empty when none.
void DZRElfMemoryImageBuildIdHex(const DZRElfMemoryImage& image, char* out);

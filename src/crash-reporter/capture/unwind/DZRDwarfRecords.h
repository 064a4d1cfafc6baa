#pragma once
// Call-frame records of .eh_frame (CIE and FDE), parsed in place inside the bounds of their table, and
// the lookup of the FDE that covers a program counter through the image's .eh_frame_hdr.
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

struct DZRDwarfTableBounds {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;  // one past the last byte
};

struct DZRDwarfCIE {
  std::uint64_t length = 0;
  std::uint8_t version = 0;
  const char* augmentation = nullptr;  // in place, NUL-terminated inside the table
  std::uint8_t pointerEncoding = 0;
  std::uint8_t lsdaEncoding = 0xff;
  std::uint8_t personalityEncoding = 0xff;
  std::uint64_t personality = 0;
  std::uint64_t codeAlignmentFactor = 0;
  std::int64_t dataAlignmentFactor = 0;
  std::uint64_t returnAddressRegister = 0;
  bool signalFrame = false;
  bool hasAugmentationData = false;
  std::uintptr_t instructionsStart = 0;
  std::uintptr_t instructionsEnd = 0;
};

struct DZRDwarfFDE {
  std::uint64_t length = 0;
  std::uint32_t cieOffset = 0;
  std::uint64_t pcStart = 0;
  std::uint64_t pcRange = 0;
  std::uintptr_t instructionsStart = 0;
  std::uintptr_t instructionsEnd = 0;
};

bool DZRDwarfParseCIERecord(std::uintptr_t address, const DZRDwarfTableBounds& bounds, DZRDwarfCIE* cie);
// Parses the FDE at address and the CIE it names; both must lie inside bounds.
bool DZRDwarfParseFDERecord(std::uintptr_t address, const DZRDwarfTableBounds& bounds, DZRDwarfCIE* cie,
                            DZRDwarfFDE* fde);

// Finds and parses the FDE whose range holds pc, searching the image's .eh_frame_hdr table (or, when the
// header has no usable table, the .eh_frame it points at).
bool DZRDwarfFindFDE(const DZRUnwindImage& image, std::uint64_t pc, DZRDwarfCIE* cie, DZRDwarfFDE* fde);

}  // namespace crash_unwind

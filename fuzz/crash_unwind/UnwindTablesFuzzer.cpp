// Input: byte 0 is the size of the .eh_frame_hdr at the start of the tables, bytes 1-4 the program
// counter as an i32 relative to the tables' start, and the rest the tables themselves (header, then
// .eh_frame). The tables are copied to a buffer of exactly their size so any read past them is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crash-reporter/capture/unwind/DZRDwarfExpression.h"
#include "crash-reporter/capture/unwind/DZRDwarfUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

using namespace crash_unwind;

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

DZRUnwindImage image;

// Every address belongs to the one fabricated image.
bool findImage(std::uintptr_t, DZRUnwindImage* out) {
  *out = image;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  std::vector<std::uint8_t> tables(data + 5, data + size);
  const auto start = reinterpret_cast<std::uintptr_t>(tables.data());
  std::int32_t pcOffset;
  std::memcpy(&pcOffset, data + 1, 4);
  image = DZRUnwindImage{};
  image.loadAddress = start;
  image.ehFrameHdr = start;
  image.ehFrameHdrSize = data[0] < tables.size() ? data[0] : tables.size();
  image.tablesStart = start;
  image.tablesEnd = start + tables.size();
  DZRUnwindSetFindImageFunction(findImage);

  // A stack whose words point back into it and into the tables, for rules to read.
  std::uint64_t stack[64];
  for (std::size_t i = 0; i < 64; ++i) {
    stack[i] = i % 2 ? reinterpret_cast<std::uint64_t>(&stack[(i + 7) % 64]) : start + static_cast<std::uint64_t>(pcOffset) + i;
  }
  DZRThreadState registers{};
  for (std::uint32_t w = 0; w < kThreadStateWordCount; ++w) registers.words[w] = reinterpret_cast<std::uint64_t>(&stack[w]);
  registers.words[kRip] = start + static_cast<std::int64_t>(pcOffset);
  registers.words[kRsp] = reinterpret_cast<std::uint64_t>(&stack[0]);
  DZRUnwindContext cursor;
  DZRUnwindInit(&cursor, &registers);
  for (int i = 0; i < 32 && DZRUnwindNextFrame(&cursor); ++i) {
  }

  // Every record start the tables could hold, parsed and run directly.
  const DZRDwarfTableBounds bounds{image.tablesStart, image.tablesEnd};
  for (std::size_t offset = 0; offset < tables.size() && offset < 256; offset += 4) {
    DZRDwarfCIE cie;
    DZRDwarfFDE fde;
    if (DZRDwarfParseFDERecord(start + offset, bounds, &cie, &fde)) {
      DZRThreadState copy = registers;
      DZRDwarfStepResult result;
      DZRDwarfUnwindComputeRegisters(cie, fde, bounds.end, fde.pcStart + (fde.pcRange ? fde.pcRange - 1 : 0), &copy,
                                     &result);
    }
  }
  std::uint64_t value;
  DZRDwarfEvaluateExpression(start, start + tables.size(), registers, true, 0, &value);
  return 0;
}

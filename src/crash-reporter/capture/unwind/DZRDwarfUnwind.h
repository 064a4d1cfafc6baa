#pragma once
// One unwind step from DWARF call-frame information: find the FDE for the program counter, run the CIE's
// and the FDE's instructions up to it, and compute the caller's registers.
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRDwarfInstructions.h"
#include "crash-reporter/capture/unwind/DZRUnwindRegisters.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

struct DZRDwarfStepResult {
  bool signalFrame = false;  // the frame unwound was a signal trampoline: the caller's PC is exact
  bool endOfStack = false;   // the return address is undefined: the walk is complete
};

// lookupPc is the address whose rules apply: the interrupted instruction itself, or a return address
// minus one. On success registers hold the caller's frame.
bool DZRDwarfUnwindFrame(const DZRUnwindImage& image, std::uint64_t lookupPc, DZRThreadState* registers,
                         DZRDwarfStepResult* result);

// The pieces of a step, for callers that already hold the parsed records.
bool DZRDwarfUnwindComputeRegisters(const DZRDwarfCIE& cie, const DZRDwarfFDE& fde, std::uintptr_t tablesEnd,
                                    std::uint64_t lookupPc, DZRThreadState* registers, DZRDwarfStepResult* result);
bool DZRDwarfGetCFA(const DZRDwarfRow& row, std::uintptr_t tablesEnd, const DZRThreadState& registers,
                    std::uint64_t* cfa);

}  // namespace crash_unwind

#pragma once
// The register rules of one call frame and the interpreter of the call-frame instructions that build them.
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRDwarfRecords.h"
#include "crash-reporter/capture/unwind/DZRUnwindRegisters.h"

namespace crash_unwind {

enum DZRDwarfLocation : std::uint32_t {
  kLocationUnset = 0,           // keeps its value
  kLocationInCFA = 1,           // saved at CFA + value
  kLocationOffsetFromCFA = 2,   // the value is CFA + value
  kLocationInRegister = 3,      // value is a register number
  kLocationAtExpression = 4,    // saved at the address the expression at value computes
  kLocationIsExpression = 5,    // the value is what the expression at value computes
  kLocationUndefined = 6,       // not recoverable; for the return address: the end of the stack
};

struct DZRDwarfRule {
  std::uint32_t location;
  std::uint64_t value;
};

// CFA register number that marks a CFA given by an expression.
inline constexpr std::uint64_t kDwarfCFAIsExpression = 17;

struct DZRDwarfRow {
  std::uint64_t cfaRegister;
  std::int64_t cfaOffset;
  std::uintptr_t cfaExpression;  // the expression's ULEB128 length, or 0
  DZRDwarfRule rules[kDwarfRegisterCount];
};

inline constexpr std::uint32_t kDwarfRememberDepth = 8;

// Zero it before use. Fixed size, lives on the caller's stack.
struct DZRDwarfState {
  DZRDwarfRow row;
  DZRDwarfRow initial;  // the row after the CIE's instructions, for the restore instructions
  DZRDwarfRow remembered[kDwarfRememberDepth];
  std::uint32_t rememberedCount;
};

// Runs the instructions in [start, end) on state, for the rows whose location (relative to pcStart) is at
// most target; pass UINT64_MAX to run them all. False for an instruction it cannot run or a cut-short
// operand; state then holds what ran before.
bool DZRDwarfInstructionsEnumerate(std::uintptr_t start, std::uintptr_t end, const DZRDwarfCIE& cie,
                                   std::uint64_t pcStart, std::uint64_t target, DZRDwarfState* state);

}  // namespace crash_unwind

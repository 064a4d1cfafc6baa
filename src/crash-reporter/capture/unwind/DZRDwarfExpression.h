#pragma once
// The DWARF expression machine used by CFA and register rules: a fixed stack of 100 words.
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRUnwindRegisters.h"

namespace crash_unwind {

inline constexpr std::uint32_t kDwarfExpressionStackSize = 100;

struct DZRDwarfExpressionMachine {
  std::uint64_t stack[kDwarfExpressionStackSize];
  std::uint32_t depth;
  bool failed;  // a push onto a full stack or a pop of an empty one; ends the evaluation

  void push(std::uint64_t value);
  std::uint64_t pop();
};

// Evaluates the expression at expression (its ULEB128 length, then its bytes, all before tableEnd) over
// registers, with initialValue pushed first when pushInitialValue is set, and answers the top of the
// stack. False for a malformed or cut-short expression, an unknown opcode, a failed read, a stack over- or
// underflow, or more operations than a finite expression of that length could need (a branch loop).
bool DZRDwarfEvaluateExpression(std::uintptr_t expression, std::uintptr_t tableEnd, const DZRThreadState& registers,
                                bool pushInitialValue, std::uint64_t initialValue, std::uint64_t* result);

}  // namespace crash_unwind

/*
 * Performs one DWARF unwind step: it finds the FDE for a program counter, replays the CIE's and
 * the FDE's instructions into a row of register rules, computes the CFA and applies each rule to
 * build the caller's registers. Each rule reads the callee's registers, and *registers is replaced
 * only after every step has succeeded, so a failed step leaves the input untouched. The result
 * also tells whether the walk reached the end of the stack and whether the frame came from a
 * signal frame CIE.
 */
#include "crash-reporter/capture/unwind/DZRDwarfUnwind.h"

#include "crash-reporter/capture/unwind/DZRDwarfExpression.h"

namespace crash_unwind {

bool DZRDwarfGetCFA(const DZRDwarfRow& row, std::uintptr_t tablesEnd, const DZRThreadState& registers,
                    std::uint64_t* cfa) {
  if (row.cfaRegister == kDwarfCFAIsExpression) {
    if (!DZRDwarfEvaluateExpression(row.cfaExpression, tablesEnd, registers, false, 0, cfa)) {
      DZR_UNWIND_LOG_ERROR("Error: failed to compute CFA expression");
      return false;
    }
    return true;
  }
  // Otherwise the CFA is a register plus a signed offset: base 0x7000 with offset -16 gives
  // 0x6ff0, because the unsigned addition wraps.
  std::uint64_t base;
  if (!DZRDwarfGetRegister(registers, row.cfaRegister, &base)) return false;
  *cfa = base + static_cast<std::uint64_t>(row.cfaOffset);
  return true;
}

namespace {

// The caller's value of one register under its rule. A value that cannot be recovered fails the step
// rather than passing a made-up value to the frames above.
bool getSavedRegister(const DZRDwarfRule& rule, std::uint64_t cfa, std::uintptr_t tablesEnd,
                      const DZRThreadState& registers, std::uint64_t* value) {
  switch (rule.location) {
    case kLocationInCFA:
      // The rule's value is an offset from the CFA, and the saved word is read from there.
      if (!DZRUnwindReadWord(cfa + rule.value, value)) {
        DZR_UNWIND_LOG_ERROR("Error: Unable to read CFA value");
        return false;
      }
      return true;
    case kLocationOffsetFromCFA:
      *value = cfa + rule.value;
      return true;
    case kLocationInRegister:
      return DZRDwarfGetRegister(registers, rule.value, value);
    case kLocationAtExpression: {
      std::uint64_t address;
      if (!DZRDwarfEvaluateExpression(rule.value, tablesEnd, registers, true, cfa, &address)) {
        DZR_UNWIND_LOG_ERROR("Error: unable to evaluate expression");
        return false;
      }
      if (!DZRUnwindReadWord(address, value)) {
        DZR_UNWIND_LOG_ERROR("Error: Unable to read memory computed from expression");
        return false;
      }
      return true;
    }
    case kLocationIsExpression:
      if (!DZRDwarfEvaluateExpression(rule.value, tablesEnd, registers, true, cfa, value)) {
        DZR_UNWIND_LOG_ERROR("Error: unable to evaluate expression");
        return false;
      }
      return true;
    default:
      DZR_UNWIND_LOG_ERROR("Error: Unrecognized register save location 0x%x", rule.location);
      return false;
  }
}

}  // namespace

bool DZRDwarfUnwindComputeRegisters(const DZRDwarfCIE& cie, const DZRDwarfFDE& fde, std::uintptr_t tablesEnd,
                                    std::uint64_t lookupPc, DZRThreadState* registers, DZRDwarfStepResult* result) {
  *result = DZRDwarfStepResult{};
  // Zeroed so every rule starts as kLocationUnset and no rows are remembered.
  DZRDwarfState state{};
  // All of the CIE's instructions run (target UINT64_MAX); the row they leave is kept as the
  // initial row that restore instructions return to, and the remember stack is emptied for the
  // FDE.
  if (!DZRDwarfInstructionsEnumerate(cie.instructionsStart, cie.instructionsEnd, cie, fde.pcStart, UINT64_MAX,
                                     &state)) {
    DZR_UNWIND_LOG_ERROR("Error: Unable to run CIE instructions");
    return false;
  }
  state.initial = state.row;
  state.rememberedCount = 0;
  // Checked before the subtraction below, which would otherwise wrap to a huge target.
  if (lookupPc < fde.pcStart) {
    DZR_UNWIND_LOG_ERROR("Error: The FDE pcOffset value cannot be negative");
    return false;
  }
  // The FDE's instructions run only while their location is at most lookupPc's offset into the
  // function.
  if (!DZRDwarfInstructionsEnumerate(fde.instructionsStart, fde.instructionsEnd, cie, fde.pcStart,
                                     lookupPc - fde.pcStart, &state)) {
    DZR_UNWIND_LOG_ERROR("Error: Unable to run FDE instructions");
    return false;
  }
  std::uint64_t cfa;
  if (!DZRDwarfGetCFA(state.row, tablesEnd, *registers, &cfa)) {
    DZR_UNWIND_LOG_ERROR("Error: failed to get CFA");
    return false;
  }
  const std::uint64_t returnColumn = cie.returnAddressRegister;
  if (returnColumn >= kDwarfRegisterCount) {
    DZR_UNWIND_LOG_ERROR("Error: Unrecognized get register number %llu", returnColumn);
    return false;
  }
  // Rules read the unchanged callee registers while results go to a copy, so a register written
  // earlier in the loop never feeds a later rule.
  DZRThreadState caller = *registers;
  for (std::uint64_t reg = 0; reg < kDwarfRegisterCount; ++reg) {
    const DZRDwarfRule& rule = state.row.rules[reg];
    // Unset and undefined registers keep the callee's value in the caller.
    if (rule.location == kLocationUnset || rule.location == kLocationUndefined) continue;
    std::uint64_t value;
    if (!getSavedRegister(rule, cfa, tablesEnd, *registers, &value)) {
      DZR_UNWIND_LOG_ERROR("Error: Unable to assign DWARF registers");
      return false;
    }
    DZRDwarfSetRegister(caller, reg, value);
  }
  // The caller's stack pointer is set to the CFA, overriding any rule for that register.
  DZRThreadStateSetStackPointer(caller, cfa);
  std::uint64_t returnAddress = 0;
  // An undefined return address marks the outermost frame: the PC becomes 0 and endOfStack is set;
  // otherwise the PC is the return column's value, whether a rule restored it or it was kept from
  // the callee.
  if (state.row.rules[returnColumn].location == kLocationUndefined) {
    result->endOfStack = true;
  } else {
    DZRDwarfGetRegister(caller, returnColumn, &returnAddress);
  }
  DZRThreadStateSetPC(caller, returnAddress);
  // A step that leaves the stack pointer where it was would yield the same frame again, so it
  // fails.
  if (!result->endOfStack && DZRThreadStateGetStackPointer(caller) == DZRThreadStateGetStackPointer(*registers)) {
    DZR_UNWIND_LOG_ERROR("Error: Stack pointer hasn't changed");
    return false;
  }
  result->signalFrame = cie.signalFrame;
  *registers = caller;
  return true;
}

bool DZRDwarfUnwindFrame(const DZRUnwindImage& image, std::uint64_t lookupPc, DZRThreadState* registers,
                         DZRDwarfStepResult* result) {
  DZRDwarfCIE cie;
  DZRDwarfFDE fde;
  // The CIE and FDE are parsed first, then the step reuses DZRDwarfUnwindComputeRegisters with the
  // image's table end.
  if (!DZRDwarfFindFDE(image, lookupPc, &cie, &fde)) {
    DZR_UNWIND_LOG_ERROR("Unable to init FDE");
    return false;
  }
  if (!DZRDwarfUnwindComputeRegisters(cie, fde, image.tablesEnd, lookupPc, registers, result)) {
    DZR_UNWIND_LOG_ERROR("Failed to compute DWARF registers");
    return false;
  }
  return true;
}

}  // namespace crash_unwind

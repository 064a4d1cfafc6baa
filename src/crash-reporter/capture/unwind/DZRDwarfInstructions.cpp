/*
 * Runs the call frame instructions of a CIE or FDE, updating a DZRDwarfState's row of register
 * rules and its CFA rule until the location passes the target. The location counts from pcStart in
 * code units scaled by the CIE's code alignment factor. Each instruction advances it, sets one
 * register's rule, changes the CFA rule, or saves or restores the whole row on a bounded stack.
 * Expressions are not evaluated here: only the address of their length-prefixed block is kept, for
 * DZRDwarfEvaluateExpression. Rules for registers the unwinder does not track are read and
 * dropped, but such a register is refused as the CFA register or as the source of another
 * register's value.
 */
#include "crash-reporter/capture/unwind/DZRDwarfInstructions.h"

#include "crash-reporter/capture/unwind/DZRDwarfReader.h"

namespace crash_unwind {

namespace {

// Offsets scaled by the data alignment factor, wrapping like the machine instead of overflowing: tables that
// lie produce a wild offset, which the reads through it then refuse.
std::int64_t scaled(std::int64_t value, std::int64_t factor) {
  // With value 3 and factor -8 this gives -24; multiplying as unsigned wraps where a signed
  // product would be undefined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * static_cast<std::uint64_t>(factor));
}


// These are the DW_CFA_ encodings; the last three are primary opcodes, where the top two bits
// select the kind and the low six bits carry the register or delta.
enum : std::uint8_t {
  kCfaNop = 0x00, kCfaSetLoc = 0x01, kCfaAdvanceLoc1 = 0x02, kCfaAdvanceLoc2 = 0x03, kCfaAdvanceLoc4 = 0x04,
  kCfaOffsetExtended = 0x05, kCfaRestoreExtended = 0x06, kCfaUndefined = 0x07, kCfaSameValue = 0x08,
  kCfaRegister = 0x09, kCfaRememberState = 0x0a, kCfaRestoreState = 0x0b, kCfaDefCfa = 0x0c,
  kCfaDefCfaRegister = 0x0d, kCfaDefCfaOffset = 0x0e, kCfaDefCfaExpression = 0x0f, kCfaExpression = 0x10,
  kCfaOffsetExtendedSf = 0x11, kCfaDefCfaSf = 0x12, kCfaDefCfaOffsetSf = 0x13, kCfaValOffset = 0x14,
  kCfaValOffsetSf = 0x15, kCfaValExpression = 0x16, kCfaGnuWindowSave = 0x2d, kCfaGnuArgsSize = 0x2e,
  kCfaGnuNegativeOffsetExtended = 0x2f,
  kCfaAdvanceLoc = 0x40, kCfaOffset = 0x80, kCfaRestore = 0xc0,
};

// A rule for a register the unwinder does not track (vector and flag registers) is read and dropped.
void setRule(DZRDwarfState* state, std::uint64_t reg, std::uint32_t location, std::uint64_t value) {
  if (reg < kDwarfRegisterCount) state->row.rules[reg] = DZRDwarfRule{location, value};
}

void restoreRule(DZRDwarfState* state, std::uint64_t reg) {
  if (reg < kDwarfRegisterCount) state->row.rules[reg] = state->initial.rules[reg];
}

// Skips an expression block (ULEB128 length, then the bytes) and answers where it began.
bool skipBlock(DZRDwarfCursor& cursor, std::uintptr_t* blockStart) {
  *blockStart = cursor.position;
  // The recorded start is the block's ULEB128 length, the form DZRDwarfEvaluateExpression expects.
  std::uint64_t length;
  return cursor.readULEB128(&length) && cursor.skip(length);
}

bool runOne(DZRDwarfCursor& cursor, const DZRDwarfCIE& cie, std::uint64_t pcStart, std::uint64_t* location,
            DZRDwarfState* state, std::uint8_t opcode) {
  const std::uint64_t codeAlign = cie.codeAlignmentFactor;
  const std::int64_t dataAlign = cie.dataAlignmentFactor;
  std::uint64_t reg = 0, u = 0;
  std::int64_t s = 0;
  std::uintptr_t block = 0;
  // Primary opcodes are tested first: 0x45 advances by 5 × codeAlign, and 0x86 sets a rule for
  // register 6.
  switch (opcode & 0xc0) {
    case kCfaAdvanceLoc:
      *location += (opcode & 0x3f) * codeAlign;
      return true;
    case kCfaOffset:
      if (!cursor.readULEB128(&u)) return false;
      // The factored offset wraps as unsigned: 2 with dataAlign -8 stores -16 as its 64-bit
      // pattern.
      setRule(state, opcode & 0x3f, kLocationInCFA, u * static_cast<std::uint64_t>(dataAlign));
      return true;
    case kCfaRestore:
      // A register is restored to the rule held in initial, not to one remembered by
      // DW_CFA_remember_state.
      restoreRule(state, opcode & 0x3f);
      return true;
    default:
      break;
  }
  switch (opcode) {
    case kCfaNop:
      return true;
    case kCfaSetLoc: {
      const std::uint64_t address = cursor.readEncodedPointer(cie.pointerEncoding);
      // The absolute address, in the CIE's pointer encoding, becomes an offset from pcStart; one
      // before pcStart fails.
      if (address == kDwarfInvalidAddress || address < pcStart) return false;
      *location = address - pcStart;
      return true;
    }
    case kCfaAdvanceLoc1: {
      std::uint8_t delta;
      if (!cursor.readU8(&delta)) return false;
      *location += delta * codeAlign;
      return true;
    }
    case kCfaAdvanceLoc2: {
      std::uint16_t delta;
      if (!cursor.readU16(&delta)) return false;
      *location += delta * codeAlign;
      return true;
    }
    case kCfaAdvanceLoc4: {
      std::uint32_t delta;
      if (!cursor.readU32(&delta)) return false;
      *location += delta * codeAlign;
      return true;
    }
    case kCfaOffsetExtended:
      if (!cursor.readULEB128(&reg) || !cursor.readULEB128(&u)) return false;
      setRule(state, reg, kLocationInCFA, u * static_cast<std::uint64_t>(dataAlign));
      return true;
    case kCfaOffsetExtendedSf:
      // The _sf forms take a signed factored offset instead of an unsigned one.
      if (!cursor.readULEB128(&reg) || !cursor.readSLEB128(&s)) return false;
      setRule(state, reg, kLocationInCFA, static_cast<std::uint64_t>(scaled(s, dataAlign)));
      return true;
    case kCfaGnuNegativeOffsetExtended:
      if (!cursor.readULEB128(&reg) || !cursor.readULEB128(&u)) return false;
      // The operand is negated before scaling: 2 with dataAlign -8 gives -2 × -8 = 16.
      setRule(state, reg, kLocationInCFA, static_cast<std::uint64_t>(scaled(static_cast<std::int64_t>(0 - u), dataAlign)));
      return true;
    case kCfaValOffset:
      if (!cursor.readULEB128(&reg) || !cursor.readULEB128(&u)) return false;
      // In this form the register's value is the CFA plus the offset; it is not loaded from
      // memory.
      setRule(state, reg, kLocationOffsetFromCFA, u * static_cast<std::uint64_t>(dataAlign));
      return true;
    case kCfaValOffsetSf:
      if (!cursor.readULEB128(&reg) || !cursor.readSLEB128(&s)) return false;
      setRule(state, reg, kLocationOffsetFromCFA, static_cast<std::uint64_t>(scaled(s, dataAlign)));
      return true;
    case kCfaRestoreExtended:
      if (!cursor.readULEB128(&reg)) return false;
      restoreRule(state, reg);
      return true;
    case kCfaUndefined:
      if (!cursor.readULEB128(&reg)) return false;
      setRule(state, reg, kLocationUndefined, 0);
      return true;
    case kCfaSameValue:
      if (!cursor.readULEB128(&reg)) return false;
      // DW_CFA_same_value means the register is unchanged in the caller, and it is recorded as
      // kLocationUnset.
      setRule(state, reg, kLocationUnset, 0);
      return true;
    case kCfaRegister:
      if (!cursor.readULEB128(&reg) || !cursor.readULEB128(&u)) return false;
      // A tracked register cannot take its value from an untracked one, whose value could not be
      // looked up; a rule for an untracked target is dropped by setRule.
      if (reg < kDwarfRegisterCount && u >= kDwarfRegisterCount) return false;
      setRule(state, reg, kLocationInRegister, u);
      return true;
    case kCfaRememberState:
      // Remembered rows are bounded by kDwarfRememberDepth, and one more DW_CFA_remember_state
      // fails the run.
      if (state->rememberedCount >= kDwarfRememberDepth) return false;
      state->remembered[state->rememberedCount++] = state->row;
      return true;
    case kCfaRestoreState:
      // The remembered row includes the CFA rule, as compilers expect when they emit the pair around
      // an epilogue in the middle of a function.
      if (state->rememberedCount == 0) return false;
      state->row = state->remembered[--state->rememberedCount];
      return true;
    case kCfaDefCfa:
      // The offset here is not factored, and setting a register rule clears any CFA expression.
      if (!cursor.readULEB128(&reg) || !cursor.readULEB128(&u) || reg >= kDwarfRegisterCount) return false;
      state->row.cfaRegister = reg;
      state->row.cfaOffset = static_cast<std::int64_t>(u);
      state->row.cfaExpression = 0;
      return true;
    case kCfaDefCfaSf:
      if (!cursor.readULEB128(&reg) || !cursor.readSLEB128(&s) || reg >= kDwarfRegisterCount) return false;
      state->row.cfaRegister = reg;
      state->row.cfaOffset = scaled(s, dataAlign);
      state->row.cfaExpression = 0;
      return true;
    case kCfaDefCfaRegister:
      if (!cursor.readULEB128(&reg) || reg >= kDwarfRegisterCount) return false;
      state->row.cfaRegister = reg;
      // Only the register changes; the current offset is kept.
      state->row.cfaExpression = 0;
      return true;
    case kCfaDefCfaOffset:
      if (!cursor.readULEB128(&u)) return false;
      // Only the offset changes; the register, or the expression marker, is kept.
      state->row.cfaOffset = static_cast<std::int64_t>(u);
      return true;
    case kCfaDefCfaOffsetSf:
      if (!cursor.readSLEB128(&s)) return false;
      state->row.cfaOffset = scaled(s, dataAlign);
      return true;
    case kCfaDefCfaExpression:
      if (!skipBlock(cursor, &block)) return false;
      state->row.cfaRegister = kDwarfCFAIsExpression;
      state->row.cfaExpression = block;
      return true;
    case kCfaExpression:
      if (!cursor.readULEB128(&reg) || !skipBlock(cursor, &block)) return false;
      // DW_CFA_expression saves the register at the address its expression yields, while
      // DW_CFA_val_expression makes the result the value itself.
      setRule(state, reg, kLocationAtExpression, block);
      return true;
    case kCfaValExpression:
      if (!cursor.readULEB128(&reg) || !skipBlock(cursor, &block)) return false;
      setRule(state, reg, kLocationIsExpression, block);
      return true;
    case kCfaGnuArgsSize:
      // The argument size is read to move past it and is not used.
      return cursor.readULEB128(&u);
    case kCfaGnuWindowSave:
      DZR_UNWIND_LOG_ERROR("Error: Unimplemented DWARF instruction 0x%x", opcode);
      return false;
    default:
      DZR_UNWIND_LOG_ERROR("Error: Unrecognized DWARF instruction 0x%x", opcode);
      return false;
  }
}

}  // namespace

bool DZRDwarfInstructionsEnumerate(std::uintptr_t start, std::uintptr_t end, const DZRDwarfCIE& cie,
                                   std::uint64_t pcStart, std::uint64_t target, DZRDwarfState* state) {
  // An empty list (end equal to start) answers true and leaves state unchanged.
  if (state == nullptr || start < 4096 || end < start) return false;
  DZRDwarfCursor cursor{start, end};
  std::uint64_t location = 0;
  // The loop stops only once the location passes target, so instructions at target itself still
  // apply: after an advance to 0x8, a DW_CFA_def_cfa_offset still applies for target 0x10, but
  // nothing after an advance to 0x14 does.
  while (!cursor.atEnd() && location <= target) {
    std::uint8_t opcode;
    if (!cursor.readU8(&opcode)) return false;
    if (!runOne(cursor, cie, pcStart, &location, state, opcode)) {
      DZR_UNWIND_LOG_ERROR("Error: Failed to execute dwarf instruction 0x%x", opcode);
      return false;
    }
  }
  return true;
}

}  // namespace crash_unwind

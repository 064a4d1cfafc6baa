/*
 * Interprets DWARF stack-machine expressions over a fixed-size stack, which marks overflow and
 * underflow in a failed flag instead of faulting. DZRDwarfEvaluateExpression reads the ULEB128
 * length and narrows the cursor to the expression's bytes. It then loops, fetching an opcode and
 * handing it to step, which decodes the operands from the same cursor, takes registers from the
 * thread state and reads memory through the unwind read functions. Branches may move the cursor
 * only within the expression, and an operation budget proportional to its length stops any loop.
 * The answer is the top of the stack once the cursor ends exactly on the last byte.
 */
#include "crash-reporter/capture/unwind/DZRDwarfExpression.h"

#include "crash-reporter/capture/unwind/DZRDwarfReader.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

void DZRDwarfExpressionMachine::push(std::uint64_t value) {
  // Once failed is set, pushes are dropped and pops answer 0, so callers may check failed once
  // after a sequence of calls.
  if (failed || depth >= kDwarfExpressionStackSize) {
    failed = true;
    return;
  }
  stack[depth++] = value;
}

std::uint64_t DZRDwarfExpressionMachine::pop() {
  if (failed || depth == 0) {
    failed = true;
    return 0;
  }
  return stack[--depth];
}

namespace {

// These are the DWARF DW_OP_ encodings; the literal and breg families are given only by their
// first and last codes.
enum : std::uint8_t {
  kOpAddr = 0x03, kOpDeref = 0x06, kOpConst1u = 0x08, kOpConst1s = 0x09, kOpConst2u = 0x0a, kOpConst2s = 0x0b,
  kOpConst4u = 0x0c, kOpConst4s = 0x0d, kOpConst8u = 0x0e, kOpConst8s = 0x0f, kOpConstu = 0x10, kOpConsts = 0x11,
  kOpDup = 0x12, kOpDrop = 0x13, kOpOver = 0x14, kOpPick = 0x15, kOpSwap = 0x16, kOpRot = 0x17, kOpAbs = 0x19,
  kOpAnd = 0x1a, kOpDiv = 0x1b, kOpMinus = 0x1c, kOpMod = 0x1d, kOpMul = 0x1e, kOpNeg = 0x1f, kOpNot = 0x20,
  kOpOr = 0x21, kOpPlus = 0x22, kOpPlusUconst = 0x23, kOpShl = 0x24, kOpShr = 0x25, kOpShra = 0x26,
  kOpXor = 0x27, kOpBra = 0x28, kOpEq = 0x29, kOpGe = 0x2a, kOpGt = 0x2b, kOpLe = 0x2c, kOpLt = 0x2d,
  kOpNe = 0x2e, kOpSkip = 0x2f, kOpLit0 = 0x30, kOpLit31 = 0x4f, kOpBreg0 = 0x70, kOpBreg16 = 0x80,
  kOpBreg31 = 0x8f, kOpBregx = 0x92, kOpDerefSize = 0x94, kOpNop = 0x96,
};

// Each operation consumes at least one byte, so a straight-line expression of n bytes runs at most n
// operations; branches may revisit bytes, and this bounds how often.
constexpr std::uint64_t kOperationsPerByte = 64;

// Each width is read into a variable of that size and zero-extended into 64 bits; any width other
// than 1, 2, 4 or 8 fails the expression.
bool readSized(std::uint64_t address, std::uint8_t size, std::uint64_t* value) {
  std::uint8_t b1; std::uint16_t b2; std::uint32_t b4; std::uint64_t b8;
  switch (size) {
    case 1: if (!DZRUnwindReadMemory(address, &b1, 1)) return false; *value = b1; return true;
    case 2: if (!DZRUnwindReadMemory(address, &b2, 2)) return false; *value = b2; return true;
    case 4: if (!DZRUnwindReadMemory(address, &b4, 4)) return false; *value = b4; return true;
    case 8: if (!DZRUnwindReadMemory(address, &b8, 8)) return false; *value = b8; return true;
    default:
      DZR_UNWIND_LOG_ERROR("Error: unrecognized DW_OP_deref_size argument %x", size);
      return false;
  }
}

bool pushRegister(DZRDwarfExpressionMachine& m, const DZRThreadState& registers, std::uint64_t reg,
                  std::int64_t offset) {
  std::uint64_t value;
  // A register the unwinder does not track fails the whole expression instead of reading outside
  // the thread state.
  if (reg >= kDwarfRegisterCount) {
    DZR_UNWIND_LOG_ERROR("Error: DW_OP_breg invalid register number");
    return false;
  }
  DZRDwarfGetRegister(registers, reg, &value);
  // The offset is added with unsigned wrap: a register holding 0x7ffc1000 with offset -8 pushes
  // 0x7ffc0ff8.
  m.push(value + static_cast<std::uint64_t>(offset));
  return true;
}

// Runs one operation; false ends the evaluation as failed.
bool step(DZRDwarfCursor& cursor, std::uintptr_t start, DZRDwarfExpressionMachine& m,
          const DZRThreadState& registers, std::uint8_t op) {
  std::uint64_t a, b, c;
  std::int64_t s;
  if (op >= kOpLit0 && op <= kOpLit31) {
    // The literal's value is its distance from DW_OP_lit0: 0x35 pushes 5.
    m.push(op - kOpLit0);
    return true;
  }
  if (op >= kOpBreg0 && op <= kOpBreg31) {
    return cursor.readSLEB128(&s) && pushRegister(m, registers, op - kOpBreg0, s);
  }
  switch (op) {
    case kOpAddr:
    // All three read 8 bytes; with 64-bit stack entries, the signed form needs no extension.
    case kOpConst8u:
    case kOpConst8s:
      if (!cursor.readU64(&a)) return false;
      m.push(a);
      return true;
    case kOpConst1u: { std::uint8_t v; if (!cursor.readU8(&v)) return false; m.push(v); return true; }
    // The byte is sign-extended: 0xff pushes -1, all bits set.
    case kOpConst1s: { std::uint8_t v; if (!cursor.readU8(&v)) return false; m.push(static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(v)})); return true; }
    case kOpConst2u: { std::uint16_t v; if (!cursor.readU16(&v)) return false; m.push(v); return true; }
    case kOpConst2s: { std::int16_t v; if (!cursor.readI16(&v)) return false; m.push(static_cast<std::uint64_t>(std::int64_t{v})); return true; }
    case kOpConst4u: { std::uint32_t v; if (!cursor.readU32(&v)) return false; m.push(v); return true; }
    case kOpConst4s: { std::int32_t v; if (!cursor.readI32(&v)) return false; m.push(static_cast<std::uint64_t>(std::int64_t{v})); return true; }
    case kOpConstu: if (!cursor.readULEB128(&a)) return false; m.push(a); return true;
    case kOpConsts: if (!cursor.readSLEB128(&s)) return false; m.push(static_cast<std::uint64_t>(s)); return true;
    case kOpBregx:
      return cursor.readULEB128(&a) && cursor.readSLEB128(&s) && pushRegister(m, registers, a, s);
    case kOpDeref:
      a = m.pop();
      // A failed pop stops the step here, before address 0 is read.
      if (m.failed) return false;
      if (!DZRUnwindReadWord(a, &b)) {
        DZR_UNWIND_LOG_ERROR("Error: DW_OP_deref failed to read memory");
        return false;
      }
      m.push(b);
      return true;
    case kOpDerefSize: {
      std::uint8_t size;
      // The size operand is read before the pop, in the order the operation is encoded.
      if (!cursor.readU8(&size)) return false;
      a = m.pop();
      if (m.failed || !readSized(a, size, &b)) return false;
      m.push(b);
      return true;
    }
    // On an empty stack the pop fails and the pushes are dropped; the evaluation loop notices
    // through failed.
    case kOpDup: a = m.pop(); m.push(a); m.push(a); return true;
    case kOpDrop: m.pop(); return true;
    // The second entry is copied to the top: x y becomes x y x.
    case kOpOver: a = m.pop(); b = m.pop(); m.push(b); m.push(a); m.push(b); return true;
    case kOpPick: {
      std::uint8_t index;
      if (!cursor.readU8(&index)) return false;
      // The index counts down from the top, 0 being the top: at depth 3, index 2 copies stack[0].
      if (index >= m.depth) return false;
      m.push(m.stack[m.depth - 1 - index]);
      return true;
    }
    case kOpSwap: a = m.pop(); b = m.pop(); m.push(a); m.push(b); return true;
    // The top moves to third place and the other two move up: c b a (a on top) becomes a c b.
    case kOpRot: a = m.pop(); b = m.pop(); c = m.pop(); m.push(a); m.push(c); m.push(b); return true;
    // Negated in unsigned arithmetic: the most negative value stays itself instead of overflowing.
    case kOpAbs: a = m.pop(); m.push(static_cast<std::int64_t>(a) < 0 ? ~a + 1 : a); return true;
    case kOpNeg: a = m.pop(); m.push(~a + 1); return true;
    case kOpNot: a = m.pop(); m.push(~a); return true;
    case kOpPlusUconst:
      if (!cursor.readULEB128(&b)) return false;
      a = m.pop();
      m.push(a + b);
      return true;
    case kOpAnd: case kOpDiv: case kOpMinus: case kOpMod: case kOpMul: case kOpOr: case kOpPlus:
    case kOpShl: case kOpShr: case kOpShra: case kOpXor: case kOpEq: case kOpGe: case kOpGt: case kOpLe:
    case kOpLt: case kOpNe: {
      // Every binary operation computes below op top: with 10 under 3, DW_OP_minus pushes 7.
      a = m.pop();  // the top
      b = m.pop();  // the one below: the left operand
      if (m.failed) return false;
      const auto sa = static_cast<std::int64_t>(a), sb = static_cast<std::int64_t>(b);
      switch (op) {
        case kOpAnd: m.push(b & a); break;
        case kOpDiv:
          // Signed division fails on a zero divisor and on INT64_MIN / -1, whose quotient does not
          // fit in 64 bits.
          if (a == 0 || (sa == -1 && sb == INT64_MIN)) return false;
          m.push(static_cast<std::uint64_t>(sb / sa));
          break;
        case kOpMinus: m.push(b - a); break;
        // DW_OP_mod works on the unsigned values and fails on a zero divisor.
        case kOpMod: if (a == 0) return false; m.push(b % a); break;
        case kOpMul: m.push(b * a); break;
        case kOpOr: m.push(b | a); break;
        case kOpPlus: m.push(b + a); break;
        // A count of 64 or more is undefined for C++ shifts, so it gives 0, or all sign bits for
        // DW_OP_shra: -8 shifted by 70 gives -1.
        case kOpShl: m.push(a >= 64 ? 0 : b << a); break;
        case kOpShr: m.push(a >= 64 ? 0 : b >> a); break;
        case kOpShra: m.push(static_cast<std::uint64_t>(a >= 64 ? (sb < 0 ? -1 : 0) : sb >> a)); break;
        case kOpXor: m.push(b ^ a); break;
        // Comparisons are signed and push 1 or 0.
        case kOpEq: m.push(sb == sa); break;
        case kOpGe: m.push(sb >= sa); break;
        case kOpGt: m.push(sb > sa); break;
        case kOpLe: m.push(sb <= sa); break;
        case kOpLt: m.push(sb < sa); break;
        case kOpNe: m.push(sb != sa); break;
      }
      return true;
    }
    case kOpSkip:
    case kOpBra: {
      std::int16_t offset;
      if (!cursor.readI16(&offset)) return false;
      // The offset is read before the condition is popped, so a false DW_OP_bra falls through with
      // the cursor already past its operand.
      if (op == kOpBra && m.pop() == 0) return !m.failed;
      // The offset counts from just after the operand; the target may lie anywhere from the first
      // byte to the end itself, and landing on the end finishes the expression.
      const std::int64_t target = static_cast<std::int64_t>(cursor.position) + offset;
      if (target < static_cast<std::int64_t>(start) || target > static_cast<std::int64_t>(cursor.end)) return false;
      cursor.position = static_cast<std::uintptr_t>(target);
      return true;
    }
    case kOpNop:
      return true;
    default:
      // An unknown opcode's operand length is unknown too, so decoding cannot go on.
      DZR_UNWIND_LOG_ERROR("Error: Unrecognized DWARF expression opcode 0x%x", op);
      return false;
  }
}

}  // namespace

bool DZRDwarfEvaluateExpression(std::uintptr_t expression, std::uintptr_t tableEnd, const DZRThreadState& registers,
                                bool pushInitialValue, std::uint64_t initialValue, std::uint64_t* result) {
  // Like SafeMemory, any address below 4096 is refused.
  if (expression < 4096 || tableEnd <= expression || result == nullptr) {
    DZR_UNWIND_LOG_ERROR("Error: invalid inputs");
    return false;
  }
  DZR_UNWIND_LOG_DEBUG("starting at %p with initial value %lx", expression, initialValue);
  DZRDwarfCursor cursor{expression, tableEnd};
  std::uint64_t length;
  if (!cursor.readULEB128(&length)) return false;
  if (length == 0) {
    DZR_UNWIND_LOG_ERROR("Error: DWARF expression length is zero");
    return false;
  }
  // The expression must fit before tableEnd; narrowing cursor.end keeps every operand read inside
  // it.
  if (!cursor.has(length)) return false;
  cursor.end = cursor.position + length;
  const std::uintptr_t start = cursor.position;
  DZRDwarfExpressionMachine machine;
  // Only depth and failed need setting; stack entries above depth are never read.
  machine.depth = 0;
  machine.failed = false;
  if (pushInitialValue) machine.push(initialValue);
  // A 10-byte expression may run 640 operations before it is refused.
  std::uint64_t budget = length * kOperationsPerByte;
  while (!cursor.atEnd()) {
    std::uint8_t op;
    if (budget-- == 0 || !cursor.readU8(&op) || !step(cursor, start, machine, registers, op) || machine.failed) {
      return false;
    }
  }
  // Only an evaluation that finishes exactly on the last byte counts as complete.
  if (cursor.position != cursor.end) {
    DZR_UNWIND_LOG_ERROR("Error: DWARF expression hasn't completed execution");
    return false;
  }
  // An expression can leave nothing, for example by dropping its only value.
  if (machine.depth == 0) {
    DZR_UNWIND_LOG_ERROR("Error: failed to get DWARF expression result");
    return false;
  }
  *result = machine.stack[machine.depth - 1];
  return true;
}

}  // namespace crash_unwind

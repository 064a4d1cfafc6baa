// The call-frame instructions, one hand-assembled FDE per case, run over a real stack array: each case
// checks the caller's rsp, rip, rbx and rbp the rules compute.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "CfiFixtures.h"
#include "crash-reporter/capture/unwind/DZRDwarfUnwind.h"

using namespace crash_unwind;
using unwindtest::Bytes;

namespace {

// The FDE's first covered address. Each case sets rip, and the pc passed to the step, to kPcStart
// plus its pcOffset, so pcOffset chooses which row of the rules applies.
constexpr std::uint64_t kPcStart = 0x400000;

// What a register should hold after the step.
struct Want {
  // How the expected value is built. Unchanged expects the register's value from before the step.
  // StackWord expects the contents of stack[value], and StackAddress the address of stack[value].
  // Literal expects value itself.
  enum Kind { Unchanged, StackWord, StackAddress, Literal } kind = Unchanged;
  // For StackWord and StackAddress this is an index into the test's 32-word stack; for Literal it
  // is the exact expected value.
  std::uint64_t value = 0;
};
// A default Want is Unchanged, the same as the {} that the failing cases pass for registers they
// never check.
Want unchanged() { return {}; }
Want word(std::uint64_t index) { return {Want::StackWord, index}; }
Want address(std::uint64_t index) { return {Want::StackAddress, index}; }
Want literal(std::uint64_t value) { return {Want::Literal, value}; }

// One parameter of the suite: a name, an FDE instruction stream, the pc inside it, whether the
// step succeeds, and the caller's rsp, rip, rbx and rbp.
struct InstructionCase {
  const char* name;
  Bytes fde;
  // Added to kPcStart; rules that an advance instruction places later apply only once this offset
  // reaches them.
  std::uint64_t pcOffset;
  // When false, the four Want fields are never looked at, because the test only checks that the
  // state is untouched.
  bool ok;
  Want rsp, rip, rbx, rbp;
  // With these rules and rsp at &stack[0], the CFA is &stack[0] + 8 = &stack[1], and rip is read
  // from &stack[0], giving 0x7000. This is the address(1), word(0) baseline that most cases keep.
  Bytes cie = {0x0c, 0x07, 0x08, 0x90, 0x01};  // def_cfa rsp+8; rip at cfa-8
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const InstructionCase& c) { return os << c.name; }

class DwarfInstructionTest : public ::testing::TestWithParam<InstructionCase> {};

TEST_P(DwarfInstructionTest, ComputesTheCallersRegisters) {
  const InstructionCase& c = GetParam();
  // Each slot holds 0x7000 plus its index, so a loaded register shows which slot a rule read;
  // stack[2] is 0x7002.
  std::array<std::uint64_t, 32> stack;
  for (std::size_t i = 0; i < stack.size(); ++i) stack[i] = 0x7000 + i;
  // Real addresses inside the array: the step reads saved registers from them, and CFA and value
  // rules are checked against them.
  auto stackAddress = [&](std::uint64_t i) { return reinterpret_cast<std::uint64_t>(&stack[i]); };

  unwindtest::CfiSpec spec;
  spec.cieInstructions = c.cie;
  spec.fdeInstructions = c.fde;
  spec.pcStart = kPcStart;
  Bytes table;
  // Builds the CIE and then the FDE into table, returning the FDE's offset within it.
  const std::size_t fdeOffset = unwindtest::appendCfi(table, spec);
  // The bounds cover exactly the bytes just built, so the parser and the step may not read past
  // the table.
  const DZRDwarfTableBounds bounds{reinterpret_cast<std::uintptr_t>(table.data()),
                                   reinterpret_cast<std::uintptr_t>(table.data() + table.size())};
  DZRDwarfCIE cie;
  DZRDwarfFDE fde;
  // A case whose FDE cannot be parsed never reaches the step, so failure here stops the test.
  ASSERT_TRUE(DZRDwarfParseFDERecord(bounds.start + fdeOffset, bounds, &cie, &fde));
  EXPECT_EQ(fde.pcStart, kPcStart);

  DZRThreadState before{};
  // rsp and rbp point at different slots, so rules based on either register give different
  // results. DefCfaOnFramePointer expects address(6) from rbp at &stack[4].
  before.words[kRsp] = stackAddress(0);
  before.words[kRbp] = stackAddress(4);
  // Distinct values that no stack slot holds. The Register case expects r12's 0xcccc to turn up in
  // rbx.
  before.words[kRbx] = 0xbbbb;
  before.words[kR12] = 0xcccc;
  before.words[kRax] = 0x10;
  before.words[kRip] = kPcStart + c.pcOffset;
  // The step works on after in place, and before stays as the reference for unchanged registers
  // and for the failure check.
  DZRThreadState after = before;
  DZRDwarfStepResult result;
  // The pc passed is the same value as rip, and bounds.end limits how far the instructions may be
  // read.
  const bool ok = DZRDwarfUnwindComputeRegisters(cie, fde, bounds.end, kPcStart + c.pcOffset, &after, &result);
  // A result that differs from the case's ok stops the test, because the register checks would be
  // meaningless.
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    // A failed step must leave every word of the state as it was, with no partial update.
    for (std::uint32_t w = 0; w < kThreadStateWordCount; ++w) EXPECT_EQ(after.words[w], before.words[w]);
    return;
  }
  // Builds the expected value from the Want. For example, word(2) expects 0x7002, address(3)
  // expects &stack[3], and Unchanged expects the before value.
  auto expect = [&](const char* label, DZRThreadStateWord reg, const Want& want) {
    std::uint64_t expected = before.words[reg];
    if (want.kind == Want::StackWord) expected = stack[want.value];
    if (want.kind == Want::StackAddress) expected = stackAddress(want.value);
    if (want.kind == Want::Literal) expected = want.value;
    EXPECT_EQ(after.words[reg], expected) << label;
  };
  // Only these four registers are checked.
  expect("rsp", kRsp, c.rsp);
  expect("rip", kRip, c.rip);
  expect("rbx", kRbx, c.rbx);
  expect("rbp", kRbp, c.rbp);
}

// Operand bytes: ULEB/SLEB single bytes below 0x40 as written; 0x78 is SLEB -8, 0x7e is -2, 0x7f is -1.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, DwarfInstructionTest,
    ::testing::Values(
        InstructionCase{"CieRulesOnly", {}, 0, true, address(1), word(0), unchanged(), unchanged()},
        InstructionCase{"AdvanceLocBeforeTheRow", {0x41, 0x0e, 0x10, 0x86, 0x02}, 0, true, address(1), word(0),
                        unchanged(), unchanged()},
        InstructionCase{"AdvanceLocAtTheRow", {0x41, 0x0e, 0x10, 0x86, 0x02}, 1, true, address(2), word(1),
                        unchanged(), word(0)},
        InstructionCase{"AdvanceLoc1ThenAdvanceLocAccumulate", {0x02, 0x05, 0x0e, 0x10, 0x43, 0x0e, 0x18}, 7, true,
                        address(2), word(1), unchanged(), unchanged()},
        InstructionCase{"AdvanceLoc1ThenAdvanceLocAccumulateAtSecondRow",
                        {0x02, 0x05, 0x0e, 0x10, 0x43, 0x0e, 0x18}, 8, true, address(3), word(2), unchanged(),
                        unchanged()},
        InstructionCase{"AdvanceLoc2And4", {0x03, 0x00, 0x01, 0x0e, 0x10, 0x04, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x18},
                        0x100, true, address(2), word(1), unchanged(), unchanged()},
        InstructionCase{"SetLoc", {0x01, 0x04, 0x00, 0x40, 0, 0, 0, 0, 0, 0x0e, 0x10}, 4, true, address(2), word(1),
                        unchanged(), unchanged()},
        InstructionCase{"DefCfaOnFramePointer", {0x0c, 0x06, 0x10, 0x86, 0x02}, 0, true, address(6), word(5),
                        unchanged(), word(4)},
        InstructionCase{"DefCfaRegister", {0x0d, 0x06}, 0, true, address(5), word(4), unchanged(), unchanged()},
        InstructionCase{"DefCfaSf", {0x12, 0x07, 0x7e}, 0, true, address(2), word(1), unchanged(), unchanged()},
        InstructionCase{"DefCfaOffsetSf", {0x13, 0x7d}, 0, true, address(3), word(2), unchanged(), unchanged()},
        InstructionCase{"Offset", {0x0e, 0x18, 0x83, 0x03}, 0, true, address(3), word(2), word(0), unchanged()},
        InstructionCase{"OffsetExtended", {0x0e, 0x18, 0x05, 0x03, 0x02}, 0, true, address(3), word(2), word(1),
                        unchanged()},
        InstructionCase{"OffsetExtendedSf", {0x11, 0x03, 0x7e}, 0, true, address(1), word(0), word(3),
                        unchanged()},
        InstructionCase{"RestoreDropsAnFdeRule", {0x0e, 0x18, 0x83, 0x03, 0xc3}, 0, true, address(3), word(2),
                        unchanged(), unchanged()},
        InstructionCase{"RestoreBringsBackTheCieRule", {0x0e, 0x18, 0x90, 0x03, 0xd0}, 0, true, address(3),
                        word(2), unchanged(), unchanged()},
        InstructionCase{"RestoreExtended", {0x0e, 0x18, 0x90, 0x03, 0x06, 0x10}, 0, true, address(3), word(2),
                        unchanged(), unchanged()},
        InstructionCase{"RememberAndRestoreState",
                        {0x0e, 0x18, 0x83, 0x03, 0x0a, 0x0e, 0x08, 0xc3, 0x41, 0x0b}, 1, true, address(3), word(2),
                        word(0), unchanged()},
        InstructionCase{"RememberedRowStillAppliesBeforeRestore",
                        {0x0e, 0x18, 0x83, 0x03, 0x0a, 0x0e, 0x08, 0xc3, 0x41, 0x0b}, 0, true, address(1), word(0),
                        unchanged(), unchanged()},
        InstructionCase{"UndefinedReturnAddressEndsTheStack", {0x07, 0x10}, 0, true, address(1), literal(0),
                        unchanged(), unchanged()},
        InstructionCase{"SameValue", {0x0e, 0x18, 0x83, 0x03, 0x08, 0x03}, 0, true, address(3), word(2), unchanged(),
                        unchanged()},
        InstructionCase{"Register", {0x09, 0x03, 0x0c}, 0, true, address(1), word(0), literal(0xcccc), unchanged()},
        InstructionCase{"ValOffset", {0x14, 0x03, 0x01}, 0, true, address(1), word(0), address(0), unchanged()},
        InstructionCase{"ValOffsetSf", {0x15, 0x03, 0x7f}, 0, true, address(1), word(0), address(2), unchanged()},
        // CFA = rsp + 16 by expression (breg7 16).
        InstructionCase{"DefCfaExpression", {0x0f, 0x02, 0x77, 0x10}, 0, true, address(2), word(1), unchanged(),
                        unchanged()},
        // rbx saved at CFA - 16: { const1s -16; plus } on the pushed CFA.
        InstructionCase{"Expression", {0x0e, 0x18, 0x10, 0x03, 0x03, 0x09, 0xf0, 0x22}, 0, true, address(3),
                        word(2), word(1), unchanged()},
        InstructionCase{"ValExpression", {0x16, 0x03, 0x01, 0x35}, 0, true, address(1), word(0), literal(5),
                        unchanged()},
        InstructionCase{"GnuArgsSizeAndNops", {0x2e, 0x10, 0x00, 0x00}, 0, true, address(1), word(0), unchanged(),
                        unchanged()},
        InstructionCase{"RulesForUntrackedRegistersAreIgnored", {0x05, 0x11, 0x02, 0x07, 0x20}, 0, true, address(1),
                        word(0), unchanged(), unchanged()},
        InstructionCase{"UnknownOpcodeFails", {0x1c}, 0, false, {}, {}, {}, {}},
        InstructionCase{"WindowSaveFails", {0x2d}, 0, false, {}, {}, {}, {}},
        InstructionCase{"RestoreStateWithoutRememberFails", {0x0b}, 0, false, {}, {}, {}, {}},
        InstructionCase{"RememberStateTooDeepFails", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a}, 0,
                        false, {}, {}, {}, {}},
        InstructionCase{"DefCfaOnUnknownRegisterFails", {0x0c, 0x14, 0x08}, 0, false, {}, {}, {}, {}},
        InstructionCase{"CutShortOperandFails", {0x0c, 0x07}, 0, false, {}, {}, {}, {}},
        // The CFA in unmapped low memory: the return address cannot be read, and no made-up value is used.
        InstructionCase{"UnreadableSavedRegisterFails", {0x0c, 0x00, 0x08}, 0, false, {}, {}, {}, {}},
        InstructionCase{"StackPointerThatDoesNotMoveFails", {0x0e, 0x00, 0x90, 0x00}, 0, false, {}, {}, {}, {}},
        InstructionCase{"CieInstructionFailureFails", {}, 0, false, {}, {}, {}, {}, {0x1c}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

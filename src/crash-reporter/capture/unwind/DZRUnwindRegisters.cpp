/*
 * Maps DWARF register numbers onto thread-state words and fills a thread state from the ucontext a
 * signal handler receives. Both the get and the set go through DZRDwarfRegisterWord, so numbers 17
 * and above are logged and refused rather than used as indexes.
 */
#include "crash-reporter/capture/unwind/DZRUnwindRegisters.h"

#include <ucontext.h>

#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

namespace {
// Indexed by DWARF number, whose x86-64 order differs from the word order: DWARF 1 is rdx, and 16,
// the return-address column, is rip.
constexpr DZRThreadStateWord kDwarfToWord[kDwarfRegisterCount] = {
    kRax, kRdx, kRcx, kRbx, kRsi, kRdi, kRbp, kRsp, kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15, kRip};
}

bool DZRDwarfRegisterWord(std::uint64_t dwarfNumber, DZRThreadStateWord* word) {
  if (dwarfNumber >= kDwarfRegisterCount) return false;
  *word = kDwarfToWord[dwarfNumber];
  return true;
}

bool DZRDwarfGetRegister(const DZRThreadState& state, std::uint64_t dwarfNumber, std::uint64_t* value) {
  DZRThreadStateWord word;
  if (!DZRDwarfRegisterWord(dwarfNumber, &word)) {
    DZR_UNWIND_LOG_ERROR("Error: Unrecognized get register number %llu", dwarfNumber);
    return false;
  }
  *value = state.words[word];
  return true;
}

bool DZRDwarfSetRegister(DZRThreadState& state, std::uint64_t dwarfNumber, std::uint64_t value) {
  DZRThreadStateWord word;
  if (!DZRDwarfRegisterWord(dwarfNumber, &word)) {
    DZR_UNWIND_LOG_ERROR("Unrecognized set register number %llu", dwarfNumber);
    return false;
  }
  state.words[word] = value;
  return true;
}

void DZRThreadStateFromUcontext(const ucontext_t& context, DZRThreadState* state) {
  const greg_t* g = context.uc_mcontext.gregs;
  std::uint64_t* w = state->words;
  w[kRax] = g[REG_RAX]; w[kRbx] = g[REG_RBX]; w[kRcx] = g[REG_RCX]; w[kRdx] = g[REG_RDX];
  w[kRdi] = g[REG_RDI]; w[kRsi] = g[REG_RSI]; w[kRbp] = g[REG_RBP]; w[kRsp] = g[REG_RSP];
  w[kR8] = g[REG_R8]; w[kR9] = g[REG_R9]; w[kR10] = g[REG_R10]; w[kR11] = g[REG_R11];
  w[kR12] = g[REG_R12]; w[kR13] = g[REG_R13]; w[kR14] = g[REG_R14]; w[kR15] = g[REG_R15];
  w[kRip] = g[REG_RIP]; w[kRflags] = g[REG_EFL];
  // CSGSFS packs cs, gs and fs as 16-bit fields (cs lowest).
  const std::uint64_t segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  // For example, segments 0x0000002b00000033 give cs 0x33, gs 0 and fs 0x2b.
  w[kCs] = segments & 0xffff;
  w[kGs] = (segments >> 16) & 0xffff;
  w[kFs] = (segments >> 32) & 0xffff;
}

}  // namespace crash_unwind

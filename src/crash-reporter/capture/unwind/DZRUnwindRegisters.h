#pragma once
// The x86-64 thread state the unwinder works on, and the DWARF register numbering over it.
#include <cstdint>

struct ucontext_t;

namespace crash_unwind {

// 64-bit words in this order: rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8-r15, rip, rflags, cs, fs, gs.
enum DZRThreadStateWord : std::uint32_t {
  kRax, kRbx, kRcx, kRdx, kRdi, kRsi, kRbp, kRsp,
  kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15,
  kRip, kRflags, kCs, kFs, kGs, kThreadStateWordCount
};

struct DZRThreadState {
  std::uint64_t words[kThreadStateWordCount];
};

// DWARF numbers 0-16 (16 is the return-address column, rip).
inline constexpr std::uint64_t kDwarfRegisterCount = 17;
inline constexpr std::uint64_t kDwarfReturnAddressRegister = 16;

// The thread-state word of a DWARF register number; false for 17 and above.
bool DZRDwarfRegisterWord(std::uint64_t dwarfNumber, DZRThreadStateWord* word);
bool DZRDwarfGetRegister(const DZRThreadState& state, std::uint64_t dwarfNumber, std::uint64_t* value);
bool DZRDwarfSetRegister(DZRThreadState& state, std::uint64_t dwarfNumber, std::uint64_t value);

inline std::uint64_t DZRThreadStateGetPC(const DZRThreadState& s) { return s.words[kRip]; }
inline std::uint64_t DZRThreadStateGetStackPointer(const DZRThreadState& s) { return s.words[kRsp]; }
inline std::uint64_t DZRThreadStateGetFramePointer(const DZRThreadState& s) { return s.words[kRbp]; }
inline void DZRThreadStateSetPC(DZRThreadState& s, std::uint64_t v) { s.words[kRip] = v; }
inline void DZRThreadStateSetStackPointer(DZRThreadState& s, std::uint64_t v) { s.words[kRsp] = v; }
inline void DZRThreadStateSetFramePointer(DZRThreadState& s, std::uint64_t v) { s.words[kRbp] = v; }

// Copies the general registers a signal handler received into a thread state.
void DZRThreadStateFromUcontext(const ucontext_t& context, DZRThreadState* state);

}  // namespace crash_unwind

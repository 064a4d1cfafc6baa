#pragma once
// The stack unwinder: walks one thread's call stack frame by frame from a captured x86-64 register state.
// Async-signal-safe: no allocation, locks or stdio; the cursor lives on the caller's stack; memory outside
// the loaded unwind tables is read through the safe read of DZRUnwindSeams.h.
//
//   DZRUnwindContext cursor;
//   DZRUnwindInit(&cursor, &state);
//   while (DZRUnwindNextFrame(&cursor)) record(DZRUnwindGetPC(&cursor), DZRUnwindGetFrameRepeatCount(&cursor));
#include <cstdint>

#include "crash-reporter/capture/unwind/DZRUnwindRegisters.h"

namespace crash_unwind {

inline constexpr std::uint32_t kUnwindMaximumFrames = 600000;

// How the current frame was found.
enum DZRUnwindMethod : std::uint32_t {
  kUnwindMethodNone = 0,
  kUnwindMethodContext = 1,       // the captured frame itself
  kUnwindMethodCFI = 2,           // the image's DWARF call-frame information
  kUnwindMethodFramePointer = 3,  // the saved frame-pointer chain
  kUnwindMethodStackScan = 4,     // the first code address found on the stack
};

struct DZRUnwindContext {
  DZRThreadState registers;
  std::uint32_t frameCount;
  std::uint64_t lastFramePC;
  std::uint32_t repeatCount;
  // The current PC is an interrupted instruction (the captured frame, or the frame below a signal
  // trampoline), so its own rules apply; otherwise it is a return address and the call before it counts.
  bool pcIsExact;
  DZRUnwindMethod method;
  // The thread's stack [low, high) when known (0, 0 otherwise); frames from the frame pointer or the
  // stack scan must lie inside it.
  std::uint64_t stackLow;
  std::uint64_t stackHigh;
  // Only pc and stack pointer were known (a thread the kernel reported on): where a frame's rules need
  // the frame pointer, the walk scans the stack for the next return address instead of ending.
  bool framePointerUnknown;
};

// Zeroes the context and copies registers into it. False only for a null context or registers.
bool DZRUnwindInit(DZRUnwindContext* context, const DZRThreadState* registers);
void DZRUnwindSetStackBounds(DZRUnwindContext* context, std::uint64_t low, std::uint64_t high);
void DZRUnwindSetFramePointerUnknown(DZRUnwindContext* context);

// Produces the next frame: true when the context's registers now describe a valid frame. The first call
// produces the captured frame unchanged. The walk ends at the first step that cannot produce one.
bool DZRUnwindNextFrame(DZRUnwindContext* context);

std::uint64_t DZRUnwindGetPC(const DZRUnwindContext* context);
std::uint64_t DZRUnwindGetStackPointer(const DZRUnwindContext* context);
std::uint32_t DZRUnwindGetFrameRepeatCount(const DZRUnwindContext* context);
DZRUnwindMethod DZRUnwindGetFrameMethod(const DZRUnwindContext* context);

// Whether address lies in the code of a known image.
bool DZRUnwindIsAddressExecutable(std::uint64_t address);

}  // namespace crash_unwind

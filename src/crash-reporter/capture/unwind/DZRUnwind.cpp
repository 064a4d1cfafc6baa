#include "crash-reporter/capture/unwind/DZRUnwind.h"

#include <cstring>

#include "crash-reporter/capture/unwind/DZRDwarfUnwind.h"
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

namespace {

constexpr std::uint64_t kMinimumValidAddress = 4096;
// The stack scan reads at most this many words (each a system call).
constexpr std::uint64_t kMaximumScanWords = 16384;

bool invalidContext(const DZRUnwindContext* context) {
  return reinterpret_cast<std::uintptr_t>(context) < kMinimumValidAddress;
}

bool insideStack(const DZRUnwindContext* context, std::uint64_t address, std::uint64_t size) {
  if (context->stackHigh == 0) return true;
  return address >= context->stackLow && address <= context->stackHigh && size <= context->stackHigh - address;
}

bool DZRUnwindWithDwarf(DZRUnwindContext* context, std::uint64_t lookupPc, bool* crossedSignalFrame) {
  DZRUnwindImage image;
  if (!DZRUnwindFindImage(lookupPc, &image)) {
    DZR_UNWIND_LOG_ERROR("Unable to find binary for %p", lookupPc);
    return false;
  }
  if (image.ehFrameHdr < kMinimumValidAddress) {
    DZR_UNWIND_LOG_ERROR("Binary image at %p has no unwind info", image.loadAddress);
    return false;
  }
  // The tables are parsed in place; an image unloaded since the table was made would fault the parse.
  std::uint8_t probe[2];
  if (image.tablesEnd <= image.tablesStart || !DZRUnwindReadMemory(image.tablesStart, &probe[0], 1) ||
      !DZRUnwindReadMemory(image.tablesEnd - 1, &probe[1], 1)) {
    DZR_UNWIND_LOG_ERROR("Unwind info of the image at %p is no longer mapped", image.loadAddress);
    return false;
  }
  DZRDwarfStepResult result;
  if (!DZRDwarfUnwindFrame(image, lookupPc, &context->registers, &result)) return false;
  *crossedSignalFrame = result.signalFrame;
  return true;
}

bool DZRUnwindBPFrame(DZRUnwindContext* context) {
  const std::uint64_t fp = DZRThreadStateGetFramePointer(context->registers);
  const std::uint64_t sp = DZRThreadStateGetStackPointer(context->registers);
  // A frame pointer below the stack pointer, or off the thread's stack, is some other value in rbp.
  if (fp < sp || !insideStack(context, fp, 16)) {
    DZR_UNWIND_LOG_ERROR("Error: failed to read memory at address %p", fp);
    return false;
  }
  std::uint64_t words[2];
  if (!DZRUnwindReadMemory(fp, words, sizeof words)) {
    DZR_UNWIND_LOG_ERROR("Error: failed to read memory at address %p", fp);
    return false;
  }
  DZRThreadStateSetFramePointer(context->registers, words[0]);
  DZRThreadStateSetPC(context->registers, words[1]);
  DZRThreadStateSetStackPointer(context->registers, fp + 16);
  context->method = kUnwindMethodFramePointer;
  return true;
}

bool scanStack(DZRUnwindContext* context) {
  DZR_UNWIND_LOG_DEBUG("Attempting stack scan");
  const std::uint64_t sp = DZRThreadStateGetStackPointer(context->registers);
  std::uint64_t limit = DZRThreadStateGetFramePointer(context->registers);
  if (context->framePointerUnknown && limit < sp) limit = sp + kMaximumScanWords * 8;
  if (context->stackHigh != 0 && limit > context->stackHigh) limit = context->stackHigh;
  for (std::uint64_t i = 0, slot = sp; i < kMaximumScanWords && slot < limit && slot + 8 > slot; ++i, slot += 8) {
    std::uint64_t word;
    if (!DZRUnwindReadWord(slot, &word)) return false;
    DZR_UNWIND_LOG_DEBUG("Checking address %p => %p", slot, word);
    DZR_UNWIND_LOG_DEBUG("Checking for executable %p", word);
    if (DZRUnwindIsAddressExecutable(word)) {
      // The word was a return address: the caller's stack starts just above it.
      DZRThreadStateSetPC(context->registers, word);
      DZRThreadStateSetStackPointer(context->registers, slot + 8);
      context->method = kUnwindMethodStackScan;
      DZR_UNWIND_LOG_DEBUG("Stack scan successful");
      return true;
    }
  }
  return false;
}

bool DZRUnwindWithFramePointer(DZRUnwindContext* context, bool allowScan) {
  if (allowScan && scanStack(context)) return true;
  return DZRUnwindBPFrame(context);
}

// Steps 5-7: false when no strategy could produce the caller's registers.
bool DZRUnwindNextFrameUsingAllStrategies(DZRUnwindContext* context, bool* crossedSignalFrame) {
  const std::uint64_t pc = DZRThreadStateGetPC(context->registers);
  const std::uint64_t lookupPc = context->pcIsExact ? pc : pc - 1;
  if (lookupPc < kMinimumValidAddress) {
    // A call through a null (or tiny) function pointer: the callee never ran, so the return address the
    // call pushed is on top of the stack and every other register is still the caller's.
    if (context->frameCount == 1 && context->pcIsExact) {
      const std::uint64_t sp = DZRThreadStateGetStackPointer(context->registers);
      std::uint64_t returnAddress;
      if (DZRUnwindReadWord(sp, &returnAddress)) {
        DZRThreadStateSetPC(context->registers, returnAddress);
        DZRThreadStateSetStackPointer(context->registers, sp + 8);
        context->method = kUnwindMethodStackScan;
        return true;
      }
    }
    DZR_UNWIND_LOG_ERROR("PC is invalid");
    return false;
  }
  const DZRThreadState before = context->registers;
  if (DZRUnwindWithDwarf(context, lookupPc, crossedSignalFrame)) {
    context->method = kUnwindMethodCFI;
    return true;
  }
  context->registers = before;
  if (context->framePointerUnknown && DZRThreadStateGetFramePointer(context->registers) == 0 && scanStack(context)) {
    return true;
  }
  if (DZRThreadStateGetFramePointer(context->registers) == 0) {
    DZR_UNWIND_LOG_ERROR("FP is zero, aborting unwind");
    DZRThreadStateSetPC(context->registers, 0);
    return true;
  }
  if (!DZRUnwindWithFramePointer(context, context->frameCount == 1)) {
    DZR_UNWIND_LOG_ERROR("Unable to use frame pointer");
    return false;
  }
  return true;
}

}  // namespace

bool DZRUnwindInit(DZRUnwindContext* context, const DZRThreadState* registers) {
  if (invalidContext(context) || registers == nullptr) {
    DZR_UNWIND_LOG_ERROR("Error: invalid inputs");
    return false;
  }
  std::memset(context, 0, sizeof *context);
  context->registers = *registers;
  context->pcIsExact = true;
  return true;
}

void DZRUnwindSetStackBounds(DZRUnwindContext* context, std::uint64_t low, std::uint64_t high) {
  if (invalidContext(context) || high <= low) return;
  context->stackLow = low;
  context->stackHigh = high;
}

void DZRUnwindSetFramePointerUnknown(DZRUnwindContext* context) {
  if (!invalidContext(context)) context->framePointerUnknown = true;
}

bool DZRUnwindNextFrame(DZRUnwindContext* context) {
  if (invalidContext(context)) {
    DZR_UNWIND_LOG_ERROR("Error: invalid inputs");
    return false;
  }
  const std::uint64_t pc = DZRThreadStateGetPC(context->registers);
  const std::uint64_t sp = DZRThreadStateGetStackPointer(context->registers);
  // The crashed frame may have a pc of 0 (a call through a null function pointer): it is reported as it
  // is, and the next step finds its caller.
  const bool nullCallFrame = pc < kMinimumValidAddress && sp >= kMinimumValidAddress &&
                             (context->frameCount == 0 || (context->frameCount == 1 && context->pcIsExact));
  if ((pc < kMinimumValidAddress || sp < kMinimumValidAddress) && !nullCallFrame) {
    if (context->frameCount == 0) {
      DZR_UNWIND_LOG_ERROR("Cancelling unwind for thread with invalid PC/SP");
    } else {
      DZR_UNWIND_LOG_ERROR("Error: thread PC/SP invalid before unwind");
    }
    return false;
  }
  if (context->frameCount >= kUnwindMaximumFrames) {
    DZR_UNWIND_LOG_ERROR("Exceeded maximum number of frames");
    DZR_UNWIND_LOG_ERROR("Failed to advance to the next frame");
    return false;
  }
  bool crossedSignalFrame = false;
  if (context->frameCount > 0) {
    if (!DZRUnwindNextFrameUsingAllStrategies(context, &crossedSignalFrame)) {
      DZR_UNWIND_LOG_ERROR("Failed to advance to the next frame");
      return false;
    }
    context->pcIsExact = crossedSignalFrame;
  } else {
    context->method = kUnwindMethodContext;
  }
  const std::uint64_t newPc = DZRThreadStateGetPC(context->registers);
  const std::uint64_t newSp = DZRThreadStateGetStackPointer(context->registers);
  if (newPc < kMinimumValidAddress && !(nullCallFrame && context->frameCount == 0)) return false;
  if (newSp < kMinimumValidAddress) {
    DZR_UNWIND_LOG_ERROR("Error: SP (%p) isn't a valid pointer", newSp);
    return false;
  }
  // Every caller's frame lies above its callee's; a step that does not move up is a loop in a corrupt
  // stack. A signal trampoline is the exception: it leads from the handler's stack to the interrupted one.
  if (context->frameCount > 0 && !crossedSignalFrame && newSp <= sp) {
    DZR_UNWIND_LOG_ERROR("Error: SP (%p) did not move up the stack", newSp);
    return false;
  }
  context->repeatCount = (context->frameCount > 0 && newPc == context->lastFramePC) ? context->repeatCount + 1 : 0;
  context->frameCount += 1;
  context->lastFramePC = newPc;
  return true;
}

std::uint64_t DZRUnwindGetPC(const DZRUnwindContext* context) {
  return invalidContext(context) ? 0 : DZRThreadStateGetPC(context->registers);
}

std::uint64_t DZRUnwindGetStackPointer(const DZRUnwindContext* context) {
  return invalidContext(context) ? 0 : DZRThreadStateGetStackPointer(context->registers);
}

std::uint32_t DZRUnwindGetFrameRepeatCount(const DZRUnwindContext* context) {
  return invalidContext(context) ? 0 : context->repeatCount;
}

DZRUnwindMethod DZRUnwindGetFrameMethod(const DZRUnwindContext* context) {
  return invalidContext(context) ? kUnwindMethodNone : context->method;
}

bool DZRUnwindIsAddressExecutable(std::uint64_t address) {
  DZRUnwindImage image;
  return DZRUnwindFindImage(address, &image);
}

}  // namespace crash_unwind

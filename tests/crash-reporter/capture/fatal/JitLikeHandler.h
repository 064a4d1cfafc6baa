#pragma once
// A JIT's fault handler for tests, installed the way the web view's engine installs its own (SIGSEGV, no
// alternate stack), in front of whatever is there, which it keeps. Its pages:
//   - owned: a fault there is its own; it makes the page usable and the instruction runs again;
//   - trapping: a fault of loadThroughRax there is its own; it sends the thread past the load (as a JIT
//     sends a failed bounds check to code that throws), which then reads 7;
//   - claimed: it says a fault there is its own, and changes nothing.
// Any other fault goes to the handler it found installed. Once broken, it faults itself while it looks
// at any fault.
namespace jit_like {

void install();
volatile char* ownedPage();
// Makes the owned page inaccessible again, so that the next access to it is a fault the handler owns.
void rearmOwnedPage();
volatile char* trappingPage();
volatile char* claimedPage();
void breakIt();

// One load instruction of a known length, so that the handler can step over it.
int loadThroughRax(const volatile char* address);

}  // namespace jit_like

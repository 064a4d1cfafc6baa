// Compiled with -O2 -fomit-frame-pointer: frames the unwinder can only cross with the call-frame
// information, as in every system library.
#include "UnwindChildFrames.h"

extern "C" {

__attribute__((noinline)) int omitLeaf(volatile int* target) {
  *target = 7;  // target is unmapped: the fault
  asm volatile("" ::: "memory");
  return *target + 1;
}

__attribute__((noinline)) int omitMiddle(volatile int* target) {
  volatile char padding[96];
  padding[0] = 1;
  const int value = omitLeaf(target);
  asm volatile("" ::: "memory");
  return value + padding[0];
}

}  // extern "C"

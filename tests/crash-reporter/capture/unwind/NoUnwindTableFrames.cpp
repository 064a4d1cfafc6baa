// Compiled without unwind tables and with frame pointers: frames only the frame-pointer chain can cross.
#include "UnwindChildFrames.h"

extern "C" {

__attribute__((noinline)) int noTableLeaf(volatile int* target) {
  *target = 9;  // target is unmapped: the fault
  asm volatile("" ::: "memory");
  return *target + 1;
}

__attribute__((noinline)) int noTableMiddle(volatile int* target) {
  const int value = noTableLeaf(target);
  asm volatile("" ::: "memory");
  return value + 1;
}

}  // extern "C"

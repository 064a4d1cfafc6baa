// A library the crash matrix host loads long after start-up, with a fault of its own: its frame has to
// be unwound and named although the library did not exist when the crash capture was set up.
#include "CrashMatrixPlugin.h"

// The crash is deliberate: the undefined-behaviour sanitizer must let it happen.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) int crash_matrix_plugin_fault(int value) {
  volatile int* volatile nowhere = nullptr;
  *nowhere = value;
  asm volatile("");  // no tail position: the write is the last thing this frame does before returning
  return value + 1;
}

#pragma once
// The writing side of the (thread id → queue label) table that Dispatch.h exposes to the crash reporter.
#include <cstdint>

namespace platform::dispatch::detail {

// Kernel id of the calling thread (cached per thread).
std::int64_t currentTid();

// Publishes the label of the queue the calling thread now runs; nullptr or "" clears it.
void publishThreadLabel(const char* label);

}  // namespace platform::dispatch::detail

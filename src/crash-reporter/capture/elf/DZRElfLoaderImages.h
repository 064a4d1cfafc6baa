#pragma once
// The loader's own list of loaded objects (r_debug / link_map), walked at crash time with safe reads.
// Unlike dl_iterate_phdr and dladdr it takes no loader lock, so it works even when the crash happened
// inside dlopen. Async-signal-safe.
#include <cstddef>
#include <cstdint>

#include "crash-reporter/capture/elf/DZRElfMemoryImage.h"

inline constexpr std::size_t kDZRElfMaxPathLength = 1024;

struct DZRElfLoaderImage {
  DZRElfMemoryImage image;
  char path[kDZRElfMaxPathLength];  // the main executable's is read from /proc/self/exe; may be empty
};

// Called for each image in the loader's order; return false to stop the walk.
using DZRElfLoaderImageVisitor = bool (*)(const DZRElfLoaderImage& image, void* context);

// Walks the list and answers the number of images visited, or -1 when the list cannot be read or the loader
// is in the middle of changing it. image is caller-provided scratch (it is large for a signal stack).
int DZRElfSafeWalkLoaderImages(DZRElfLoaderImageVisitor visitor, void* context, DZRElfLoaderImage* scratch);

// Remembers where the main executable's program headers are, for crash time (the loader's entry for a
// non-PIE executable has no usable address). Called once at normal time; safe to call again.
void DZRElfRememberMainExecutable();

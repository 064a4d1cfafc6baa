#pragma once
// Normal-time reading of an image the loader holds: the same answer as DZRElfReadMemoryImage, with the
// program header table and each note segment copied in one safe read apiece instead of one per header and
// note word, so that a scan of every loaded image costs a few system calls per image. Not for crash time:
// it allocates.
#include <cstdint>

#include "crash-reporter/capture/elf/DZRElfMemoryImage.h"

bool DZRElfReadLoadedImage(std::uint64_t loadBias, std::uint64_t phdrAddress, std::uint32_t phnum,
                           DZRElfMemoryImage* out);

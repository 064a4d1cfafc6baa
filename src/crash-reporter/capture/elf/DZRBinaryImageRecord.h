#pragma once
// The images of this run as the report folder records them: "binary_images.dzrecord" gets one "load" or
// "unload" line per image event ("path", "uuid" = build-id hex, "base", "size"), and the metadata file an
// "executable" section. The next launch symbolizes the report's frames from these lines.
#include <cstddef>

#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/elf/DZRBinaryImages.h"

// Seconds between two checks for images loaded or unloaded since the last scan.
inline constexpr double kDZRBinaryImagePollInterval = 2.0;

// One "load" or "unload" line.
void DZRBinaryImageWriteEvent(DZRFile* file, const DZRBinaryImageEvent& event);

// The "executable" section: "architecture", "uuid", "base", "size", "encrypted". False (nothing written)
// for a null file or when the executable cannot be found.
bool DZRBinaryImageRecordDetails(DZRFile* file);

// Rescans and appends the events to the file at path (opened and closed for the call). Answers the number
// of lines written; a file that cannot be opened loses the lines, the table is still updated.
std::size_t DZRBinaryImageAppendChanges(const char* path);

// The context's installer: starts the context's binary-images file afresh with a "load" line for every
// loaded image, then checks for changes every kDZRBinaryImagePollInterval seconds on the binary-images
// queue for the rest of the process's life.
void DZRBinaryImageInit();

// Crash time (async-signal-safe): appends a "load" line to the file at path for every image in the
// loader's list that the table does not hold (loaded since the last check), so the next launch can still
// symbolize its frames. Answers the number of lines written, or -1 when the loader's list is unreadable.
int DZRBinaryImageSafeRecordUntrackedImages(const char* path);

/*
 * Records image loads and unloads, and the main executable's details, as sections of a DZRFile so
 * a report's frames can be symbolized on a later launch. At normal time
 * DZRBinaryImageAppendChanges takes the events of DZRBinaryImageRescan and writes each through
 * writeImageLine; DZRBinaryImageInit runs it once after deleting the old file, then starts a
 * repeating timer that runs it again. At crash time DZRBinaryImageSafeRecordUntrackedImages walks
 * the loader's list instead, writing only images whose base the table does not hold, so lines from
 * the last rescan are not repeated.
 */
#include "crash-reporter/capture/elf/DZRBinaryImageRecord.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/elf/DZRElfLoaderImages.h"

namespace {

#if defined(__x86_64__)
// Fixed at compile time from the target, so the "architecture" entry names the build's CPU, not
// the file's ELF machine field.
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

// Every image line has the same shape: a section named section, holding one hash with path, uuid,
// base and size, closed in reverse order of opening.
void writeImageLine(DZRFile* file, const char* section, const char* path, const char* buildId, std::uint64_t base,
                    std::uint64_t size) {
  DZRFileWriteSectionStart(file, section);
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryString(file, "path", path);
  DZRFileWriteHashEntryString(file, "uuid", buildId);
  DZRFileWriteHashEntryUint64(file, "base", base);
  DZRFileWriteHashEntryUint64(file, "size", size);
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

// Shared with the crash-time walk callback: the file it writes into and how many lines it has
// written so far.
struct UntrackedRecording {
  DZRFile* file;
  int written;
};

}  // namespace

// A null file is ignored without logging, unlike DZRBinaryImageRecordDetails.
void DZRBinaryImageWriteEvent(DZRFile* file, const DZRBinaryImageEvent& event) {
  if (file == nullptr) return;
  const auto& d = event.details;
  writeImageLine(file, event.added ? "load" : "unload", d.path.c_str(), d.buildId.c_str(), d.node.baseAddress,
                 d.node.size);
}

bool DZRBinaryImageRecordDetails(DZRFile* file) {
  if (file == nullptr) {
    DZR_SDK_LOG_ERROR("Error: file is invalid");
    return false;
  }
  auto executable = DZRBinaryImageMainExecutable();
  if (!executable) return false;
  DZRFileWriteSectionStart(file, "executable");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryString(file, "architecture", kArchitecture);
  DZRFileWriteHashEntryString(file, "uuid", executable->buildId.c_str());
  DZRFileWriteHashEntryUint64(file, "base", executable->node.baseAddress);
  DZRFileWriteHashEntryUint64(file, "size", executable->node.size);
  // Always written as false.
  DZRFileWriteHashEntryBoolean(file, "encrypted", false);
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
  return true;
}

// The rescan runs, and the table changes, before the path is checked, so an unopenable or null
// path loses only the lines.
std::size_t DZRBinaryImageAppendChanges(const char* path) {
  auto events = DZRBinaryImageRescan();
  for (const auto& event : events) {
    // An event the table could not take is still written to the file below; only the crash-time
    // lookup misses it.
    if (!event.tracked) {
      DZR_SDK_LOG_ERROR("Error: Unable to track a %s node %p", event.added ? "loaded" : "unloaded",
                        reinterpret_cast<const void*>(event.details.node.baseAddress));
    }
  }
  if (events.empty()) return 0;
  DZRFile file;
  if (path == nullptr || !DZRFileInitWithPath(&file, path, true)) {
    DZR_SDK_LOG_ERROR("Error: unable to open binary image log file");
    return 0;
  }
  for (const auto& event : events) DZRBinaryImageWriteEvent(&file, event);
  DZRFileClose(&file);
  return events.size();
}

void DZRBinaryImageInit() {
  // Without a context there is no path, and the function returns before the main executable is
  // remembered or the timer starts.
  DZRReadOnlyContext* context = DZRContextReadOnly();
  const char* path = context != nullptr ? context->binaryImage.path : nullptr;
  if (path == nullptr) {
    DZR_SDK_LOG_ERROR("Error: Unable to open the binary image log file during init");
    return;
  }
  DZRElfRememberMainExecutable();
  // A failed delete is logged but does not stop setup, so lines may follow what an earlier run
  // left.
  if (!DZRUnlinkIfExists(path)) {
    DZR_SDK_LOG_ERROR("Unable to reset the binary image log file %s", std::strerror(errno));
  }
  // The first check reports every image loaded so far, so the file starts complete.
  DZRBinaryImageAppendChanges(path);
  // The timer lives in a heap shared_ptr that is never freed, so polling runs for the rest of the
  // process; the lambda keeps only the path pointer, which must stay valid that long.
  static auto* poller = new std::shared_ptr<platform::dispatch::Timer>(platform::dispatch::Timer::make(
      DZRContextBinaryImagesQueue(), platform::dispatch::Deadline::in(kDZRBinaryImagePollInterval),
      kDZRBinaryImagePollInterval, 0.1, [path] { DZRBinaryImageAppendChanges(path); }));
  (*poller)->resume();
}

int DZRBinaryImageSafeRecordUntrackedImages(const char* path) {
  if (path == nullptr) return -1;
  DZRFile file;
  bool opened = false;
  UntrackedRecording recording{&file, 0};
  DZRElfLoaderImage scratch;
  struct Context {
    UntrackedRecording* recording;
    const char* path;
    bool* opened;
  } context{&recording, path, &opened};
  int walked = DZRElfSafeWalkLoaderImages(
      [](const DZRElfLoaderImage& image, void* data) {
        auto* c = static_cast<Context*>(data);
        // Images the table holds were already written by a normal-time rescan.
        if (DZRBinaryImageSafeIsTracked(image.image.base)) return true;
        // Opened only once an image needs a line, so a complete table costs no file access.
        if (!*c->opened) {
          // Returning false when the file cannot be opened ends the walk, and the function reports
          // zero lines rather than an error.
          if (!DZRFileInitWithPath(c->recording->file, c->path, false)) return false;
          *c->opened = true;
        }
        // A stack buffer, since nothing may allocate at crash time.
        char buildId[2 * kDZRElfMaxBuildIdLength + 1];
        DZRElfMemoryImageBuildIdHex(image.image, buildId);
        writeImageLine(c->recording->file, "load", image.path, buildId, image.image.base, image.image.size);
        c->recording->written++;
        return true;
      },
      &context, &scratch);
  if (opened) DZRFileClose(&file);
  // A negative walk result means the loader's list could not be read; otherwise the count of lines
  // written is returned.
  return walked < 0 ? -1 : recording.written;
}

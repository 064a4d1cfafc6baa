/*
 * Sets up, once per process, the crash context that the handlers read. DZRContextInitialize sizes
 * and creates a guarded allocator, then places the read-only context, the writable context and two
 * stacks in it and publishes them through atomics. It copies every record path into the read-only
 * region, writes the metadata file and runs the handler installers unless a debugger is attached.
 * Finally it marks the context initialized and write-protects it. The crash-flag functions below
 * read the published pointers, and they do nothing or answer false while those pointers are null.
 */
#include "crash-reporter/capture/DZRContext.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/capture/safe/RawFile.h"
#include "crash-reporter/capture/safe/SafeMemory.h"
#include "platform/clock/Clock.h"
#include "platform/process/ProcessInfo.h"

namespace {

// Stored with release and loaded with acquire in the accessors, so a reader that sees a pointer
// also sees the object that was placement-constructed before the store.
std::atomic<DZRReadOnlyContext*> readOnlyContext{nullptr};
std::atomic<DZRWritableContext*> writableContext{nullptr};
std::atomic<DZRAllocator*> contextAllocator{nullptr};
// Flipped by the first call with a valid report path and never reset, so a set-up that fails later
// cannot be tried again.
std::atomic<bool> initializeCalled{false};

// Must hold every name setUpLogging joins onto the report path, because readOnlyBytesFor sizes the
// read-only region from this list.
constexpr const char* kLoggingFileNames[] = {
    "errors_a.dzrecord",           "errors_b.dzrecord",           "log_a.dzrecord",
    "log_b.dzrecord",              "custom_exception_a.dzrecord", "custom_exception_b.dzrecord",
    "user_incremental_kv.dzrecord", "user_compacted_kv.dzrecord", "internal_incremental_kv.dzrecord",
    "internal_compacted_kv.dzrecord",
};
constexpr std::uint32_t kMaxIncrementalKVCount = 64;
constexpr std::uint32_t kInternalKVMaxCount = 32;

struct Queues {
  platform::dispatch::Queue logging;
  platform::dispatch::Queue binaryImages;
  platform::dispatch::Queue exception;
};

// Allocated on the first call and never freed, so the queues outlive static destruction. Their
// labels are the SDK bundle id plus ".logging", ".binary-images" or ".exception".
const Queues& queues() {
  static const auto* shared = new Queues{
      platform::dispatch::Queue::serial(DZRApplicationGetSDKBundleID() + ".logging"),
      platform::dispatch::Queue::serial(DZRApplicationGetSDKBundleID() + ".binary-images"),
      platform::dispatch::Queue::serial(DZRApplicationGetSDKBundleID() + ".exception"),
  };
  return *shared;
}

// Room for one copied string: its length, a terminator and alignment slack. "abc" needs 3 + 1 + 16
// = 20 bytes, and a null pointer needs 17.
std::size_t stringRoom(const char* text) {
  return (text ? std::strlen(text) : 0) + 1 + kDZRAllocationAlignment;
}

// Exactly what set-up copies into the read-only region, plus the room promised to the installers.
std::size_t readOnlyBytesFor(const DZRContextInitData& data) {
  std::size_t report = std::strlen(data.reportPath);
  std::size_t root = data.rootPath ? std::strlen(data.rootPath) : 0;
  std::size_t bytes = sizeof(DZRReadOnlyContext) + kDZRAllocationAlignment + kDZRReadOnlyStringRoom;
  // Without a root path, the report path is counted in its place for the two root-sized copies.
  bytes += stringRoom(data.reportPath) + 2 * stringRoom(data.rootPath ? data.rootPath : data.reportPath);
  for (const char* name : {kDZRSDKLogFileName, kDZRBinaryImagesFileName, kDZRExceptionFileName, kDZRSignalFileName}) {
    // Each path joined by DZRContextAppendToRoot costs the report length, one separator, the name,
    // a terminator and alignment slack. The separator is counted even when the report path already
    // ends in "/", so the total is an upper bound.
    bytes += report + 1 + std::strlen(name) + 1 + kDZRAllocationAlignment;
  }
  for (const char* name : kLoggingFileNames) bytes += report + 1 + std::strlen(name) + 1 + kDZRAllocationAlignment;
  // The crashed-marker path is counted even without a root path, though it is then never copied.
  bytes += root + 1 + std::strlen(kDZRCrashedMarkerFileName) + 1 + kDZRAllocationAlignment;
  return bytes;
}

// Room for the signal stack, the crash-thread stack and the writable context, each with its
// alignment slack.
constexpr std::size_t kWritableBytes =
    2 * (kDZRStackSize + kDZRAllocationAlignment) + sizeof(DZRWritableContext) + kDZRAllocationAlignment;

// Copies into the read-only region, so it answers null once the allocator is protected or full.
const char* reportFile(const DZRContextInitData& data, const char* name) {
  return DZRContextAppendToRoot(data.reportPath, name);
}

// Must run after the allocator is published, because every path it builds goes through
// DZRDupString.
void setUpLogging(DZRReadOnlyContext* context, DZRWritableContext* writable, const DZRContextInitData& data) {
  auto& logging = context->logging;
  // The counters these storages update live in the writable context and are reached by pointer.
  // The storages themselves sit in the read-only region, which is protected after set-up.
  logging.errorStorage = {reportFile(data, "errors_a.dzrecord"), reportFile(data, "errors_b.dzrecord"), 0,
                          data.errorsEnabled ? data.maxCustomExceptions : 0, false, &writable->logging.errorsCount};
  logging.logStorage = {reportFile(data, "log_a.dzrecord"), reportFile(data, "log_b.dzrecord"), data.maxLogSize, 0,
                        true, nullptr};
  logging.customExceptionStorage = {reportFile(data, "custom_exception_a.dzrecord"),
                                    reportFile(data, "custom_exception_b.dzrecord"), 0, data.maxCustomExceptions,
                                    false, &writable->exception.customExceptionCount};
  logging.userKVStorage = {reportFile(data, "user_incremental_kv.dzrecord"),
                           reportFile(data, "user_compacted_kv.dzrecord"), kMaxIncrementalKVCount,
                           data.maxKeyValues};
  logging.internalKVStorage = {reportFile(data, "internal_incremental_kv.dzrecord"),
                               reportFile(data, "internal_compacted_kv.dzrecord"), kMaxIncrementalKVCount,
                               kInternalKVMaxCount};
  // Each launch starts writing into the A files with fresh counters.
  writable->logging.activeLogPath.store(logging.logStorage.aPath);
  writable->logging.activeErrorPath.store(logging.errorStorage.aPath);
  writable->logging.activeCustomExceptionPath.store(logging.customExceptionStorage.aPath);
  writable->logging.userKVCount.store(0);
  writable->logging.internalKVCount.store(0);
  writable->logging.errorsCount.store(0);
}

void writeIdentity(DZRFile* file, const DZRContextInitData& data) {
  DZRFileWriteSectionStart(file, "identity");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryNSString(file, "generator", DZRSDKGeneratorName());
  DZRFileWriteHashEntryNSString(file, "display_version", DZRSDKVersion());
  DZRFileWriteHashEntryNSString(file, "build_version", DZRSDKVersion());
  double now = platform::clock::wallTime();
  // Wall-clock seconds are truncated to a whole number, so 1000.9 is written as 1000; a
  // non-positive reading is written as 0 instead of being converted.
  DZRFileWriteHashEntryUint64(file, "started_at", now > 0 ? static_cast<std::uint64_t>(now) : 0);
  DZRFileWriteHashEntryString(file, "session_id", data.sessionId);
  DZRFileWriteHashEntryString(file, "install_id", "");
  DZRFileWriteHashEntryString(file, "beta_token", data.betaToken);
  DZRFileWriteHashEntryBoolean(file, "absolute_log_timestamps", true);
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

void writeApplication(DZRFile* file, const DZRContextInitData& data) {
  DZRFileWriteSectionStart(file, "application");
  DZRFileWriteHashStart(file);
  DZRFileWriteHashEntryNSString(file, "bundle_id", DZRApplicationGetBundleIdentifier());
  DZRFileWriteHashEntryString(file, "custom_bundle_id", data.customBundleId);
  DZRFileWriteHashEntryNSString(file, "build_version", DZRApplicationGetBundleVersion());
  DZRFileWriteHashEntryNSString(file, "display_version", DZRApplicationGetShortBundleVersion());
  DZRFileWriteHashEntryNSString(file, "extension_id", DZRApplicationExtensionPointIdentifier());
  DZRFileWriteHashEnd(file);
  DZRFileWriteSectionEnd(file);
}

}  // namespace

DZRReadOnlyContext* DZRContextReadOnly() { return readOnlyContext.load(std::memory_order_acquire); }
DZRWritableContext* DZRContextWritable() { return writableContext.load(std::memory_order_acquire); }
DZRAllocator* DZRContextAllocator() { return contextAllocator.load(std::memory_order_acquire); }

platform::dispatch::Queue DZRContextLoggingQueue() { return queues().logging; }
platform::dispatch::Queue DZRContextBinaryImagesQueue() { return queues().binaryImages; }
platform::dispatch::Queue DZRContextExceptionQueue() { return queues().exception; }

// Allocates through the published context allocator. It answers null for null text, before set-up
// publishes the allocator, after protection and when the region is full.
const char* DZRDupString(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(DZRAllocatorSafeAllocate(DZRContextAllocator(), length + 1, DZRAllocationReadOnly));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length + 1);
  return copy;
}

// "/r/reports" + "x" and "/r/reports/" + "x" both give "/r/reports/x", and an empty folder gives
// just "x". The result lives in the read-only region.
const char* DZRContextAppendToRoot(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return DZRDupString(joined.c_str());
}

bool DZRContextInitialize(const DZRContextInitData& data, const DZRContextInstallers& installers) {
  // The pointer is checked through the safe-memory helper before its first byte is read, and an
  // empty path is refused too. This runs before the one-shot flag is touched, so a bad call leaves
  // set-up still possible.
  if (!crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(data.reportPath)) ||
      *data.reportPath == 0) {
    DZRErrorLog("Invalid report path; the crash context is not set up");
    return false;
  }
  // exchange lets exactly one caller through, even when several call at once.
  if (initializeCalled.exchange(true)) {
    DZRErrorLog("The crash context is already set up");
    return false;
  }
  // Builds the three queues now, during set-up, instead of on their first use.
  queues();
  crash_capture::SafeMemory::prepare();

  DZRAllocator* allocator = DZRAllocatorCreate(kWritableBytes, readOnlyBytesFor(data));
  if (allocator == nullptr) {
    DZRErrorLog("Unable to map the crash context; crashes will not be recorded");
    return false;
  }
  // The read-only context is allocated first, so it starts right after the allocator's own record.
  // A failure here returns false with the one-shot flag already spent.
  void* readOnlyMemory = DZRAllocatorSafeAllocate(allocator, sizeof(DZRReadOnlyContext), DZRAllocationReadOnly);
  void* signalStack = DZRAllocatorSafeAllocate(allocator, kDZRStackSize, DZRAllocationWritable);
  void* crashThreadStack = DZRAllocatorSafeAllocate(allocator, kDZRStackSize, DZRAllocationWritable);
  void* writableMemory = DZRAllocatorSafeAllocate(allocator, sizeof(DZRWritableContext), DZRAllocationWritable);
  if (!readOnlyMemory || !signalStack || !crashThreadStack || !writableMemory) {
    DZRErrorLog("Unable to lay out the crash context; crashes will not be recorded");
    return false;
  }
  auto* context = new (readOnlyMemory) DZRReadOnlyContext();
  auto* writable = new (writableMemory) DZRWritableContext();
  context->signalStack = signalStack;
  context->crashThreadStack = crashThreadStack;
  context->processId = ::getpid();
  // The allocator is published before the path copies below because they allocate through
  // DZRContextAllocator(); the read-only context is published last.
  contextAllocator.store(allocator, std::memory_order_release);
  writableContext.store(writable, std::memory_order_release);
  readOnlyContext.store(context, std::memory_order_release);

  context->reportPath = DZRDupString(data.reportPath);
  context->rootPath = DZRDupString(data.rootPath);
  context->logPath = reportFile(data, kDZRSDKLogFileName);
  if (!DZRUnlinkIfExists(context->logPath)) {
    DZRErrorLog("Unable to write initialize SDK write paths %@", std::strerror(errno));
  }
  context->debuggerAttached = platform::process::isDebuggerAttached();

  DZRHostInitialize(data.rootPath ? data.rootPath : data.reportPath);
  setUpLogging(context, writable, data);
  context->binaryImage.path = reportFile(data, kDZRBinaryImagesFileName);
  // Without a root path, the marker path keeps the context's default value.
  if (data.rootPath != nullptr) {
    context->previouslyCrashedFileFullPath = DZRContextAppendToRoot(data.rootPath, kDZRCrashedMarkerFileName);
  }
  DZRContextRecordMetadata(context->reportPath, data, installers.recordExecutable);
  if (installers.binaryImages) installers.binaryImages();

  context->signal.path = reportFile(data, kDZRSignalFileName);
  context->exception.path = reportFile(data, kDZRExceptionFileName);
  context->exception.maxCustomExceptions = data.customExceptionsEnabled ? data.maxCustomExceptions : 0;
  // Under a debugger no handler is installed, yet the context is still marked initialized and
  // protected.
  if (context->debuggerAttached) {
    DZR_SDK_LOG_WARN("Debugger present - not installing handlers");
  } else {
    if (installers.signalHandlers) installers.signalHandlers();
    if (installers.crashThread) installers.crashThread();
    if (installers.exceptionHooks) installers.exceptionHooks();
  }

  // Set only after every field is written and the installers have run, so a reader that sees 1
  // sees a complete context.
  writable->initialized.store(1, std::memory_order_seq_cst);
  // Once protection succeeds, DZRDupString and DZRContextAppendToRoot answer null. A protection
  // failure is only logged, and set-up still answers true.
  if (!DZRAllocatorProtect(allocator)) DZR_SDK_LOG_ERROR("Error: Memory protection failed");
  return true;
}

bool DZRContextIsInitialized() {
  const DZRWritableContext* writable = DZRContextWritable();
  return DZRContextReadOnly() != nullptr && writable != nullptr && writable->initialized.load() != 0;
}

bool DZRContextIsDebuggerAttached() {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  return context != nullptr && context->debuggerAttached;
}

bool DZRContextHasCrashed() {
  return DZRContextIsInitialized() && DZRContextWritable()->crashOccurred.load() != 0;
}

void DZRContextMarkHasCrashed() {
  DZRWritableContext* writable = DZRContextWritable();
  if (writable != nullptr) writable->crashOccurred.store(1);
}

// The exchange makes exactly one caller see false: when two threads crash together, the first
// answers false and the second answers true.
bool DZRContextMarkAndCheckIfCrashed() {
  DZRWritableContext* writable = DZRContextWritable();
  if (writable == nullptr) return false;
  return writable->crashOccurred.exchange(1) != 0;
}

// Compares against the pid stored at set-up, so a forked child, whose pid differs, answers false.
bool DZRContextBelongsToThisProcess() {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  return context != nullptr && context->processId == ::getpid();
}

// Clears only the initialized flag; the mapping and the published pointers remain.
// DZRContextReadOnly still answers the old context while DZRContextIsInitialized answers false.
void DZRContextBaseDeinit() {
  DZRWritableContext* writable = DZRContextWritable();
  if (writable != nullptr) writable->initialized.store(0);
  DZRAllocatorDestroy(DZRContextAllocator());
}

void DZRContextRecordMetadata(const char* reportPath, const DZRContextInitData& data,
                              const std::function<bool(DZRFile*)>& recordExecutable) {
  // The path is built on the heap with an unconditional "/", not in the read-only region, so it
  // still works after protection.
  std::string path = std::string(reportPath ? reportPath : "") + "/" + kDZRMetadataFileName;
  if (!DZRUnlinkIfExists(path.c_str())) {
    DZR_SDK_LOG_WARN("Unable to unlink existing metadata file %s", std::strerror(errno));
  }
  DZRFile file;
  // Failures here only log warnings; nothing is reported to the caller.
  if (!DZRFileInitWithPath(&file, path.c_str(), false)) {
    DZR_SDK_LOG_WARN("Unable to open metadata file %s", std::strerror(errno));
    DZR_SDK_LOG_WARN("Unable to record context metadata");
    return;
  }
  writeIdentity(&file, data);
  if (!DZRHostRecord(&file)) DZR_SDK_LOG_WARN("Unable to write out host metadata");
  writeApplication(&file, data);
  // A null recordExecutable is logged the same way as one that answers false.
  if (!recordExecutable || !recordExecutable(&file)) DZR_SDK_LOG_WARN("Unable to write out executable metadata");
  DZRFileClose(&file);
}

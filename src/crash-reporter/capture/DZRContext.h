#pragma once
// The crash context: the one process-wide state the crash-time code reads. It is built once per launch
// by DZRContextInitialize, inside one mapping made by the allocator (DZRAllocator.h), so the handlers
// never allocate; the read-only part is write-protected once built.
//
// Set-up runs in sequence on the caller's thread: paths and limits, host facts, metadata, the image
// list, then the handlers last; only then is the context marked initialized and protected. The handlers
// and the image list are installed through DZRContextInstallers, so that this foundation does not
// depend on the pieces built on it.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

#include "crash-reporter/capture/DZRAllocator.h"
#include "crash-reporter/capture/DZRFile.h"
#include "crash-reporter/capture/DZRSDKLog.h"
#include "platform/dispatch/Dispatch.h"

inline constexpr std::size_t kDZRStackSize = 262144;
inline constexpr std::size_t kDZRHandledSignalCount = 7;
inline constexpr std::size_t kDZRBinaryImageSlotCount = 1024;
// Room for one slot of the image list; its owner checks that its slot fits.
inline constexpr std::size_t kDZRBinaryImageSlotSize = 64;
// Room in the read-only region for strings the installers copy with DZRDupString.
inline constexpr std::size_t kDZRReadOnlyStringRoom = 16384;

// Report folder file names.
inline constexpr const char* kDZRMetadataFileName = "metadata.dzrecord";
inline constexpr const char* kDZRBinaryImagesFileName = "binary_images.dzrecord";
inline constexpr const char* kDZRExceptionFileName = "exception.dzrecord";
inline constexpr const char* kDZRSignalFileName = "signal.dzrecord";
inline constexpr const char* kDZRSDKLogFileName = "sdk.log";

struct DZRUserLoggingKVStorage {
  const char* incrementalPath = nullptr;
  const char* compactedPath = nullptr;
  std::uint32_t maxIncrementalCount = 0;
  std::uint32_t maxCount = 0;
};

struct DZRUserLoggingABStorage {
  const char* aPath = nullptr;
  const char* bPath = nullptr;
  std::uint32_t maxSize = 0;     // bytes, when restrictBySize
  std::uint32_t maxEntries = 0;  // otherwise
  bool restrictBySize = false;
  std::atomic<std::uint32_t>* entryCount = nullptr;  // in the writable context, or null
};

// Written only during set-up; read-only once the context is initialized.
struct DZRReadOnlyContext {
  bool debuggerAttached = false;
  pid_t processId = 0;  // of the process that built the context: a forked child must not write into it
  const char* previouslyCrashedFileFullPath = nullptr;
  const char* logPath = nullptr;     // sdk.log in the report folder
  const char* reportPath = nullptr;  // the current report folder
  const char* rootPath = nullptr;    // the crash data root
  void* signalStack = nullptr;       // kDZRStackSize bytes, writable region
  void* crashThreadStack = nullptr;  // kDZRStackSize bytes, writable region

  struct {
    const char* path = nullptr;  // binary_images.dzrecord
  } binaryImage;

  struct {
    const char* path = nullptr;  // exception.dzrecord
    std::terminate_handler originalTerminateHandler = nullptr;
    std::uint32_t maxCustomExceptions = 0;
  } exception;

  struct {
    const char* storagePath = nullptr;  // the file system the "storage" section measures
    std::uint64_t pageSize = 0;
  } host;

  struct {
    const char* path = nullptr;  // signal.dzrecord
    struct sigaction previousActions[kDZRHandledSignalCount] = {};
    bool hasPreviousAction[kDZRHandledSignalCount] = {};
    stack_t previousStack = {};
    bool hasPreviousStack = false;
  } signal;

  struct {
    pthread_t thread = {};
    bool running = false;
  } crashThread;

  struct {
    DZRUserLoggingKVStorage userKVStorage;
    DZRUserLoggingKVStorage internalKVStorage;
    DZRUserLoggingABStorage logStorage;
    DZRUserLoggingABStorage errorStorage;
    DZRUserLoggingABStorage customExceptionStorage;
  } logging;
};

// Written by the handlers, the image list and the logging store at any time.
struct DZRWritableContext {
  std::atomic<std::int32_t> internalLogFd{-1};
  std::atomic<std::uint32_t> internalLogLevel{DZRLogLevelDebug};
  std::atomic<std::uint8_t> crashOccurred{0};
  // Lives here rather than with the read-only facts so that it can be cleared again after protection.
  std::atomic<std::uint8_t> initialized{0};

  struct {
    DZRFile file;
    alignas(16) unsigned char slots[kDZRBinaryImageSlotCount * kDZRBinaryImageSlotSize] = {};
  } binaryImage;

  struct {
    std::atomic<const char*> activeLogPath{nullptr};
    std::atomic<const char*> activeErrorPath{nullptr};
    std::atomic<const char*> activeCustomExceptionPath{nullptr};
    std::atomic<std::uint32_t> userKVCount{0};
    std::atomic<std::uint32_t> internalKVCount{0};
    std::atomic<std::uint32_t> errorsCount{0};
  } logging;

  struct {
    std::atomic<std::uint32_t> customExceptionCount{0};
  } exception;
};

// What the start-up sequence gathers from the report, the settings and the file manager.
struct DZRContextInitData {
  const char* customBundleId = nullptr;  // always null
  const char* reportPath = nullptr;      // the current report folder
  const char* rootPath = nullptr;        // the crash data root
  const char* sessionId = nullptr;       // the report's identifier
  const char* betaToken = "";
  bool errorsEnabled = false;
  bool customExceptionsEnabled = false;
  std::uint32_t maxCustomExceptions = 0;
  std::uint32_t maxErrorLogSize = 0;
  std::uint32_t maxLogSize = 0;
  std::uint32_t maxKeyValues = 0;
};

// The pieces built on the context, each optional, called in this order on the initializing thread
// while the read-only context can still be written: the image list, then (unless a debugger is
// attached) the signal handlers, the crash thread and the exception hooks. recordExecutable writes the
// "executable" line of the metadata file.
struct DZRContextInstallers {
  std::function<void()> binaryImages;
  std::function<bool(DZRFile*)> recordExecutable;
  std::function<void()> signalHandlers;
  std::function<void()> crashThread;
  std::function<void()> exceptionHooks;
};

// Builds the context once. False, with nothing installed, for an invalid report path, a second call, or
// when the mapping cannot be made; otherwise true, even when single steps failed (they log).
bool DZRContextInitialize(const DZRContextInitData& data, const DZRContextInstallers& installers = {});

// The three process-wide records; null before DZRContextInitialize.
DZRReadOnlyContext* DZRContextReadOnly();
DZRWritableContext* DZRContextWritable();
DZRAllocator* DZRContextAllocator();

bool DZRContextIsInitialized();
bool DZRContextIsDebuggerAttached();
bool DZRContextHasCrashed();
void DZRContextMarkHasCrashed();
// The one-crash guard of every crash path: false for the first caller (which then records), true for
// every later one. Works as soon as the writable context exists, so handlers installed during set-up are
// covered too.
bool DZRContextMarkAndCheckIfCrashed();
// False in a forked child: its crashes must not be written into the parent's report. Safe in a handler.
bool DZRContextBelongsToThisProcess();
// Clears initialized; the memory stays mapped.
void DZRContextBaseDeinit();

// Copies into the read-only region (set-up only); null when it is full or protected.
const char* DZRDupString(const char* text);
// "<folder>/<name>", copied with DZRDupString.
const char* DZRContextAppendToRoot(std::string_view folder, std::string_view name);

// Writes "metadata.dzrecord" into the report folder: identity, host, application, executable.
void DZRContextRecordMetadata(const char* reportPath, const DZRContextInitData& data,
                              const std::function<bool(DZRFile*)>& recordExecutable);

// The serial queues of the logging store, the image list and the exception capture, created with the
// context ("com.duzeva.dazozova.dazuvazorir.<platform>.logging", ".binary-images", ".exception").
platform::dispatch::Queue DZRContextLoggingQueue();
platform::dispatch::Queue DZRContextBinaryImagesQueue();
platform::dispatch::Queue DZRContextExceptionQueue();

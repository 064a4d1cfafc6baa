#pragma once
// What the application and the crash reporter attach to a report besides the crash itself, kept in the
// current report folder so that it survives a crash as written: custom and internal keys, breadcrumb
// logs, recorded non-fatal errors and custom exceptions.
//
// Keys live in two files per set: an incremental file that grows by appends and a compacted file with
// the folded result; a compaction runs after 64 appends or any removal. Logs, errors and custom
// exceptions live in A/B pairs: when the active file is full the other one is emptied and becomes
// active, so the newest entries are kept and the space stays bounded (logs by size, the others by count).
//
// Every write runs on the serial logging queue; a call made from that queue runs in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"

struct DZRUserLoggingLimits {
  std::uint32_t maxCustomKeys = 64;        // user keys kept by a compaction
  std::uint32_t logBufferSize = 64000;     // bytes per log file
  std::uint32_t maxCustomExceptions = 8;   // entries per errors or custom-exception file
  bool errorReportingEnabled = true;       // false: errors are not recorded at all
};

enum class DZRKVStorageKind { User, Internal };
enum class DZRABStorageKind { Log, Errors, CustomExceptions };

struct DZRUserLoggingKVStorage {
  std::filesystem::path incrementalPath;
  std::filesystem::path compactedPath;
  std::uint32_t maxIncrementalCount = 64;
  std::uint32_t maxCount = 0;
};

struct DZRUserLoggingABStorage {
  std::filesystem::path aPath;
  std::filesystem::path bPath;
  std::uint32_t maxSize = 0;     // size-limited storages
  std::uint32_t maxEntries = 0;  // count-limited storages
  bool restrictBySize = false;
};

// Folded keys in the order they were last set, oldest first.
using DZRKeyValueEntries = std::vector<std::pair<std::string, std::string>>;

class DZRUserLoggingStore {
 public:
  inline static constexpr std::uint32_t kMaxIncrementalCount = 64;
  inline static constexpr std::uint32_t kMaxInternalKeys = 32;

  DZRUserLoggingStore(std::filesystem::path reportFolder, DZRUserLoggingLimits limits);
  DZRUserLoggingStore(const DZRUserLoggingStore&) = delete;
  DZRUserLoggingStore& operator=(const DZRUserLoggingStore&) = delete;

  // The store that DZRLog writes to; nullptr until the crash reporter is initialised.
  static void setCurrent(std::shared_ptr<DZRUserLoggingStore> store);
  static std::shared_ptr<DZRUserLoggingStore> current();

  // The one serial queue every store writes on: the crash context's logging queue.
  static const platform::dispatch::Queue& loggingQueue();

  const std::filesystem::path& reportFolder() const { return reportFolder_; }
  const DZRUserLoggingKVStorage& kvStorage(DZRKVStorageKind kind) const;
  const DZRUserLoggingABStorage& abStorage(DZRABStorageKind kind) const;
  std::filesystem::path activePath(DZRABStorageKind kind) const;
  std::uint32_t kvCount(DZRKVStorageKind kind) const;

  // ---- keys ----
  // An empty value (or a null Value) removes the key; any other value is stored as its description.
  void recordUserKeyValue(std::string_view key, std::optional<platform::Value> value);
  void recordUserKeysAndValues(const platform::Value::Dict& keysAndValues);
  void recordInternalKeyValue(std::string_view key, std::optional<platform::Value> value);
  // One internal key at once, compacting only by count (start-up bookkeeping).
  void writeInternalKeyValue(std::string_view key, std::optional<std::string> value);
  // Compacted file, then incremental file, folded; with decode the keys and values are hex-decoded.
  DZRKeyValueEntries compactedKVEntries(DZRKVStorageKind kind, bool decode) const;
  void compactKVEntries(DZRKVStorageKind kind);
  // The fold itself, over the sections of the two files: entries stay hex-encoded. Malformed entries
  // are dropped, with one error line per file.
  static DZRKeyValueEntries foldKVSections(const std::vector<platform::Value::Dict>& compacted,
                                           const std::vector<platform::Value::Dict>& incremental);

  // ---- A/B files ----
  // A breadcrumb; longer than the log buffer size it is cut to it (at a character boundary).
  void log(std::string_view message);
  // A non-fatal error with the caller's stack, its user info and the extra information.
  void recordError(const platform::Error& error, const platform::Value::Dict& extraInfo = {});
  // Appends one record line (without its line feed) to the storage's active file, then swaps the pair
  // when the active file is full. False when the storage takes nothing (limit 0) or the write failed.
  bool writeAndCheckABFiles(DZRABStorageKind kind, std::string_view line);

  // Removes both files of the pair and makes A active and empty again.
  void resetABStorage(DZRABStorageKind kind);
  // Runs the block on the logging queue, so that no write of any store lands while it runs.
  void runExclusively(const std::function<void()>& block) const;

  // Waits until every write submitted so far is on disk.
  void waitForPendingWrites() const;

 private:
  struct ABState {
    DZRUserLoggingABStorage storage;
    std::filesystem::path active;
    std::uint32_t count = 0;
  };
  void onQueue(platform::dispatch::Task task) const;
  void writeKeysAndValues(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs,
                          DZRKVStorageKind kind, bool forceCompaction);
  void compactOnQueue(DZRKVStorageKind kind);
  void checkAndSwapABFiles(ABState& state, std::uint64_t size);
  ABState& abState(DZRABStorageKind kind);
  const ABState& abState(DZRABStorageKind kind) const;

  const std::filesystem::path reportFolder_;
  const DZRUserLoggingLimits limits_;
  DZRUserLoggingKVStorage user_, internal_;
  std::uint32_t userCount_ = 0, internalCount_ = 0;  // touched on the queue only
  ABState log_, errors_, customExceptions_;
  mutable std::mutex activePathsLock_;
  platform::dispatch::Queue queue_;
};

// The public breadcrumb: formats the message and records it in the current store; before the crash
// reporter is initialised it is only shown as a console warning.
void DZRLogMessage(std::string_view message);
template <class... Args>
void DZRLog(std::string_view format, const Args&... args) {
  DZRLogMessage(platform::format(format, args...));
}

/*
 * Stores a report's custom keys, breadcrumb logs, non-fatal errors and custom exceptions as JSON
 * record lines in the report folder, with every write running on the one serial logging queue.
 * Each key write appends a batch to the incremental file; enough appends or any removal triggers a
 * compaction, which folds both files, keeps the newest keys and replaces the compacted file before
 * it deletes the incremental one. Log and error lines go to the active file of an A/B pair, and
 * the size or count the append reaches decides at once whether the other file is emptied and
 * becomes active. The count fields and the A/B states are changed only on the queue; the active
 * path is also read from other threads under its own lock.
 */
#include "crash-reporter/reports/DZRUserLoggingStore.h"

#include <execinfo.h>
#include <sys/time.h>

#include <list>
#include <unordered_map>

#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/files/Files.h"

namespace {

// Allocated and never freed, so a call made while statics are being destroyed still finds a live
// lock and slot.
std::mutex& currentStoreLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::shared_ptr<DZRUserLoggingStore>& currentStoreSlot() {
  static auto* slot = new std::shared_ptr<DZRUserLoggingStore>;
  return *slot;
}

// A missing optional or a null Value gives nullopt, which later becomes a JSON null line meaning
// removal; a non-string value is stored as its description.
std::optional<std::string> storedText(const std::optional<platform::Value>& value) {
  if (!value || value->isNull()) return std::nullopt;
  if (const auto* text = value->string()) return *text;
  return value->description();
}

std::string kvLine(std::string_view key, const std::optional<std::string>& value) {
  std::string line = "{\"kv\":{\"key\":\"" + DZRNSDataToNSString(key) + "\",\"value\":";
  // A removal is written as JSON null, the only value foldKVSections accepts from the incremental
  // file as a removal.
  line += value ? "\"" + DZRNSDataToNSString(*value) + "\"" : std::string("null");
  line += "}}";
  return line;
}

// A line of already hex-encoded text, as a compaction writes it back.
std::string encodedKVLine(const std::string& keyHex, const std::string& valueHex) {
  // Used for entries that were read back from a record file still encoded, so they are quoted as
  // they are and not encoded a second time.
  return "{\"kv\":{\"key\":" + dzr::jsonString(keyHex) + ",\"value\":" + dzr::jsonString(valueHex) + "}}";
}

struct WallTime {
  std::uint64_t seconds = 0;
  std::uint64_t milliseconds = 0;
};
std::optional<WallTime> wallTime() {
  struct timeval now {};
  // A failing clock or a time before 1970 gives nullopt; log then drops the message and
  // recordError writes time 0.
  if (::gettimeofday(&now, nullptr) != 0 || now.tv_sec < 0) return std::nullopt;
  // Milliseconds combine both fields: tv_sec 5 with tv_usec 250999 gives 5250.
  return WallTime{static_cast<std::uint64_t>(now.tv_sec),
                  static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000};
}

// The longest prefix of at most maxBytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  // Otherwise the cut moves back over continuation bytes (10xxxxxx) until the first byte left out
  // of the prefix starts a character, so a multibyte character is dropped whole.
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string pairsArray(const platform::Value::Dict& dict) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : dict) {
    if (!first) out += ",";
    first = false;
    // String values are used as they are and other values by their description, the same rule
    // storedText follows for keys.
    const std::string description = value.string() ? *value.string() : value.description();
    out += "[\"" + DZRNSDataToNSString(key) + "\",\"" + DZRNSDataToNSString(description) + "\"]";
  }
  return out + "]";
}

// Folds key-value lines: later lines win, a null value removes the key, and a key that is set again
// moves to the end, so the order is the order of last setting.
class KeyValueFold {
 public:
  // Removing first means a key that is set again moves to the end of the list, so take keeps
  // last-set order.
  void set(const std::string& key, const std::string& value) {
    remove(key);
    // The map keeps a list iterator for each key, and list iterators stay valid when other entries
    // are erased, so remove works in constant time.
    index_[key] = entries_.insert(entries_.end(), {key, value});
  }
  void remove(const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
  }
  DZRKeyValueEntries take() { return DZRKeyValueEntries(entries_.begin(), entries_.end()); }

 private:
  std::list<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

}  // namespace

DZRUserLoggingStore::DZRUserLoggingStore(std::filesystem::path reportFolder, DZRUserLoggingLimits limits)
    : reportFolder_(std::move(reportFolder)), limits_(limits), queue_(loggingQueue()) {
  // User keys are capped by the configured limit and internal keys by the fixed 32; both sets
  // compact after 64 appended pairs.
  user_ = {reportFolder_ / "user_incremental_kv.dzrecord", reportFolder_ / "user_compacted_kv.dzrecord",
           kMaxIncrementalCount, limits_.maxCustomKeys};
  internal_ = {reportFolder_ / "internal_incremental_kv.dzrecord", reportFolder_ / "internal_compacted_kv.dzrecord",
               kMaxIncrementalCount, kMaxInternalKeys};
  // Logs are capped by bytes, while errors and custom exceptions are capped by entry count. With
  // error reporting off, errors get a limit of 0, so writeAndCheckABFiles refuses every error
  // line.
  log_.storage = {reportFolder_ / "log_a.dzrecord", reportFolder_ / "log_b.dzrecord", limits_.logBufferSize, 0, true};
  errors_.storage = {reportFolder_ / "errors_a.dzrecord", reportFolder_ / "errors_b.dzrecord", 0,
                     limits_.errorReportingEnabled ? limits_.maxCustomExceptions : 0, false};
  customExceptions_.storage = {reportFolder_ / "custom_exception_a.dzrecord",
                               reportFolder_ / "custom_exception_b.dzrecord", 0, limits_.maxCustomExceptions, false};
  // Every pair starts with A active and a count of 0, whatever files an earlier store left in the
  // folder.
  for (ABState* state : {&log_, &errors_, &customExceptions_}) state->active = state->storage.aPath;
}

// The crash context's logging queue (crash-reporter/capture/DZRContext.h, whose C-level storage records
// share names with this file's and so cannot be included here).
platform::dispatch::Queue DZRContextLoggingQueue();

const platform::dispatch::Queue& DZRUserLoggingStore::loggingQueue() {
  // Built once and kept for the life of the process, so every store and every call share one
  // serial queue.
  static auto* queue = new platform::dispatch::Queue(DZRContextLoggingQueue());
  return *queue;
}

void DZRUserLoggingStore::setCurrent(std::shared_ptr<DZRUserLoggingStore> store) {
  std::lock_guard lock(currentStoreLock());
  currentStoreSlot() = std::move(store);
}

std::shared_ptr<DZRUserLoggingStore> DZRUserLoggingStore::current() {
  std::lock_guard lock(currentStoreLock());
  // Returns a copy of the shared pointer made under the lock, so the store stays alive for the
  // caller even if setCurrent replaces it.
  return currentStoreSlot();
}

const DZRUserLoggingKVStorage& DZRUserLoggingStore::kvStorage(DZRKVStorageKind kind) const {
  return kind == DZRKVStorageKind::User ? user_ : internal_;
}

DZRUserLoggingStore::ABState& DZRUserLoggingStore::abState(DZRABStorageKind kind) {
  switch (kind) {
    case DZRABStorageKind::Log: return log_;
    case DZRABStorageKind::Errors: return errors_;
    // CustomExceptions and any value outside the enum both reach the fall-through return below.
    case DZRABStorageKind::CustomExceptions: break;
  }
  return customExceptions_;
}
const DZRUserLoggingStore::ABState& DZRUserLoggingStore::abState(DZRABStorageKind kind) const {
  // Reuses the non-const switch; the const overload only reads the state it gets back.
  return const_cast<DZRUserLoggingStore*>(this)->abState(kind);
}

const DZRUserLoggingABStorage& DZRUserLoggingStore::abStorage(DZRABStorageKind kind) const {
  return abState(kind).storage;
}

std::filesystem::path DZRUserLoggingStore::activePath(DZRABStorageKind kind) const {
  // The lock matters because this is called from other threads while the queue may be swapping the
  // active file.
  std::lock_guard lock(activePathsLock_);
  return abState(kind).active;
}

std::uint32_t DZRUserLoggingStore::kvCount(DZRKVStorageKind kind) const {
  std::uint32_t count = 0;
  // The counters are changed only on the queue, so they are read there too.
  onQueue([&] { count = kind == DZRKVStorageKind::User ? userCount_ : internalCount_; });
  return count;
}

void DZRUserLoggingStore::onQueue(platform::dispatch::Task task) const {
  // A call from the logging queue itself (a block of the start-up sequence) runs in place; a
  // synchronous dispatch onto the queue it runs on would never return.
  if (queue_.isCurrent()) {
    task();
  } else {
    queue_.sync(std::move(task));
  }
}

void DZRUserLoggingStore::waitForPendingWrites() const {
  // An empty task on the serial queue can only run once every task submitted before it has
  // finished.
  onQueue([] {});
}

// ---- keys -------------------------------------------------------------------------------------------

void DZRUserLoggingStore::recordUserKeyValue(std::string_view key, std::optional<platform::Value> value) {
  platform::Value::Dict dict;
  // An absent value becomes a null Value, which storedText turns into a removal.
  dict.emplace(std::string(key), value ? std::move(*value) : platform::Value());
  recordUserKeysAndValues(dict);
}

void DZRUserLoggingStore::recordUserKeysAndValues(const platform::Value::Dict& keysAndValues) {
  if (keysAndValues.empty()) {
    dzr::errorLog("User provided empty key/value dictionary");
    return;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  bool holdsRemoval = false;
  for (const auto& [key, value] : keysAndValues) {
    auto text = storedText(value);
    // A single removal in the batch forces a compaction once the batch is written.
    holdsRemoval = holdsRemoval || !text;
    pairs.emplace_back(key, std::move(text));
  }
  // Capturing locals by reference works because onQueue returns only after the task has run.
  onQueue([&] { writeKeysAndValues(pairs, DZRKVStorageKind::User, holdsRemoval); });
}

void DZRUserLoggingStore::recordInternalKeyValue(std::string_view key, std::optional<platform::Value> value) {
  auto text = storedText(value);
  const bool removal = !text;
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs{{std::string(key), std::move(text)}};
  onQueue([&] { writeKeysAndValues(pairs, DZRKVStorageKind::Internal, removal); });
}

void DZRUserLoggingStore::writeInternalKeyValue(std::string_view key, std::optional<std::string> value) {
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs{{std::string(key), std::move(value)}};
  // A nullopt value is still written as a null line, but it does not force a compaction, unlike
  // recordInternalKeyValue.
  onQueue([&] { writeKeysAndValues(pairs, DZRKVStorageKind::Internal, false); });
}

void DZRUserLoggingStore::writeKeysAndValues(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs, DZRKVStorageKind kind,
    bool forceCompaction) {
  const DZRUserLoggingKVStorage& storage = kvStorage(kind);
  std::string text;
  for (const auto& [key, value] : pairs) {
    if (!text.empty()) text += '\n';
    text += kvLine(key, value);
  }
  // All lines of one batch in one write: a crash keeps the whole batch or none of it.
  if (!dzr::appendRecordLine(storage.incrementalPath, text)) {
    // The counter is not advanced when the append fails, so failed batches never bring a
    // compaction closer.
    dzr::errorLog("Unable to open k-v file %@", storage.incrementalPath.string());
    return;
  }
  std::uint32_t& counter = kind == DZRKVStorageKind::User ? userCount_ : internalCount_;
  counter += static_cast<std::uint32_t>(pairs.size());
  // Counting is by pairs, not batches: a count of 60 plus a batch of 5 gives 65, at least 64, so
  // the set compacts and the count goes back to 0.
  if (forceCompaction || counter >= storage.maxIncrementalCount) {
    compactOnQueue(kind);
    counter = 0;
  }
}

DZRKeyValueEntries DZRUserLoggingStore::foldKVSections(const std::vector<platform::Value::Dict>& compacted,
                                                       const std::vector<platform::Value::Dict>& incremental) {
  KeyValueFold fold;
  std::size_t dropped = 0;
  // The compacted file is folded first so that lines from the incremental file, written later,
  // override it. Compacted lines must carry a string value, because a compaction never writes a
  // null.
  for (const auto& section : compacted) {
    const auto* kv = section.count("kv") ? &section.at("kv") : nullptr;
    const auto* key = kv ? kv->find("key") : nullptr;
    const auto* value = kv ? kv->find("value") : nullptr;
    if (!key || !key->string() || !value || !value->string()) {
      ++dropped;
      continue;
    }
    fold.set(*key->string(), *value->string());
  }
  if (dropped) dzr::errorLog("compacted key/value contains a nil and must be dropped (%zu entries)", dropped);
  dropped = 0;
  for (const auto& section : incremental) {
    const auto* kv = section.count("kv") ? &section.at("kv") : nullptr;
    const auto* key = kv ? kv->find("key") : nullptr;
    const auto* value = kv ? kv->find("value") : nullptr;
    // Here a null value is valid and means removal; anything that is neither a string nor null is
    // counted as dropped.
    if (!key || !key->string() || !value || !(value->string() || value->isNull())) {
      ++dropped;
      continue;
    }
    if (value->isNull()) {
      fold.remove(*key->string());
    } else {
      fold.set(*key->string(), *value->string());
    }
  }
  if (dropped) dzr::errorLog("incremental key/value contains a nil and must be dropped (%zu entries)", dropped);
  return fold.take();
}

DZRKeyValueEntries DZRUserLoggingStore::compactedKVEntries(DZRKVStorageKind kind, bool decode) const {
  const DZRUserLoggingKVStorage& storage = kvStorage(kind);
  DZRKeyValueEntries entries =
      foldKVSections(dzr::readRecordSections(storage.compactedPath).value_or(std::vector<platform::Value::Dict>{}),
                     dzr::readRecordSections(storage.incrementalPath).value_or(std::vector<platform::Value::Dict>{}));
  if (decode) {
    for (auto& [key, value] : entries) {
      key = DZRHexDecode(key);
      value = DZRHexDecode(value);
    }
  }
  return entries;
}

void DZRUserLoggingStore::compactKVEntries(DZRKVStorageKind kind) {
  onQueue([&] {
    compactOnQueue(kind);
    (kind == DZRKVStorageKind::User ? userCount_ : internalCount_) = 0;
  });
}

void DZRUserLoggingStore::compactOnQueue(DZRKVStorageKind kind) {
  const DZRUserLoggingKVStorage& storage = kvStorage(kind);
  DZRKeyValueEntries entries = compactedKVEntries(kind, false);
  if (entries.size() > storage.maxCount) {
    dzr::infoLog("Truncating %d keys from KV set, which is above max %d", entries.size() - storage.maxCount,
                 storage.maxCount);
    // The keys set most recently are the ones the application cares about now.
    entries.erase(entries.begin(), entries.end() - storage.maxCount);
  }
  std::string text;
  for (const auto& [key, value] : entries) text += encodedKVLine(key, value) + "\n";
  // The new compacted file replaces the old one in one step, and only then is the incremental file
  // removed: a crash at any point leaves files that fold to the same keys.
  platform::files::WriteOptions options;
  // The report folder must already exist; the write does not recreate a folder that has been
  // removed.
  options.createDirectories = false;
  if (auto written = platform::files::writeFileAtomically(storage.compactedPath, text, options); !written.ok()) {
    dzr::errorLog("Error: Unable to open compacted k-v file %@: %@", storage.compactedPath.string(), written.error());
    return;
  }
  // An incremental file that is already gone counts as success; any other failure is only logged.
  if (auto removed = platform::files::removeItem(storage.incrementalPath);
      !removed.ok() && !platform::files::isNotFound(removed.error())) {
    dzr::errorLog("Error: Unable to remove incremental KV store after compaction %s", storage.incrementalPath.string());
  }
}

// ---- A/B files --------------------------------------------------------------------------------------

void DZRUserLoggingStore::log(std::string_view message) {
  const std::uint32_t maxSize = log_.storage.maxSize;
  // A log buffer size of 0 turns breadcrumbs off before any formatting or queue work is done.
  if (maxSize == 0) return;
  if (message.size() > maxSize) {
    dzr::warningLog(
        "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. Truncating to %d bytes.\n",
        message.size(), maxSize, maxSize);
    message = utf8Prefix(message, maxSize);
  }
  const auto now = wallTime();
  // A message is dropped when no wall time is available, since every log line carries its time in
  // milliseconds.
  if (!now) return;
  writeAndCheckABFiles(DZRABStorageKind::Log,
                       "{\"log\":{\"msg\":\"" + DZRNSDataToNSString(message) + "\",\"time\":" +
                           std::to_string(now->milliseconds) + "}}");
}

void DZRUserLoggingStore::recordError(const platform::Error& error, const platform::Value::Dict& extraInfo) {
  void* frames[128];
  // Up to 128 return addresses; the loop skips frame 0 and writes the rest as decimal integers.
  const int count = ::backtrace(frames, 128);
  const auto now = wallTime();
  std::string line = "{\"error\":{\"domain\":\"" + DZRNSDataToNSString(error.domain) +
                     "\",\"code\":" + std::to_string(error.code) +
                     ",\"time\":" + std::to_string(now ? now->seconds : 0) + ",\"stacktrace\":[";
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    if (i > 1) line += ",";
    line += std::to_string(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  line += "]";
  // The info and extra_info arrays are written only when there is something to put in them.
  if (!error.userInfo.empty()) line += ",\"info\":" + pairsArray(error.userInfo);
  if (!extraInfo.empty()) line += ",\"extra_info\":" + pairsArray(extraInfo);
  line += "}}";
  writeAndCheckABFiles(DZRABStorageKind::Errors, line);
}

bool DZRUserLoggingStore::writeAndCheckABFiles(DZRABStorageKind kind, std::string_view line) {
  ABState& state = abState(kind);
  // Size-limited pairs are capped by bytes and count-limited pairs by entries; a cap of 0 means
  // nothing is written and false is returned.
  const std::uint32_t limit = state.storage.restrictBySize ? state.storage.maxSize : state.storage.maxEntries;
  if (limit == 0) return false;
  bool written = false;
  onQueue([&] {
    const std::filesystem::path active = activePath(kind);
    // The append gives back the file's new size, which is what the size check below compares.
    const auto size = dzr::appendRecordLine(active, line);
    if (!size) {
      dzr::errorLog("Unable to open log file %@", active.string());
      return;
    }
    written = true;
    // Only count-limited pairs keep a count; size-limited pairs go by the size the append
    // returned.
    if (!state.storage.restrictBySize) ++state.count;
    // Checked in the same step as the write: a check queued behind later writes would see a stale
    // size and swap twice, emptying the file that was just filled.
    checkAndSwapABFiles(state, *size);
  });
  return written;
}

void DZRUserLoggingStore::resetABStorage(DZRABStorageKind kind) {
  // The files are removed on the queue, so a write that is already queued cannot land between the
  // removal and the reset of the active path.
  onQueue([this, kind] {
    ABState& state = abState(kind);
    (void)platform::files::removeItem(state.storage.aPath);
    (void)platform::files::removeItem(state.storage.bPath);
    state.count = 0;
    std::lock_guard lock(activePathsLock_);
    state.active = state.storage.aPath;
  });
}

void DZRUserLoggingStore::runExclusively(const std::function<void()>& block) const {
  // A synchronous run on the serial queue, so no write from any store can run at the same time as
  // the block.
  onQueue([&block] { block(); });
}

void DZRUserLoggingStore::checkAndSwapABFiles(ABState& state, std::uint64_t size) {
  if (state.storage.restrictBySize) {
    // Size-limited pairs swap once the active file passes maxSize; with 64000, an append that
    // brings it to 64010 triggers the swap.
    if (size <= state.storage.maxSize) return;
  } else {
    // Count-limited pairs swap when the count reaches maxEntries; with 8, the 8th entry resets the
    // count and swaps.
    if (state.count < state.storage.maxEntries) return;
    state.count = 0;
  }
  std::lock_guard lock(activePathsLock_);
  const std::filesystem::path other = state.active == state.storage.aPath ? state.storage.bPath : state.storage.aPath;
  (void)platform::files::removeItem(other);
  state.active = other;
}

void DZRLogMessage(std::string_view message) {
  // The store is taken once through current(), so a concurrent setCurrent cannot change which
  // store this message is written to.
  if (auto store = DZRUserLoggingStore::current()) {
    store->log(message);
    return;
  }
  dzr::warningLog(
      "WARNING: DZRLog has been used before (or concurrently with) Dazuvazorir initialization and cannot be "
      "recorded. The message was: \n%@",
      message);
}

#pragma once
// The user-defaults store: the preference values of one domain (a suite, or the application), kept in
// memory for every thread of the process and written to
//   <preferences folder>/preferences/<domain>.json
// as one JSON object of key → tagged value (TaggedJson.h), so every kind of Value comes back with its
// kind after a restart. Characters of the domain outside [A-Za-z0-9._-] are written as %XX.
//
// Changes are visible to readers at once; the write waits until no change has come for one second (a
// dispatch timer on a serial queue, so changes made on any thread reach the disk without a run loop).
// synchronize() writes at once, flushAll() writes every store, and every store is written at exit.
// Before writing, a file that another process changed since it was read is read again and merged, the
// keys changed here winning. A file that cannot be understood is moved aside and reported once (never
// overwritten); the store then starts empty.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Dispatch.h"
#include "platform/files/Files.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace platform::defaults {

inline constexpr const char* kSyncQueueLabel = "DUUUserDefaults.sync";
inline constexpr dispatch::Seconds kSyncDelay = 1.0;

class PreferencesStore {
 public:
  // The store of the domain: the suite name, or the application's bundle id when it is empty. One store
  // per domain in the process, read from disk on first use and never destroyed.
  static std::shared_ptr<PreferencesStore> forDomain(std::string_view suiteName);
  static std::shared_ptr<PreferencesStore> standard() { return forDomain({}); }

  // Writes every store that has unwritten changes; answers the first failure.
  static Status flushAll();
  // Receives the failures that no caller waits for (the first read, the delayed writes and those at
  // exit); the default writes one line to the system log. nullptr restores the default.
  static void setFailureHandler(std::function<void(const std::string& domain, const Error& error)> handler);

  // The file of a domain name (no bundle-id substitution), under the current preferences folder.
  static std::filesystem::path filePathForDomain(std::string_view domain);

  const std::string& domain() const { return domain_; }
  const std::filesystem::path& filePath() const { return path_; }

  std::optional<Value> get(std::string_view key) const;
  // Refuses (with the TaggedJson error) a value that has no tagged form, leaving the store unchanged:
  // one such value must not keep every other change from reaching the disk.
  Status set(std::string_view key, Value value);
  void remove(std::string_view key);
  Value::Dict dictionaryRepresentation() const;

  // Picks up changes made on disk by other processes and writes this store's changes now when it has any.
  Status synchronize();

  PreferencesStore(std::string domain, std::filesystem::path path);
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

 private:
  struct DiskContent {
    Value::Dict values;
    std::optional<files::FileIdentity> identity;  // empty: no file
    bool movedAside = false;                      // the file could not be understood
  };
  Result<DiskContent> readDisk();
  void load();
  // Takes in what another process wrote, this store's changes winning; true when all must be rewritten.
  bool adopt(DiskContent disk);
  void changed(const std::string& key);
  void scheduleWrite();
  void writeAfterDelay();

  const std::string domain_;
  const std::filesystem::path path_;
  std::once_flag loaded_;

  // The values and which keys changed here since the last write (key → change number).
  mutable std::mutex mutex_;
  Value::Dict values_;
  std::map<std::string, std::uint64_t, std::less<>> dirty_;
  std::uint64_t changeCount_ = 0;

  // Reading and writing the file, one at a time.
  std::mutex ioMutex_;
  std::optional<files::FileIdentity> diskIdentity_;  // of the content merged last; empty: no file

  std::mutex timerMutex_;
  std::shared_ptr<dispatch::Timer> timer_;
};

}  // namespace platform::defaults

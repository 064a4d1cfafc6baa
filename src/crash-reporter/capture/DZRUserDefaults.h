#pragma once
// The crash reporter's own small key-value store, kept apart from the application's defaults so that
// its persistent values (the install identifier, the data-collection choice) live with the crash
// reporter:
//   <Application Support>/<escaped bundle id>/com.dazuvazorir/DZRUserDefaults.plist
// The file holds one tagged-JSON dictionary (values keep their kinds). Values are kept in memory and
// written only by synchronize, and only when they changed since the last load or successful write.
// Any thread may call any method.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

class DUUUserDefaults;

inline constexpr const char* kDZRUserDefaultsFolderName = "com.dazuvazorir";
inline constexpr const char* kDZRUserDefaultsFileName = "DZRUserDefaults";
inline constexpr const char* kDZRUserDefaultsFileExtension = "plist";

class DZRUserDefaults {
 public:
  // The shared instance, created once, over generateDirectoryURL().
  static std::shared_ptr<DZRUserDefaults> standardUserDefaults();

  // A store in the given folder; the standard user defaults are where values are migrated from.
  explicit DZRUserDefaults(std::filesystem::path directoryURL,
                           std::shared_ptr<DUUUserDefaults> standardDefaults = nullptr);
  DZRUserDefaults(const DZRUserDefaults&) = delete;
  DZRUserDefaults& operator=(const DZRUserDefaults&) = delete;

  static std::filesystem::path generateDirectoryURL();
  // base + identifier (left out when absent) + "com.dazuvazorir".
  static std::filesystem::path generateDirectoryURLForBaseURL(const std::filesystem::path& base,
                                                              const std::optional<std::string>& hostAppBundleIdentifier);
  static std::string getEscapedAppBundleIdentifier();

  const std::filesystem::path& directoryURL() const { return directoryURL_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }

  std::optional<platform::Value> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;  // empty unless a string
  bool boolForKey(std::string_view key) const;                          // NO unless a number
  std::int64_t integerForKey(std::string_view key) const;               // 0 unless a number
  platform::Value::Dict dictionaryRepresentation() const;

  // An absent value removes the key. None of these writes the file.
  void setObject(std::optional<platform::Value> value, std::string_view key);
  void setString(std::optional<std::string> value, std::string_view key);
  void setBool(bool value, std::string_view key);
  void setInteger(std::int64_t value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  void removeAllObjects();

  // Writes the file (atomically) when the values differ from what the file holds. A failed write is
  // logged, and the values count as unwritten, so the next synchronize tries again.
  void synchronize();
  // Whether the last synchronize wrote the file.
  bool synchronizeWroteToDisk() const;

  // The file's dictionary; empty when there is none or it cannot be read. A folder standing where the
  // file should be is removed; a file that is not a tagged-JSON dictionary is moved aside.
  std::optional<platform::Value::Dict> loadDefaults();

  // Copies each key the standard user defaults hold into this store; when any was copied, writes this
  // store and removes the keys from the standard user defaults.
  void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
  // This store's value, else the standard user defaults' value, which is then moved over.
  std::optional<platform::Value> objectForKeyByMigratingFromNSUserDefaults(std::string_view key);

 private:
  DUUUserDefaults& standardDefaults();

  const std::filesystem::path directoryURL_;
  const std::filesystem::path fileURL_;
  std::shared_ptr<DUUUserDefaults> standardDefaults_;

  mutable std::mutex accessMutex_;  // the two dictionaries and the flag
  platform::Value::Dict persistedDataDictionary_;
  platform::Value::Dict dataDictionary_;
  bool synchronizeWroteToDisk_ = false;

  std::mutex ioMutex_;  // the file
};

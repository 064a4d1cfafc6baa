/*
 * Key-value settings kept in memory and persisted as a tagged-JSON dictionary file under the
 * application support directory, bundle identifier and settings folder. dataDictionary_ holds the
 * live values under accessMutex_, and persistedDataDictionary_ holds what was last loaded or
 * written. Setters change only memory; synchronize compares the two dictionaries and, only on a
 * difference, writes a snapshot under ioMutex_. Migration moves keys from the standard
 * DUUUserDefaults into this store and then deletes them there.
 */
#include "crash-reporter/capture/DZRUserDefaults.h"

#include <sys/stat.h>

#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRFile.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"

namespace files = platform::files;
using platform::Value;

std::shared_ptr<DZRUserDefaults> DZRUserDefaults::standardUserDefaults() {
  // The heap-held shared_ptr is never deleted, so the instance outlives static destruction at
  // exit. Function-local static initialization runs once, even across threads.
  static auto* shared = new std::shared_ptr<DZRUserDefaults>(std::make_shared<DZRUserDefaults>(generateDirectoryURL()));
  return *shared;
}

DZRUserDefaults::DZRUserDefaults(std::filesystem::path directoryURL, std::shared_ptr<DUUUserDefaults> standardDefaults)
    : directoryURL_(std::move(directoryURL)),
      fileURL_(directoryURL_ / (std::string(kDZRUserDefaultsFileName) + "." + kDZRUserDefaultsFileExtension)),
      standardDefaults_(std::move(standardDefaults)) {
  // A missing, unreadable or invalid file starts an empty store. Both dictionaries begin equal, so
  // synchronize writes nothing until something changes.
  auto loaded = loadDefaults().value_or(Value::Dict{});
  std::lock_guard lock(accessMutex_);
  persistedDataDictionary_ = loaded;
  dataDictionary_ = std::move(loaded);
}

std::filesystem::path DZRUserDefaults::generateDirectoryURL() {
  return generateDirectoryURLForBaseURL(files::applicationSupportDirectory(), getEscapedAppBundleIdentifier());
}

std::filesystem::path DZRUserDefaults::generateDirectoryURLForBaseURL(
    const std::filesystem::path& base, const std::optional<std::string>& hostAppBundleIdentifier) {
  std::filesystem::path url = base;
  // Without an identifier, the folder sits directly under the base: "<base>/<folder>" instead of
  // "<base>/<identifier>/<folder>".
  if (hostAppBundleIdentifier) url /= *hostAppBundleIdentifier;
  return url / kDZRUserDefaultsFolderName;
}

std::string DZRUserDefaults::getEscapedAppBundleIdentifier() { return DZRApplicationGetBundleIdentifier(); }

DUUUserDefaults& DZRUserDefaults::standardDefaults() {
  // Falls back to the shared standard defaults when none were passed in.
  if (!standardDefaults_) standardDefaults_ = DUUUserDefaults::standardUserDefaults();
  return *standardDefaults_;
}

std::optional<Value> DZRUserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(accessMutex_);
  auto found = dataDictionary_.find(key);
  if (found == dataDictionary_.end()) return std::nullopt;
  // Returns a copy, so the caller holds no reference into the locked dictionary.
  return found->second;
}

std::optional<std::string> DZRUserDefaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Values that are not strings read as absent.
  if (value && value->string() != nullptr) return *value->string();
  return std::nullopt;
}

bool DZRUserDefaults::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Missing and non-number values read as false.
  return value && value->isNumber() && value->boolValue();
}

std::int64_t DZRUserDefaults::integerForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // Missing and non-number values read as 0.
  return value && value->isNumber() ? value->integerValue() : 0;
}

Value::Dict DZRUserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(accessMutex_);
  return dataDictionary_;
}

void DZRUserDefaults::setObject(std::optional<Value> value, std::string_view key) {
  std::lock_guard lock(accessMutex_);
  if (value) {
    // insert_or_assign replaces an existing entry, and a nullopt value erases the key.
    dataDictionary_.insert_or_assign(std::string(key), std::move(*value));
  } else {
    dataDictionary_.erase(std::string(key));
  }
}

void DZRUserDefaults::setString(std::optional<std::string> value, std::string_view key) {
  setObject(value ? std::optional<Value>(Value(std::move(*value))) : std::nullopt, key);
}

void DZRUserDefaults::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

void DZRUserDefaults::setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }

void DZRUserDefaults::removeObjectForKey(std::string_view key) { setObject(std::nullopt, key); }

void DZRUserDefaults::removeAllObjects() {
  std::lock_guard lock(accessMutex_);
  // Only memory is cleared; the file keeps the old values until synchronize.
  dataDictionary_.clear();
}

bool DZRUserDefaults::synchronizeWroteToDisk() const {
  std::lock_guard lock(accessMutex_);
  return synchronizeWroteToDisk_;
}

void DZRUserDefaults::synchronize() {
  Value::Dict snapshot;
  {
    std::lock_guard lock(accessMutex_);
    // An unchanged dictionary does no I/O and leaves synchronizeWroteToDisk_ false.
    bool changed = !(Value(dataDictionary_) == Value(persistedDataDictionary_));
    synchronizeWroteToDisk_ = changed;
    if (!changed) return;
    // The copy lets the file work run without accessMutex_. Changes made meanwhile still differ
    // from persistedDataDictionary_, so a later synchronize picks them up.
    snapshot = dataDictionary_;
  }
  bool written = false;
  {
    std::lock_guard io(ioMutex_);
    // A failure here is only logged, and the write below is still attempted.
    if (auto created = files::createDirectory(directoryURL_); !created) {
      DZRErrorLog("Failed to create directory with error: %@", created.error().description());
    }
    auto text = platform::toTaggedJson(Value(snapshot));
    if (!text) {
      DZRErrorLog("Unable to open file for writing at path %@ (%@)", fileURL_.string(), text.error().description());
    } else if (auto result = files::writeFileAtomically(fileURL_, *text); !result) {
      DZRErrorLog("Unable to open file for writing at path %@ (%@)", fileURL_.string(), result.error().description());
    } else {
      written = true;
    }
  }
  std::lock_guard lock(accessMutex_);
  if (written) {
    // The snapshot, not the current dictionary, becomes the persisted state.
    persistedDataDictionary_ = std::move(snapshot);
  } else {
    // persistedDataDictionary_ is left as it was, so the next synchronize tries again.
    synchronizeWroteToDisk_ = false;
  }
}

std::optional<Value::Dict> DZRUserDefaults::loadDefaults() {
  std::lock_guard io(ioMutex_);
  struct stat info {};
  // lstat does not follow a symlink, so a link at the path is neither a directory nor a regular
  // file and gives nullopt. A missing file also gives nullopt.
  if (::lstat(fileURL_.c_str(), &info) != 0) return std::nullopt;
  // A directory where the file should be is removed, and the store starts empty.
  if (S_ISDIR(info.st_mode)) {
    DZRWarningLog("Found directory where file expected. Removing conflicting directory");
    if (auto removed = files::removeItem(fileURL_); !removed) {
      DZRErrorLog("Error removing conflicting directory: %@", removed.error().description());
    }
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  auto text = files::readFile(fileURL_);
  if (!text) {
    DZRErrorLog("Failed to read existing UserDefaults file");
    return std::nullopt;
  }
  auto value = platform::fromTaggedJson(*text);
  // Text that does not parse, or is not a dictionary, is quarantined; the quarantine's result is
  // ignored and the store starts empty.
  if (!value || !value->isDictionary()) {
    DZRErrorLog("Failed to read existing UserDefaults file");
    (void)files::quarantineCorruptFile(fileURL_, "not a tagged-JSON dictionary");
    return std::nullopt;
  }
  return *value->dict();
}

void DZRUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  DUUUserDefaults& standard = standardDefaults();
  bool copied = false;
  for (const auto& key : keys) {
    if (auto value = standard.objectForKey(key)) {
      setObject(std::move(*value), key);
      copied = true;
    }
  }
  // When no key had a value, nothing is synchronized or removed.
  if (!copied) return;
  synchronize();
  // The store is synchronized first, without its result being checked. Every listed key is then
  // removed from the standard defaults, including ones that had no value.
  for (const auto& key : keys) standard.removeObjectForKey(key);
  standard.synchronize();
}

std::optional<Value> DZRUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key) {
  // An empty key answers nullopt without any lookup.
  if (key.empty()) return std::nullopt;
  // A value in this store wins, and the standard defaults are not consulted.
  if (auto own = objectForKey(key)) return own;
  DUUUserDefaults& standard = standardDefaults();
  auto value = standard.objectForKey(key);
  if (!value) return std::nullopt;
  // The found value is copied in, synchronized, removed from the standard defaults, and returned.
  setObject(*value, key);
  synchronize();
  standard.removeObjectForKey(key);
  standard.synchronize();
  return value;
}

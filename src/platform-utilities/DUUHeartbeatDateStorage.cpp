/*
 * Keeps per-tag heartbeat dates as an archived dictionary in one file. Each read or write takes
 * one process-wide lock and resolves the file path, creating its folder on first use. It then
 * decodes the whole file; a write re-archives the whole dictionary and replaces the file
 * atomically. A file that cannot be decoded is quarantined and read as empty.
 */
#include "platform-utilities/DUUHeartbeatDateStorage.h"

#include <mutex>

#include "platform-utilities/DUUSecureCoding.h"
#include "platform/files/Files.h"

using platform::Value;

namespace {

// Heap-allocated and never destroyed, and shared by every instance whatever its file name.
std::mutex& classLock() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

DUUHeartbeatDateStorage::DUUHeartbeatDateStorage(std::string fileName) : fileName_(std::move(fileName)) {}

std::filesystem::path DUUHeartbeatDateStorage::directoryPathURL() {
  return platform::files::applicationSupportDirectory() / "Duzeva/DZOApp";
}

void DUUHeartbeatDateStorage::checkAndCreateDirectory(const std::filesystem::path& directory) {
  if (!platform::files::directoryExists(directory)) (void)platform::files::createDirectory(directory);
}

std::filesystem::path DUUHeartbeatDateStorage::fileURL() {
  // Computed once per instance. A failure to create the folder is ignored here and only shows when
  // a later write fails.
  if (!fileURL_) {
    std::filesystem::path directory = directoryPathURL();
    checkAndCreateDirectory(directory);
    fileURL_ = directory / fileName_;
  }
  return *fileURL_;
}

Value::Dict DUUHeartbeatDateStorage::heartbeatDictionaryWithFileURL(const std::filesystem::path& file) {
  auto bytes = platform::files::readFile(file);
  // A missing, unreadable or empty file is an empty dictionary, not an error.
  if (!bytes.ok() || bytes->empty()) return {};
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto root = DUUSecureCoding::unarchivedObjectOfClasses(
      {platform::kClassDictionary, platform::kClassDate, platform::kClassString}, data);
  if (!root.ok()) {
    // Kept aside for inspection; the next write starts a new file.
    (void)platform::files::quarantineCorruptFile(file, root.error().localizedDescription());
    return {};
  }
  const Value* value = std::get_if<Value>(&*root);
  // A decoded root that is not a dictionary is also read as empty.
  if (!value || !value->dict()) return {};
  return *value->dict();
}

platform::Status DUUHeartbeatDateStorage::writeDictionary(const Value::Dict& dictionary,
                                                          const std::filesystem::path& file) {
  auto archived = DUUSecureCoding::archivedDataWithRootObject(Value(dictionary));
  if (!archived.ok()) return archived.error();
  auto written = platform::files::writeFileAtomically(
      file, std::string_view(reinterpret_cast<const char*>(archived->data()), archived->size()));
  if (!written.ok()) return written.error();
  return {};
}

std::optional<Value::Date> DUUHeartbeatDateStorage::heartbeatDateForTag(const std::string& tag) {
  std::lock_guard lock(classLock());
  Value::Dict dictionary = heartbeatDictionaryWithFileURL(fileURL());
  auto it = dictionary.find(tag);
  if (it == dictionary.end() || !it->second.date()) return std::nullopt;
  return *it->second.date();
}

bool DUUHeartbeatDateStorage::setHearbeatDate(Value::Date date, const std::string& tag) {
  std::lock_guard lock(classLock());
  std::filesystem::path file = fileURL();
  // Reading and writing under the same lock keeps the file's other tags. If the file was corrupt,
  // the new file holds only this tag.
  Value::Dict dictionary = heartbeatDictionaryWithFileURL(file);
  dictionary.insert_or_assign(tag, Value(date));
  return writeDictionary(dictionary, file).ok();
}

/*
 * Maps an identifier to one file path and reads and writes the store's bytes there, turning
 * platform file failures into the storage read and write errors.
 */
#include "app-configuration/heartbeats/FileStorage.h"

#include "platform/files/Files.h"

namespace DazozovaCoreInternal {

namespace files = platform::files;

std::filesystem::path FileStorage::fileURL(const std::string& id) {
  std::string name = kHeartbeatStorageFilePrefix;
  for (char c : id) {
    // Any other byte, including '/' and each byte of a multi-byte UTF-8 character, becomes one
    // '_', so "a/b" gives "heartbeats-a_b".
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    name.push_back(safe ? c : '_');
  }
  return files::applicationSupportDirectory() / kHeartbeatStorageDirectoryName / name;
}

std::unique_ptr<Storage> FileStorage::makeStorage(const std::string& id) {
  return std::make_unique<FileStorage>(fileURL(id));
}

platform::Result<std::string> FileStorage::read() {
  auto bytes = files::readFile(url_);
  if (!bytes) return storageError(StorageError::readError);
  return std::move(bytes).value();
}

platform::Status FileStorage::write(const std::optional<std::string>& data) {
  // An absent payload is written as zero bytes, which the heartbeat storage's load reads back as
  // nothing stored.
  auto written = files::writeFileAtomically(url_, data ? *data : std::string());
  if (!written) return storageError(StorageError::writeError);
  return {};
}

void FileStorage::setAsideUnreadable(std::string_view reason) {
  (void)files::quarantineCorruptFile(url_, reason);
}

}  // namespace DazozovaCoreInternal

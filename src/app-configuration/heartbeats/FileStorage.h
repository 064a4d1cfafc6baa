#pragma once
// The heartbeat store's bytes in one file, replaced atomically on every write.
#include <filesystem>
#include <memory>
#include <string>

#include "app-configuration/heartbeats/Storage.h"

namespace DazozovaCoreInternal {

inline constexpr const char* kHeartbeatStorageDirectoryName = "duzeva-heartbeat-storage";
inline constexpr const char* kHeartbeatStorageFilePrefix = "heartbeats-";

class FileStorage : public Storage {
 public:
  explicit FileStorage(std::filesystem::path url) : url_(std::move(url)) {}

  // "<application support>/duzeva-heartbeat-storage/heartbeats-<id>", where every character of the id
  // outside [A-Za-z0-9._-] becomes "_" (so the app ID 1:1234:ios:ab12 gives heartbeats-1_1234_ios_ab12,
  // and no id can reach outside the folder).
  static std::filesystem::path fileURL(const std::string& id);
  static std::unique_ptr<Storage> makeStorage(const std::string& id);

  platform::Result<std::string> read() override;
  // The folder is made when missing; no data leaves a zero-byte file.
  platform::Status write(const std::optional<std::string>& data) override;
  // Moves the file aside ("<name>.corrupt-<time>") and reports it once.
  void setAsideUnreadable(std::string_view reason) override;

  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
};

}  // namespace DazozovaCoreInternal

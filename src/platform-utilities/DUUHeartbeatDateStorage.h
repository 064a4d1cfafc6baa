#pragma once
// The last date a heartbeat was sent, per tag, kept as an archived dictionary in a file under the
// application support folder ("Duzeva/DZOApp/<file name>"). All file stores of the process share one
// lock, so a read-modify-write never interleaves with another store's write.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

class DUUHeartbeatDateStorage {
 public:
  explicit DUUHeartbeatDateStorage(std::string fileName);

  // The date stored for the tag; nothing when absent or not a date.
  std::optional<platform::Value::Date> heartbeatDateForTag(const std::string& tag);
  // True when the file was written.
  bool setHearbeatDate(platform::Value::Date date, const std::string& tag);

  // "<application support>/Duzeva/DZOApp/<file name>", computed on first use (the folder is made then).
  std::filesystem::path fileURL();

 private:
  static std::filesystem::path directoryPathURL();
  static void checkAndCreateDirectory(const std::filesystem::path& directory);
  static platform::Value::Dict heartbeatDictionaryWithFileURL(const std::filesystem::path& file);
  static platform::Status writeDictionary(const platform::Value::Dict& dictionary, const std::filesystem::path& file);

  const std::string fileName_;
  std::optional<std::filesystem::path> fileURL_;
};

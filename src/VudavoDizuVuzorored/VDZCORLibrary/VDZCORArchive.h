#pragma once
// The files under the transport: its root folder, and objects written to and read from disk as secure
// archives (tagged JSON that decodes only the transport's own classes).
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/foundation/TaggedJson.h"

// (caches)/"duzeva-sdks-events", made (0700) on every call.
std::filesystem::path VDZCORStorageRootDirectory();

// The classes the transport archives: VDZCOREvent, VDZCORClock, VDZCORLogSourceMetrics,
// VDZCORMetricsMetadata. Made once.
const platform::SecureCodingRegistry& VDZCORArchiveRegistry();

// The archive's bytes; with a non-empty path they are also written there atomically (the bytes are
// answered whatever the write gave).
platform::Result<std::string> VDZCORArchiveObject(const platform::SecureCodable& object,
                                                  const std::filesystem::path& path);

// The object of the class archived in the file or bytes.
platform::Result<std::shared_ptr<platform::SecureCodable>> VDZCORUnarchiveFile(std::string_view className,
                                                                               const std::filesystem::path& path);
platform::Result<std::shared_ptr<platform::SecureCodable>> VDZCORUnarchiveData(std::string_view className,
                                                                               std::string_view bytes);
template <class T>
std::shared_ptr<T> VDZCORUnarchiveFileAs(std::string_view className, const std::filesystem::path& path,
                                         platform::Error* errorOut = nullptr) {
  auto object = VDZCORUnarchiveFile(className, path);
  if (!object.ok()) {
    if (errorOut) *errorOut = object.error();
    return nullptr;
  }
  return std::dynamic_pointer_cast<T>(*object);
}

// Writes the bytes atomically (file 0600, missing folders 0700); an empty path is refused.
platform::Status VDZCORWriteArchiveData(std::string_view bytes, const std::filesystem::path& path);

inline constexpr const char* kVDZCORArchiveErrorDomain = "VDZCORArchive";

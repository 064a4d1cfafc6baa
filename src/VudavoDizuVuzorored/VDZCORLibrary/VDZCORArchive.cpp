/*
 * Keeps the transport's objects as secure archives under a root folder in the caches directory.
 * VDZCORArchiveObject encodes an object and can also write it to a path. VDZCORUnarchiveData
 * decodes bytes with the registry's decoders and checks the root's class, and VDZCORUnarchiveFile
 * reads a file and then decodes it. VDZCORWriteArchiveData writes bytes that are already encoded
 * and refuses an empty path.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORClock.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsMetadata.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

fs::path VDZCORStorageRootDirectory() {
  const fs::path root = platform::files::cachesDirectory() / "duzeva-sdks-events";
  // The lambda runs on the first call only, so the location is logged once per process while the
  // folder is made on every call.
  static const bool logged = [&root] {
    VDZCORLogDebug("VDZ's state will be saved to: %@", root.string());
    return true;
  }();
  (void)logged;
  auto made = platform::files::createDirectory(root);
  VDZCORAssert(made.ok(), "There was an error creating VDZ's path");
  return root;
}

const platform::SecureCodingRegistry& VDZCORArchiveRegistry() {
  // Built on first use, with C++ guaranteeing a single initialization across threads, and never
  // deleted, so the reference stays valid for the whole process.
  static auto* registry = [] {
    auto* made = new platform::SecureCodingRegistry;
    made->add(kVDZCOREventClassName, &VDZCOREvent::decode);
    made->add(kVDZCORClockClassName, &VDZCORClock::decode);
    made->add(kVDZCORLogSourceMetricsClassName, &VDZCORLogSourceMetrics::decode);
    made->add(kVDZCORMetricsMetadataClassName, &VDZCORMetricsMetadata::decode);
    return made;
  }();
  return *registry;
}

platform::Result<std::string> VDZCORArchiveObject(const platform::SecureCodable& object, const fs::path& path) {
  // The folder is made before encoding, so failing to make it returns that error without encoding
  // anything.
  if (!path.empty()) {
    if (auto made = platform::files::createDirectory(path.parent_path()); !made.ok()) {
      VDZCORLogDebug("Attempt to create directory failed: path:%@ error:%@", path.string(), made.error());
      return made.error();
    }
  }
  auto bytes = platform::archive(object);
  if (!bytes.ok()) {
    VDZCORLogDebug("Encoding an object failed: %@", bytes.error());
    return bytes.error();
  }
  // A failed write is only logged, so the caller cannot see it in the result.
  if (!path.empty()) {
    if (auto written = platform::files::writeFileAtomically(path, *bytes); written.ok()) {
      VDZCORLogDebug("Writing archive succeeded: %@", path.string());
    } else {
      VDZCORLogDebug("Attempt to write archive failed: path:%@ error:%@", path.string(), written.error());
    }
  }
  return bytes;
}

platform::Result<std::shared_ptr<platform::SecureCodable>> VDZCORUnarchiveData(std::string_view className,
                                                                               std::string_view bytes) {
  platform::UnarchiveOptions options;
  options.registry = &VDZCORArchiveRegistry();
  // The requested class name is passed as the allowed class, and the registry supplies the
  // decoders.
  auto root = platform::unarchive(bytes, platform::AllowedClasses{std::string(className)}, options);
  if (!root.ok()) return root.error();
  // A root that is not an object, a null object and an object of another class all give the same
  // error, code -1.
  auto* object = std::get_if<std::shared_ptr<platform::SecureCodable>>(&*root);
  if (!object || !*object || (*object)->className() != className) {
    return platform::Error::withDescription(kVDZCORArchiveErrorDomain, -1,
                                            "The archive's root is not an object of class " + std::string(className));
  }
  return *object;
}

platform::Result<std::shared_ptr<platform::SecureCodable>> VDZCORUnarchiveFile(std::string_view className,
                                                                               const fs::path& path) {
  auto bytes = platform::files::readFile(path);
  if (!bytes.ok()) return bytes.error();
  return VDZCORUnarchiveData(className, *bytes);
}

platform::Status VDZCORWriteArchiveData(std::string_view bytes, const fs::path& path) {
  if (path.empty()) {
    return platform::Error::withDescription(kVDZCORArchiveErrorDomain, -1, "No path to write the archive to");
  }
  // Here a folder failure is returned, unlike the write failure that VDZCORArchiveObject only
  // logs.
  if (auto made = platform::files::createDirectory(path.parent_path()); !made.ok()) {
    VDZCORLogDebug("Attempt to create directory failed: path:%@ error:%@", path.string(), made.error());
    return made.error();
  }
  // The folder was made just above.
  auto written = platform::files::writeFileAtomically(path, bytes, {.createDirectories = false});
  if (!written.ok()) {
    VDZCORLogDebug("Attempt to write archive failed: path:%@ error:%@", path.string(), written.error());
    return written.error();
  }
  VDZCORLogDebug("Writing archive succeeded: %@", path.string());
  return {};
}

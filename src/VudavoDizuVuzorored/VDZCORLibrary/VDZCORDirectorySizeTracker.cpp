/*
 * Caches the byte total of a folder tree. The total comes from a disk walk the first time it is
 * needed or after a reset. After that it is adjusted by the sizes callers report for files added
 * or removed under the folder's path.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORDirectorySizeTracker.h"

#include <system_error>

namespace fs = std::filesystem;

VDZCORDirectorySizeTracker::VDZCORDirectorySizeTracker(std::string directoryPath)
    : directoryPath_(std::move(directoryPath)) {}

std::uint64_t VDZCORDirectorySizeTracker::directoryContentSize() {
  // Lazy: an empty cache triggers one full walk, and later calls return the cached number.
  if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
  return *cachedSizeBytes_;
}

bool VDZCORDirectorySizeTracker::isInside(const std::string& path) const {
  // A plain prefix test on the path string.
  return path.compare(0, directoryPath_.size(), directoryPath_) == 0;
}

void VDZCORDirectorySizeTracker::fileWasAddedAtPath(const std::string& path, std::uint64_t size) {
  if (!isInside(path)) return;
  // Reads the size first, so a first report on an empty cache walks the disk and then adds.
  cachedSizeBytes_ = directoryContentSize() + size;
}

void VDZCORDirectorySizeTracker::fileWasRemovedAtPath(const std::string& path, std::uint64_t size) {
  if (!isInside(path)) return;
  const std::uint64_t current = directoryContentSize();
  // A wrapped cache would read as a full disk and refuse every later event.
  cachedSizeBytes_ = size > current ? 0 : current - size;
}

std::uint64_t VDZCORDirectorySizeTracker::calculateDirectoryContentSize() const {
  std::error_code error;
  fs::recursive_directory_iterator it(directoryPath_, fs::directory_options::skip_permission_denied, error);
  // An unreadable or missing folder counts as 0 bytes.
  if (error) return 0;
  std::uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    // An entry that fails to advance is skipped instead of ending the walk.
    if (error) {
      error.clear();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Hidden directories are not descended into, so nothing under them is counted.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    std::error_code statError;
    if (it->is_regular_file(statError)) {
      const auto size = it->file_size(statError);
      if (!statError) total += size;
    }
  }
  return total;
}

std::uint64_t VDZCORDirectorySizeTracker::fileSizeAtURL(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // Missing or unreadable files count as 0.
  return error ? 0 : size;
}

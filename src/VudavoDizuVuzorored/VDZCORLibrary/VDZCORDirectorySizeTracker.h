#pragma once
// Keeps the byte size of a folder's tree (regular files whose names, and whose folders' names, do not
// begin with "."), walking the disk only while no size is cached. Used from one queue only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class VDZCORDirectorySizeTracker {
 public:
  explicit VDZCORDirectorySizeTracker(std::string directoryPath);

  std::uint64_t directoryContentSize();
  // Paths outside the tracked folder change nothing.
  void fileWasAddedAtPath(const std::string& path, std::uint64_t size);
  // Never below zero.
  void fileWasRemovedAtPath(const std::string& path, std::uint64_t size);
  void resetCachedSize() { cachedSizeBytes_.reset(); }
  std::uint64_t calculateDirectoryContentSize() const;
  static std::uint64_t fileSizeAtURL(const std::filesystem::path& path);

  const std::string& directoryPath() const { return directoryPath_; }
  const std::optional<std::uint64_t>& cachedSizeBytes() const { return cachedSizeBytes_; }
  void setCachedSizeBytes(std::optional<std::uint64_t> size) { cachedSizeBytes_ = size; }

 private:
  bool isInside(const std::string& path) const;

  std::string directoryPath_;
  std::optional<std::uint64_t> cachedSizeBytes_;
};

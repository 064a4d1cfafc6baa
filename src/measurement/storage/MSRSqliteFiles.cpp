/*
 * Wraps the POSIX calls the SQLite store needs: clearing the immutable attribute through
 * FS_IOC_GETFLAGS and FS_IOC_SETFLAGS, checking write access, classing free space by its decimal
 * order of magnitude, creating an empty file only when none exists, and unlinking journal files.
 * Each call stands alone and none keeps state.
 */
#include "measurement/storage/MSRSqliteFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "platform/files/Files.h"

namespace msr_sqlite_files {

namespace {

// These errno values mean the file system or file type has no attribute flags, which the caller
// counts as success.
bool attributesUnsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

}  // namespace

platform::Status clearImmutableFlag(const std::string& path) {
  // With O_NOFOLLOW a symbolic link fails to open, so the link's target is never changed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return platform::files::posixError(errno, "Cannot open", path);
  int flags = 0;
  platform::Status result;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    // Only the immutable bit is cleared, and the other flags are written back as read; the
    // descriptor is closed on every path.
    if (!attributesUnsupported(errno)) result = platform::files::posixError(errno, "Cannot read attributes of", path);
  } else if (flags & FS_IMMUTABLE_FL) {
    flags &= ~FS_IMMUTABLE_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      result = platform::files::posixError(errno, "Cannot clear the immutable attribute of", path);
    }
  }
  ::close(fd);
  return result;
}

bool isWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::string freeSpaceClass(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  // A bare file name has no parent, so the current folder's file system is asked.
  if (folder.empty()) folder = std::filesystem::current_path(ignored);
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return {};
  // f_bavail times f_frsize counts the bytes available to unprivileged writers.
  const unsigned long long freeBytes =
      static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
  constexpr unsigned long long kMiB = 1048576;
  if (freeBytes < kMiB) return "-1";
  const unsigned long long wholeMiB = freeBytes / kMiB;
  // For example, 500 MiB free gives floor(log10 500) = 2, so "2", while 0.5 MiB free returned "-1"
  // above.
  return std::to_string(static_cast<long long>(std::floor(std::log10(static_cast<double>(wholeMiB)))));
}

platform::Status createEmptyFileIfMissing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_EXCL makes creation and the existence check one step, so an existing file is left
    // untouched and answers success.
    if (errno == EEXIST) return {};
    return platform::files::posixError(errno, "Cannot create", path);
  }
  ::close(fd);
  return {};
}

void removeJournalCompanions(const std::string& path) {
  // The results of unlink are ignored, so a missing companion is not an error.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace msr_sqlite_files

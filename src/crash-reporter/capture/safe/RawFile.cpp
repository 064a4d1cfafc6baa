/*
 * Wraps the system calls the crash capture makes on raw descriptors. Failure shows in the return
 * value and errno, and open and unlinkIfExists set EINVAL for a null path. open and statfs are
 * retried while they fail with EINTR.
 */
#include "crash-reporter/capture/safe/RawFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace crash_capture {

// A mismatch between the header's numeric flags and this platform's O_ values stops the build.
static_assert(RawFile::kAppendFlags == (O_WRONLY | O_CREAT | O_APPEND));
static_assert(RawFile::kTruncateFlags == (O_WRONLY | O_CREAT | O_TRUNC));

int RawFile::open(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool RawFile::writeAll(int fd, const void* bytes, std::size_t length) {
  const char* at = static_cast<const char*>(bytes);
  // An EINTR retry also spends one of the kMaxWriteCalls, so a file taking one byte per call
  // leaves 50 of 100 bytes unwritten and answers false.
  for (int call = 0; call < kMaxWriteCalls && length > 0; ++call) {
    ssize_t written = ::write(fd, at, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    at += written;
    length -= static_cast<std::size_t>(written);
  }
  return length == 0;
}

bool RawFile::close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; retrying could close another one.
  return ::close(fd) == 0 || errno == EINTR;
}

std::int64_t RawFile::size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool RawFile::unlinkIfExists(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // ENOENT counts as success, so removing a file that is not there is not an error.
  return ::unlink(path) == 0 || errno == ENOENT;
}

bool RawFile::diskUsage(const char* path, DiskUsage* out) {
  if (path == nullptr || out == nullptr) return false;
  struct statfs info {};
  int result;
  do {
    result = ::statfs(path, &info);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  out->freeBytes = static_cast<std::uint64_t>(info.f_bsize) * static_cast<std::uint64_t>(info.f_bavail);
  out->totalBytes = static_cast<std::uint64_t>(info.f_bsize) * static_cast<std::uint64_t>(info.f_blocks);
  return true;
}

}  // namespace crash_capture

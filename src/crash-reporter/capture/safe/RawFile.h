#pragma once
// File operations that are safe inside a signal handler: plain system calls on raw descriptors, retried
// when a signal interrupts them, with nothing allocated and nothing locked. errno tells why one failed.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace crash_capture {

class RawFile {
 public:
  // open(2) with O_CLOEXEC added; -1 on failure.
  static int open(const char* path, int flags, mode_t mode = 0600);
  static int openForAppend(const char* path) { return open(path, kAppendFlags); }
  static int openForTruncate(const char* path) { return open(path, kTruncateFlags); }
  // Writes all bytes: a short write is continued, at most kMaxWriteCalls calls in all; false when a call
  // fails, writes nothing, or the calls run out (a full disk).
  static bool writeAll(int fd, const void* bytes, std::size_t length);
  static bool close(int fd);
  // The size of the open file; -1 on failure.
  static std::int64_t size(int fd);
  // True when the file was removed or was not there.
  static bool unlinkIfExists(const char* path);

  struct DiskUsage {
    std::uint64_t freeBytes = 0;   // available to an unprivileged user
    std::uint64_t totalBytes = 0;
  };
  // statfs(2) of the file system holding the path.
  static bool diskUsage(const char* path, DiskUsage* out);

  static constexpr int kAppendFlags = 0x1 /*O_WRONLY*/ | 0x40 /*O_CREAT*/ | 0x400 /*O_APPEND*/;
  static constexpr int kTruncateFlags = 0x1 /*O_WRONLY*/ | 0x40 /*O_CREAT*/ | 0x200 /*O_TRUNC*/;
  static constexpr int kMaxWriteCalls = 50;
};

}  // namespace crash_capture

/*
 * Wraps POSIX file-system calls and turns failures into Error values carrying errno, a readable
 * description and the path. Per-user folders follow the XDG variables and end in the bundle
 * identifier, which tests may override. Writes go to a hidden temporary file that is flushed and
 * then renamed over the target, with the folder flushed too, and they answer the file's identity.
 * Reads are bounded by a byte limit, listings come back sorted, and a file that cannot be read can
 * be moved aside under a unique name and reported to a settable callback or, failing that, to
 * syslog.
 */
#include "platform/files/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/BuildInfo.h"
#include "platform/clock/Clock.h"

namespace platform::files {
namespace fs = std::filesystem;

// Produces messages like "Cannot open /a/b: No such file or directory"; the errno is the code and
// the path is also stored on its own under kFilePathErrorKey.
Error posixError(int errnoValue, std::string_view operation, const fs::path& path) {
  std::string description = std::string(operation) + " " + path.string() + ": " + std::strerror(errnoValue);
  return Error(kPOSIXErrorDomain, errnoValue,
               Value::Dict{{kLocalizedDescriptionKey, std::move(description)}, {kFilePathErrorKey, path.string()}});
}

// Only ENOENT counts; ENOTDIR on a missing parent does not.
bool isNotFound(const Error& error) { return error.is(kPOSIXErrorDomain, ENOENT); }

// ---- folders ------------------------------------------------------------------------------------------

namespace {

// The override is read under a mutex because a test may set it while other threads read it; the
// state is never deleted, so calls made during exit still find it.
struct BundleOverride {
  std::mutex mutex;
  std::optional<std::string> id;
};
BundleOverride& bundleOverride() {
  static auto* state = new BundleOverride;
  return *state;
}

fs::path xdgFolder(const char* variable, const char* defaultBelowHome) {
  const char* value = std::getenv(variable);
  // A variable is used only when set, non-empty and absolute; XDG_CONFIG_HOME="rel" falls back to
  // HOME/.config, and either base gets the bundle identifier appended.
  fs::path base = (value && *value && value[0] == '/') ? fs::path(value) : homeDirectory() / defaultBelowHome;
  return base / bundleIdentifier();
}

}  // namespace

std::string bundleIdentifier() {
  auto& o = bundleOverride();
  std::lock_guard lock(o.mutex);
  // Without an override the build's APP_BUNDLE_ID is used; setting nullopt restores it.
  return o.id.value_or(APP_BUNDLE_ID);
}

void setBundleIdentifierForTesting(std::optional<std::string> bundleId) {
  auto& o = bundleOverride();
  std::lock_guard lock(o.mutex);
  o.id = std::move(bundleId);
}

fs::path homeDirectory() {
  // HOME wins, then the password database entry, then "/".
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

fs::path preferencesDirectory() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
fs::path applicationSupportDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
fs::path cachesDirectory() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

Status createDirectory(const fs::path& path) {
  // Nearly every call finds the folder in place: one stat answers that, where the walk below costs a
  // mkdir and a stat for every component of the path.
  struct stat existing {};
  if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  fs::path partial;
  // Walks the path one component at a time: for /a/b it tries mkdir /a, then /a/b, each with mode
  // 0700 as limited by the umask.
  for (const auto& part : path) {
    partial /= part;
    // Skips the root and the empty element that a trailing slash yields.
    if (part.empty() || part == "/") continue;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    // An existing component is accepted only when stat, which follows symlinks, shows a folder.
    if (err != EEXIST) return posixError(err, "Cannot create folder", partial);
    struct stat st {};
    if (stat(partial.c_str(), &st) != 0) return posixError(errno, "Cannot create folder", partial);
    if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR, "Cannot create folder", partial);
  }
  return {};
}

// ---- files --------------------------------------------------------------------------------------------

namespace {

FileIdentity identityOf(const struct stat& st) {
  // The modification time becomes nanoseconds: 5 s and 20 ns give 5000000020.
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  // A short write continues with the remaining bytes; EINTR is retried.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "Cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncDirectory(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError(errno, "Cannot open folder", dir);
  const int rc = fsync(fd);
  // errno is saved before close can overwrite it.
  const int err = errno;
  close(fd);
  // Some file systems cannot flush a folder; the rename has happened all the same.
  if (rc != 0 && err != EINVAL && err != EROFS) return posixError(err, "Cannot flush folder", dir);
  return {};
}

}  // namespace

Result<FileIdentity> fileIdentity(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return posixError(errno, "Cannot read the attributes of", path);
  return identityOf(st);
}

Result<FileIdentity> writeFileAtomically(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  // A bare file name is written into the current folder.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (options.createDirectories) {
    if (auto made = createDirectory(dir); !made) return made.error();
  }
  // Hidden, so that folder listings of the caller never take it for one of its files.
  std::string tempPath = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp fills in the XXXXXX and creates the file with mode 0600, so fchmod runs only for
  // another mode.
  const int fd = mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0) return posixError(errno, "Cannot create a temporary file beside", path);

  // Removes the temporary file; each caller closes fd first.
  auto fail = [&](Error e) -> Result<FileIdentity> {
    unlink(tempPath.c_str());
    return e;
  };
  struct stat st {};
  if (options.mode != 0600 && fchmod(fd, options.mode) != 0) {
    const int err = errno;
    close(fd);
    return fail(posixError(err, "Cannot set the mode of", tempPath));
  }
  if (auto written = writeAll(fd, bytes, tempPath); !written) {
    close(fd);
    return fail(written.error());
  }
  // fstat after the flush gives the identity of the bytes written, and rename keeps the inode.
  if (fsync(fd) != 0 || fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return fail(posixError(err, "Cannot flush", tempPath));
  }
  if (close(fd) != 0) return fail(posixError(errno, "Cannot close", tempPath));
  if (rename(tempPath.c_str(), path.c_str()) != 0) return fail(posixError(errno, "Cannot replace", path));
  // Once rename has succeeded, a failure to flush the folder is returned while the new file stays
  // in place.
  if (auto synced = syncDirectory(dir); !synced) return synced.error();
  return identityOf(st);
}

Result<std::string> readFile(const fs::path& path, std::size_t maxBytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posixError(errno, "Cannot open", path);
  // Closes fd on every return below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return posixError(errno, "Cannot read the attributes of", path);
  if (S_ISDIR(st.st_mode)) return posixError(EISDIR, "Cannot read", path);
  // Checked before reserving memory; a maxBytes of 0 accepts only empty files.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return posixError(EFBIG, "Too large to read:", path);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "Cannot read", path);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return posixError(EFBIG, "Too large to read:", path);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool fileExists(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool directoryExists(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDirectory(const fs::path& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return posixError(errno, "Cannot list", path);
  std::vector<std::string> names;
  // readdir answers null both at the end and on error, so only errno tells them apart.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) return posixError(err, "Cannot list", path);
  // Sorted so callers see the same order whatever order the folder gives.
  std::sort(names.begin(), names.end());
  return names;
}

Status removeItem(const fs::path& path) {
  struct stat st {};
  // lstat so that a symlink to a folder is unlinked rather than followed.
  if (lstat(path.c_str(), &st) != 0) return posixError(errno, "Cannot remove", path);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return posixError(ec.value(), "Cannot remove", path);
    return {};
  }
  if (unlink(path.c_str()) != 0) return posixError(errno, "Cannot remove", path);
  return {};
}

Status moveItem(const fs::path& from, const fs::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return posixError(errno, "Cannot move " + from.string() + " to", to);
  return {};
}

// ---- corrupt files ------------------------------------------------------------------------------------

namespace {

struct Reporter {
  std::mutex mutex;
  std::function<void(const CorruptFileReport&)> report;
};
Reporter& reporter() {
  static auto* r = new Reporter;
  return *r;
}

void reportToSystemLog(const CorruptFileReport& r) {
  syslog(LOG_WARNING, "The file %s could not be read (%s); it was moved aside to %s", r.original.c_str(),
         r.reason.c_str(), r.movedTo.c_str());
}

std::string utcTimestamp() {
  // Reads platform::clock, so under a Simulation the name uses virtual wall time; the format is
  // compact UTC to the second.
  const auto seconds = static_cast<std::time_t>(std::floor(clock::wallTime()));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

void setCorruptFileReporter(std::function<void(const CorruptFileReport&)> report) {
  auto& r = reporter();
  std::lock_guard lock(r.mutex);
  r.report = std::move(report);
}

Result<fs::path> quarantineCorruptFile(const fs::path& path, std::string_view reason) {
  const std::string base = path.string() + ".corrupt-" + utcTimestamp();
  fs::path target;
  // Tries base, then base-2, base-3 and so on, giving up at attempt 1000.
  for (int attempt = 1;; ++attempt) {
    target = attempt == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
    // Never replace an earlier quarantined file, even one of the same second.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    // The check and the rename are separate steps here, so a file appearing between them may be
    // replaced.
    if (err == EINVAL || err == ENOSYS) {  // the file system cannot refuse to replace: check first
      if (fileExists(target) && attempt < 1000) continue;
      if (rename(path.c_str(), target.c_str()) == 0) break;
      return posixError(errno, "Cannot move aside", path);
    }
    if (err != EEXIST || attempt >= 1000) return posixError(err, "Cannot move aside", path);
  }
  CorruptFileReport report{path, target, std::string(reason)};
  auto& r = reporter();
  // The callback is copied under the lock and called outside it, so it may itself call
  // setCorruptFileReporter.
  std::function<void(const CorruptFileReport&)> sink;
  {
    std::lock_guard lock(r.mutex);
    sink = r.report;
  }
  if (sink) {
    sink(report);
  } else {
    reportToSystemLog(report);
  }
  return target;
}

}  // namespace platform::files

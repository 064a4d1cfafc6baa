/*
 * Builds the crash reporter's folder layout under the caches folder and performs the file
 * operations on it; each operation logs its failure and answers false or nothing. The path getters
 * nest (root, then v5, then settings or reports, then the stage folders), so everything follows
 * from the bundle namespace and the caches path. Report folders move from active/ through
 * processing/ to prepared/ via moveItemAtPath, which refuses to overwrite. A folder made by
 * setupNewPathForExecutionIdentifier holds an exclusive flock on its hidden lock file until this
 * object is destroyed, and isReportFolderInUse probes that lock from any process.
 */
#include "crash-reporter/reports/DZRFileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/files/Files.h"
#include "platform/process/Uuid.h"

namespace fs = std::filesystem;

namespace {

// Turns the bundle identifier into a single path component: every '/' becomes '_', so "a/b" gives
// "a_b" and cannot add directory levels under the data folder.
std::string namespaceFor(std::string bundleIdentifier) {
  std::replace(bundleIdentifier.begin(), bundleIdentifier.end(), '/', '_');
  return bundleIdentifier;
}

}  // namespace

// Delegates to the two-argument constructor with the platform's bundle identifier and caches
// folder; the namespace is computed once here and every path getter derives from it.
DZRFileManager::DZRFileManager()
    : DZRFileManager(platform::files::bundleIdentifier(), platform::files::cachesDirectory()) {}

DZRFileManager::DZRFileManager(std::string bundleIdentifier, fs::path cachesPath)
    : namespaceName_(namespaceFor(std::move(bundleIdentifier))), cachesPath_(std::move(cachesPath)) {}

DZRFileManager::~DZRFileManager() {
  // Closing each kept descriptor releases its flock, which is what lets isReportFolderInUse, in
  // this or another process, see the folder as no longer live.
  for (int fd : reportLocks_) ::close(fd);
}

fs::path DZRFileManager::cachesPath() const { return cachesPath_; }
fs::path DZRFileManager::rootPath() const { return cachesPath_ / "com.dazuvazorir.data" / namespaceName_; }
fs::path DZRFileManager::versionedPath() const { return rootPath() / "v5"; }
fs::path DZRFileManager::settingsDirectoryPath() const { return versionedPath() / "settings"; }
fs::path DZRFileManager::settingsFilePath() const { return settingsDirectoryPath() / "settings.json"; }
fs::path DZRFileManager::settingsCacheKeyPath() const { return settingsDirectoryPath() / "cache-key.json"; }
fs::path DZRFileManager::structurePath() const { return versionedPath() / "reports"; }
fs::path DZRFileManager::activePath() const { return structurePath() / "active"; }
fs::path DZRFileManager::pendingPath() const { return structurePath() / "pending"; }
fs::path DZRFileManager::processingPath() const { return structurePath() / "processing"; }
fs::path DZRFileManager::preparedPath() const { return structurePath() / "prepared"; }

std::vector<fs::path> DZRFileManager::activePathContents() const { return contentsOfDirectory(activePath()); }
std::vector<fs::path> DZRFileManager::processingPathContents() const { return contentsOfDirectory(processingPath()); }
std::vector<fs::path> DZRFileManager::preparedPathContents() const { return contentsOfDirectory(preparedPath()); }

// Hidden entries are skipped, which keeps the .lock file out of every listing, removal and move of
// folder contents; a listing failure is treated as an empty folder.
std::vector<fs::path> DZRFileManager::contentsOfDirectory(const fs::path& path) const {
  std::vector<fs::path> contents;
  auto names = platform::files::listDirectory(path);
  if (!names.ok()) return contents;
  for (const std::string& name : *names) {
    // An entry "ab12" becomes path/"ab12"; empty names are dropped.
    if (!name.empty() && name[0] != '.') contents.push_back(path / name);
  }
  return contents;
}

void DZRFileManager::enumerateFilesInDirectory(
    const fs::path& path, const std::function<void(const fs::path&, const std::string&)>& block) const {
  for (const fs::path& entry : contentsOfDirectory(path)) {
    // extension() keeps the leading dot, so "signal.dzrecord" gives ".dzrecord" and then
    // "dzrecord"; a name without a dot passes an empty string.
    std::string extension = entry.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    block(entry, extension);
  }
}

bool DZRFileManager::createDirectoryAtPath(const fs::path& path) const {
  if (auto made = platform::files::createDirectory(path); !made.ok()) {
    dzr::errorLog("Unable to create directory %@: %@", path.string(), made.error());
    return false;
  }
  return true;
}

bool DZRFileManager::removeItemAtPath(const fs::path& path) const {
  // An empty path is rejected here, so the failure is logged as "(null)" instead of being handed
  // to the platform call.
  if (path.empty()) {
    dzr::errorLog("Failed to remove file %@: %@", "(null)", "no path");
    return false;
  }
  if (auto removed = platform::files::removeItem(path); !removed.ok()) {
    dzr::errorLog("Failed to remove file %@: %@", path.string(), removed.error());
    return false;
  }
  return true;
}

bool DZRFileManager::removeContentsOfDirectoryAtPath(const fs::path& path) const {
  bool all = true;
  // removeItemAtPath is evaluated before all, so an earlier failure does not short-circuit the
  // remaining removals.
  for (const fs::path& entry : contentsOfDirectory(path)) all = removeItemAtPath(entry) && all;
  return all;
}

bool DZRFileManager::moveItemAtPath(const fs::path& path, const fs::path& directory) const {
  if (path.empty() || directory.empty()) {
    dzr::errorLog("Failed to move file, inputs invalid");
    return false;
  }
  // Only the last component is kept: moving active/<id> into processing/ targets processing/<id>.
  const fs::path destination = directory / path.filename();
  // RENAME_NOREPLACE: a report folder left at the destination by an interrupted run is never replaced
  // by (or merged with) another one.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    // errno is read immediately after renameat2 fails, before anything else can overwrite it.
    dzr::errorLog("Failed to move file: %@", platform::files::posixError(errno, "rename", path));
    return false;
  }
  return true;
}

bool DZRFileManager::fileExistsAtPath(const fs::path& path) const { return platform::files::fileExists(path); }

std::optional<std::uint64_t> DZRFileManager::fileSizeAtPath(const fs::path& path) const {
  struct stat info {};
  // stat follows symbolic links, so the size reported is that of the target file.
  if (::stat(path.c_str(), &info) != 0) {
    dzr::errorLog("Unable to read file size: %@", platform::files::posixError(errno, "stat", path));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

bool DZRFileManager::createReportDirectories() const {
  return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
         createDirectoryAtPath(preparedPath());
}

std::optional<fs::path> DZRFileManager::setupNewPathForExecutionIdentifier(const std::string& executionIdentifier) {
  // The folder is named after the execution identifier; DZRInternalReport falls back on this name
  // when the metadata lacks an identifier.
  const fs::path path = activePath() / executionIdentifier;
  if (!createDirectoryAtPath(path)) return std::nullopt;
  const fs::path lockPath = path / kReportLockFileName;
  // O_CREAT makes the lock file on first use; O_CLOEXEC keeps the descriptor, and with it the
  // lock, out of programs started by exec.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a lock already held elsewhere fail at once instead of blocking. On failure the
  // error is logged and the descriptor closed, but the folder path is still returned, unlocked.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    dzr::errorLog("Unable to lock report folder %@: %@", path.string(),
                  platform::files::posixError(errno, "flock", lockPath));
    if (fd >= 0) ::close(fd);
  } else {
    // The descriptor stays open, recorded under lock_, until the destructor closes it.
    std::lock_guard lock(lock_);
    reportLocks_.push_back(fd);
  }
  return path;
}

bool DZRFileManager::isReportFolderInUse(const fs::path& reportFolder) {
  const fs::path lockPath = reportFolder / kReportLockFileName;
  // A missing lock file, whether never created or never openable, reads as not in use.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel drops the lock when its holder dies, however it dies.
  const bool inUse = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return inUse;
}

bool DZRFileManager::didCrashOnPreviousExecution() {
  std::lock_guard lock(lock_);
  // The marker is checked only once and the answer cached under lock_, so creating or removing the
  // marker later in this object's life does not change the result.
  if (!crashFileMarkerExists_) crashFileMarkerExists_ = platform::files::fileExists(rootPath() / "previously-crashed");
  return *crashFileMarkerExists_;
}

DZRExecutionIdentifierModel::DZRExecutionIdentifierModel() {
  // The UUID loses its dashes and is lower-cased, e.g. "AB-12" becomes "ab12", leaving the 32 hex
  // digits that the folder-name fallback in DZRInternalReport accepts.
  for (char c : platform::process::makeUuidString()) {
    if (c != '-') executionID_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
}

fs::path DZRLaunchMarkerModel::launchFailureMarkerPath() const {
  return fileManager_.structurePath() / "launchmarker";
}

bool DZRLaunchMarkerModel::checkForAndCreateLaunchMarker() const {
  // A marker still present means the previous launch never reached removeLaunchFailureMarker; it
  // is left in place, so later launches keep reporting it until it is removed.
  if (launchFailureMarkerPresent()) {
    dzr::debugLog("[Dazuvazorir:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
    return true;
  }
  createLaunchFailureMarker();
  return false;
}

bool DZRLaunchMarkerModel::createLaunchFailureMarker() const {
  const fs::path path = launchFailureMarkerPath();
  // O_TRUNC empties any existing marker; only the file's presence matters, it holds no content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A failing close counts as a failed creation.
  return ::close(fd) == 0;
}

bool DZRLaunchMarkerModel::launchFailureMarkerPresent() const {
  return fileManager_.fileExistsAtPath(launchFailureMarkerPath());
}

bool DZRLaunchMarkerModel::removeLaunchFailureMarker() const {
  return fileManager_.removeItemAtPath(launchFailureMarkerPath());
}

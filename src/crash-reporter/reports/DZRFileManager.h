#pragma once
// Where the crash reporter keeps its files, and the file operations that move a report folder through
// its stages: active/ (written by the running process), processing/, prepared/, then removed once the
// report is handed over.
//
//   <caches>/com.dazuvazorir.data/<bundle id, "/" → "_">/
//     previously-crashed                     marker left by a crash
//     v5/settings/settings.json, cache-key.json
//     v5/reports/launchmarker
//     v5/reports/active/<execution id>/      v5/reports/processing/…   v5/reports/prepared/…
//     v5/reports/pending                     named only, never created
//
// The running process holds a lock on its own report folder for its whole life, so another instance
// can tell a live report folder from a left-over one. Every failure is logged and answered as false or
// nothing; nothing raises.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DZRFileManager {
 public:
  // The lock file in a live report folder; hidden, so listings and the payload never see it.
  inline static constexpr const char* kReportLockFileName = ".lock";

  // The application's bundle identifier and its caches folder (defaults: the built-in ones).
  DZRFileManager();
  DZRFileManager(std::string bundleIdentifier, std::filesystem::path cachesPath);
  ~DZRFileManager();
  DZRFileManager(const DZRFileManager&) = delete;
  DZRFileManager& operator=(const DZRFileManager&) = delete;

  std::filesystem::path rootPath() const;
  std::filesystem::path cachesPath() const;
  std::filesystem::path versionedPath() const;
  std::filesystem::path settingsDirectoryPath() const;
  std::filesystem::path settingsFilePath() const;
  std::filesystem::path settingsCacheKeyPath() const;
  std::filesystem::path structurePath() const;
  std::filesystem::path activePath() const;
  std::filesystem::path pendingPath() const;
  std::filesystem::path processingPath() const;
  std::filesystem::path preparedPath() const;

  std::vector<std::filesystem::path> activePathContents() const;
  std::vector<std::filesystem::path> processingPathContents() const;
  std::vector<std::filesystem::path> preparedPathContents() const;

  // Full paths of the folder's entries, names beginning with "." left out; empty when unreadable.
  std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& path) const;
  // One call per listed entry with its full path and extension (without the dot).
  void enumerateFilesInDirectory(const std::filesystem::path& path,
                                 const std::function<void(const std::filesystem::path&, const std::string&)>& block) const;

  bool createDirectoryAtPath(const std::filesystem::path& path) const;
  bool removeItemAtPath(const std::filesystem::path& path) const;
  // Removes every listed entry, going on after a failure; true only when every removal succeeded.
  bool removeContentsOfDirectoryAtPath(const std::filesystem::path& path) const;
  // Moves the item to directory/<its name>. Never replaces what is already there: the move fails and
  // both stay.
  bool moveItemAtPath(const std::filesystem::path& path, const std::filesystem::path& directory) const;
  bool fileExistsAtPath(const std::filesystem::path& path) const;
  std::optional<std::uint64_t> fileSizeAtPath(const std::filesystem::path& path) const;

  // active/, processing/ and prepared/, in that order, stopping at the first failure.
  bool createReportDirectories() const;
  // Makes active/<id> and locks it for the life of this object; nothing when it cannot be made.
  std::optional<std::filesystem::path> setupNewPathForExecutionIdentifier(const std::string& executionIdentifier);
  // True while some live process (this one included) holds the report folder's lock.
  static bool isReportFolderInUse(const std::filesystem::path& reportFolder);

  // Whether root/previously-crashed existed at the first call in this object's life.
  bool didCrashOnPreviousExecution();
  // There is no diagnostics service on this platform.
  bool metricKitDiagnosticFileExists() const { return false; }

 private:
  const std::string namespaceName_;
  const std::filesystem::path cachesPath_;
  std::mutex lock_;
  std::optional<bool> crashFileMarkerExists_;
  std::vector<int> reportLocks_;
};

// The current run's name: a new UUID in 32 lower-case hexadecimal digits, made once per model.
class DZRExecutionIdentifierModel {
 public:
  DZRExecutionIdentifierModel();
  const std::string& executionID() const { return executionID_; }

 private:
  std::string executionID_;
};

// Detects a launch that ended before it got far enough to remove its marker.
class DZRLaunchMarkerModel {
 public:
  explicit DZRLaunchMarkerModel(const DZRFileManager& fileManager) : fileManager_(fileManager) {}
  // True (and logged) when the marker of an earlier launch is there; otherwise creates it.
  bool checkForAndCreateLaunchMarker() const;
  std::filesystem::path launchFailureMarkerPath() const;
  bool createLaunchFailureMarker() const;
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker() const;

 private:
  const DZRFileManager& fileManager_;
};

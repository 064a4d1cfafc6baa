/*
 * Checks the crash reporter's on-disk layout and file operations. This covers the exact paths
 * derived from the cache home and bundle identifier, the permissions of created folders, and moves
 * that refuse to overwrite. It also covers report folders carried across separate processes,
 * detection of folders still held by a live process, and the launch and crash markers. Several
 * tests run the helper binary at CRASH_REPORTS_HELPER_PATH, so that creating and moving happen in
 * other processes, as they would across app restarts. TempDir and TempXdg give each test its own
 * scratch directories.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ReportsTestSupport.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "platform/files/Files.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"

using namespace reports_test;
namespace fs = std::filesystem;

namespace {

// Keeps only the permission bits (mask 07777), so a directory's mode compares equal to 0700
// without its file-type bits.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Reduces paths to their last component, so listings can be compared without the temporary
// directory's location.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.filename().string());
  return out;
}

// Runs the helper with the given arguments after its own path as argv[0]. The result gives the
// exit status and the captured output.
testsupport::ProcessResult helper(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{CRASH_REPORTS_HELPER_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testsupport::runProcess(argv);
}

}  // namespace

TEST(FileManager, FolderTreeIsExactlyTheKnownLayout) {
  testsupport::TempXdg xdg;
  // The bundle identifier is overridden only while the manager is constructed, so its paths are
  // fixed at construction. The table shows the slashes kept in the caches path but turned into
  // underscores in the root folder's name.
  platform::files::setBundleIdentifierForTesting("com.example/chat/app");
  DZRFileManager files;
  platform::files::setBundleIdentifierForTesting(std::nullopt);
  const fs::path caches = fs::path(xdg.cacheHome()) / "com.example/chat/app";
  const fs::path root = caches / "com.dazuvazorir.data" / "com.example_chat_app";
  const std::vector<std::pair<fs::path, fs::path>> table = {
      {files.cachesPath(), caches},
      {files.rootPath(), root},
      {files.versionedPath(), root / "v5"},
      {files.settingsDirectoryPath(), root / "v5/settings"},
      {files.settingsFilePath(), root / "v5/settings/settings.json"},
      {files.settingsCacheKeyPath(), root / "v5/settings/cache-key.json"},
      {files.structurePath(), root / "v5/reports"},
      {files.activePath(), root / "v5/reports/active"},
      {files.pendingPath(), root / "v5/reports/pending"},
      {files.processingPath(), root / "v5/reports/processing"},
      {files.preparedPath(), root / "v5/reports/prepared"},
      {DZRLaunchMarkerModel(files).launchFailureMarkerPath(), root / "v5/reports/launchmarker"},
  };
  // Every path derived by the manager must equal the expected layout exactly, including the v5
  // level and the launch marker beside the stage folders.
  for (const auto& [got, expected] : table) EXPECT_EQ(got, expected);

  // Only active, processing and prepared are created, each with mode 0700. The pending and
  // settings folders stay absent.
  ASSERT_TRUE(files.createReportDirectories());
  for (const char* stage : {"active", "processing", "prepared"}) {
    EXPECT_TRUE(fs::is_directory(root / "v5/reports" / stage)) << stage;
    EXPECT_EQ(modeOf(root / "v5/reports" / stage), 0700u) << stage;
  }
  EXPECT_FALSE(fs::exists(files.pendingPath()));
  EXPECT_FALSE(fs::exists(files.settingsDirectoryPath()));

  DZRExecutionIdentifierModel first, second;
  // Two models get different IDs. Each ID is 32 lowercase hex characters and names the new folder
  // under active.
  EXPECT_NE(first.executionID(), second.executionID());
  auto folder = files.setupNewPathForExecutionIdentifier(first.executionID());
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, files.activePath() / first.executionID());
  EXPECT_EQ(first.executionID().size(), 32u);
  EXPECT_EQ(first.executionID().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The live report's lock file is hidden from every listing.
  writeText(files.activePath() / ".hidden", "");
  // The dot file in active is left out of the listing, and the fresh report folder lists as empty.
  EXPECT_EQ(names(files.activePathContents()), std::vector<std::string>{first.executionID()});
  EXPECT_TRUE(names(files.contentsOfDirectory(*folder)).empty());
}

TEST(FileManager, MovesNeverReplaceAReportAlreadyThere) {
  testsupport::TempDir dir;
  DZRFileManager files("app", dir.path());
  ASSERT_TRUE(files.createReportDirectories());
  const fs::path id = "0123456789abcdef0123456789abcdef";
  writeText(files.activePath() / id / "signal.dzrecord", "new");
  writeText(files.processingPath() / id / "signal.dzrecord", "left by an interrupted run");
  // The move fails because processing already holds a folder of that name. Both copies keep their
  // own contents.
  EXPECT_FALSE(files.moveItemAtPath(files.activePath() / id, files.processingPath()));
  EXPECT_EQ(readText(files.activePath() / id / "signal.dzrecord"), "new");
  EXPECT_EQ(readText(files.processingPath() / id / "signal.dzrecord"), "left by an interrupted run");
  // Once the stale copy has moved on to prepared, the same move succeeds.
  EXPECT_TRUE(files.moveItemAtPath(files.processingPath() / id, files.preparedPath()));
  EXPECT_TRUE(files.moveItemAtPath(files.activePath() / id, files.processingPath()));
  // An empty source path and a missing source both give false.
  EXPECT_FALSE(files.moveItemAtPath("", files.preparedPath()));
  EXPECT_FALSE(files.moveItemAtPath(files.activePath() / "missing", files.preparedPath()));

  writeText(files.preparedPath() / "x" / "a", "");
  writeText(files.preparedPath() / "y", "");
  // Removes the nested folder and the file inside prepared, but keeps prepared itself, whose
  // listing is then empty.
  EXPECT_TRUE(files.removeContentsOfDirectoryAtPath(files.preparedPath()));
  EXPECT_TRUE(files.preparedPathContents().empty());
  // Removing something that does not exist reports false.
  EXPECT_FALSE(files.removeItemAtPath(files.preparedPath() / "gone"));
  // The moved signal file holds "new", which is 3 bytes. A missing file gives an empty optional
  // instead of a size.
  EXPECT_EQ(files.fileSizeAtPath(files.processingPath() / id / "signal.dzrecord"), 3u);
  EXPECT_FALSE(files.fileSizeAtPath(files.processingPath() / "none"));
}

// A report written by one process moves through processing/ and prepared/ in two later processes,
// whole and byte for byte.
TEST(FileManager, ReportsMoveThroughTheStagesAcrossRestarts) {
  testsupport::TempDir dir;
  const std::string bundle = "com.example.app";
  // The helper creates a report from the fixture and prints its folder ID as the first line of
  // output.
  auto created = helper({"create-report", dir.path(), bundle, fixtureReport().string()});
  ASSERT_TRUE(created.exitedWith(0)) << created.describe();
  const std::string id = lines(created.out).at(0);

  // Each move runs in a fresh process, which must find the report on its own and print the moved
  // ID.
  auto toProcessing = helper({"move", dir.path(), bundle, "active", "processing"});
  EXPECT_EQ(toProcessing.out, "moved " + id + "\n");
  auto toPrepared = helper({"move", dir.path(), bundle, "processing", "prepared"});
  EXPECT_EQ(toPrepared.out, "moved " + id + "\n");

  DZRFileManager files(bundle, dir.path());
  EXPECT_TRUE(files.activePathContents().empty());
  EXPECT_TRUE(files.processingPathContents().empty());
  ASSERT_EQ(names(files.preparedPathContents()), std::vector<std::string>{id});
  const fs::path prepared = files.preparedPath() / id;
  std::vector<std::string> expected;
  // Every fixture file must arrive unchanged, and the prepared folder must list exactly the
  // fixture's names in sorted order.
  for (const auto& entry : fs::directory_iterator(fixtureReport())) {
    expected.push_back(entry.path().filename().string());
    EXPECT_EQ(readText(prepared / entry.path().filename()), readText(entry.path())) << entry.path();
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(files.contentsOfDirectory(prepared)), expected);
  auto report = DZRInternalReport::reportWithPath(prepared);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->identifier(), "0123456789abcdef0123456789abcdef");  // from the metadata
  EXPECT_TRUE(report->isCrash());
}

// The active report of a live instance is left alone by a second one, until that instance dies.
TEST(FileManager, LiveReportFoldersAreRecognisedUntilTheirOwnerDies) {
  testsupport::TempDir dir;
  const std::string bundle = "com.example.app";
  auto holder = testsupport::ChildProcess::start({CRASH_REPORTS_HELPER_PATH, "hold-report", dir.path(), bundle});
  // The holder prints "holding " once its report folder exists and is held open.
  ASSERT_TRUE(holder->waitForOutput("holding ", 60));
  DZRFileManager files(bundle, dir.path());
  ASSERT_EQ(files.activePathContents().size(), 1u);
  const fs::path live = files.activePathContents().at(0);
  EXPECT_TRUE(DZRFileManager::isReportFolderInUse(live));
  // A second process will not move a folder that is still in use. It reports the folder as in use
  // and leaves it in place.
  auto second = helper({"move", dir.path(), bundle, "active", "processing"});
  EXPECT_EQ(second.out, "in use " + live.filename().string() + "\n");
  EXPECT_TRUE(fs::exists(live));

  // SIGKILL gives the holder no chance to clean up, so only its death releases the folder, and the
  // same move then succeeds.
  holder->signal(SIGKILL);
  ASSERT_TRUE(holder->wait(30));
  EXPECT_FALSE(DZRFileManager::isReportFolderInUse(live));
  auto third = helper({"move", dir.path(), bundle, "active", "processing"});
  EXPECT_EQ(third.out, "moved " + live.filename().string() + "\n");

  // This process's own report is in use too, and a folder without a lock file is not.
  auto own = files.setupNewPathForExecutionIdentifier(DZRExecutionIdentifierModel().executionID());
  ASSERT_TRUE(own);
  EXPECT_TRUE(DZRFileManager::isReportFolderInUse(*own));
  // The fixture folder has no lock file, so it is not in use.
  EXPECT_FALSE(DZRFileManager::isReportFolderInUse(fixtureReport()));
}

TEST(FileManager, LaunchMarkerAndCrashMarker) {
  testsupport::TempDir dir;
  DZRFileManager files("app", dir.path());
  ASSERT_TRUE(files.createReportDirectories());
  DZRLaunchMarkerModel marker(files);
  // The first check finds no marker, returns false and creates the marker with mode 0600. A second
  // check without removal reports the previous launch as failed.
  EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());
  EXPECT_TRUE(marker.launchFailureMarkerPresent());
  EXPECT_EQ(modeOf(marker.launchFailureMarkerPath()), 0600u);
  EXPECT_TRUE(marker.checkForAndCreateLaunchMarker());  // the launch before did not get far
  EXPECT_TRUE(marker.removeLaunchFailureMarker());
  // After removal, the next check again sees a clean launch.
  EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());

  EXPECT_FALSE(files.didCrashOnPreviousExecution());
  writeText(files.rootPath() / "previously-crashed", "");
  EXPECT_FALSE(files.didCrashOnPreviousExecution());  // decided once per process
  // The marker file was written after the first manager had answered. A new manager on the same
  // directory reads the file and answers true.
  EXPECT_TRUE(DZRFileManager("app", dir.path()).didCrashOnPreviousExecution());
}

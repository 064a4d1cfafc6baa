// The reports earlier runs left: which are kept at start-up, and what deleting them removes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crash-reporter/startup/DZRExistingReportManager.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;

namespace {

// Pads the number with leading zeros to 32 characters, the length of the session IDs used here: 5
// gives 31 zeros then 5.
std::string folderName(int n) {
  std::string name = std::to_string(n);
  return std::string(32 - name.size(), '0') + name;
}

// Creates any missing parent folders first, since the stream cannot open a file in a folder that
// does not exist; the temporary stream closes, and so flushes, at the end of the statement.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A report folder whose run started at the given time; with a crash record when withEvents.
fs::path report(const fs::path& folder, int n, long startedAt, bool withEvents) {
  const fs::path path = folder / folderName(n);
  write(path / "metadata.dzrecord", "{\"identity\":{\"started_at\":" + std::to_string(startedAt) +
                                        ",\"session_id\":\"" + folderName(n) + "\"}}\n");
  if (withEvents) write(path / "signal.dzrecord", "{\"signal\":{\"number\":11}}\n");
  return path;
}

class ExistingReports : public ::testing::Test {
 protected:
  // A no-op run synchronously on the serial queue returns only after every block queued before it
  // has run, so the checks see the manager's finished work.
  void drain() { queue_.sync([] {}); }

  testsupport::TempXdg xdg_;
  std::shared_ptr<DZRFileManager> fileManager_ = std::make_shared<DZRFileManager>();
  platform::dispatch::Queue queue_ = platform::dispatch::Queue::serial("test.existing-reports");
  DZRExistingReportManager manager_{fileManager_, nullptr, queue_};
};

TEST_F(ExistingReports, KeepsTheFourNewestAndLeavesUnreadableFoldersAlone) {
  ASSERT_TRUE(fileManager_->createReportDirectories());
  const fs::path active = fileManager_->activePath();
  std::vector<fs::path> withEvents;
  // Because 4n mod 7 takes each value from 1 to 6 exactly once for n from 1 to 6, the six start
  // times are distinct and not in the order of n.
  for (int n = 1; n <= 6; ++n) withEvents.push_back(report(active, n, 1000 + 10 * ((n * 4) % 7), true));
  // This folder has the newest start time of all but holds no crash record, and it is still
  // removed, so a recent start alone does not keep a report.
  const fs::path empty = report(active, 7, 5000, false);
  const fs::path unreadable = active / "not-a-report";
  write(unreadable / "notes.txt", "x");

  manager_.collectExistingReports();
  drain();

  // started_at by n: 1→1040, 2→1010, 3→1050, 4→1020, 5→1060, 6→1030: the oldest two are 2 and 4.
  EXPECT_EQ(manager_.unsentReportsCount(), 4u);
  // Newest first: 5 at 1060, 3 at 1050, 1 at 1040, 6 at 1030.
  EXPECT_EQ(manager_.existingUnemptyActiveReportPaths(),
            (std::vector<fs::path>{withEvents[4], withEvents[2], withEvents[0], withEvents[5]}));
  EXPECT_FALSE(fs::exists(withEvents[1]));
  EXPECT_FALSE(fs::exists(withEvents[3]));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(unreadable));
  auto newest = manager_.newestUnsentReport();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->identifier(), folderName(5));
}

TEST_F(ExistingReports, DeletingRemovesActiveProcessingAndPreparedReports) {
  ASSERT_TRUE(fileManager_->createReportDirectories());
  const fs::path active = report(fileManager_->activePath(), 1, 1000, true);
  const fs::path processing = report(fileManager_->processingPath(), 2, 1000, true);
  const fs::path prepared = report(fileManager_->preparedPath(), 3, 1000, true);
  const fs::path unreadable = fileManager_->activePath() / "not-a-report";
  write(unreadable / "notes.txt", "x");

  manager_.collectExistingReports();
  // drain comes only after both calls, so the checks see the effect of both.
  manager_.deleteUnsentReports();
  drain();

  EXPECT_FALSE(fs::exists(active));
  EXPECT_FALSE(fs::exists(processing));
  EXPECT_FALSE(fs::exists(prepared));
  EXPECT_TRUE(fs::exists(unreadable));
}

}  // namespace

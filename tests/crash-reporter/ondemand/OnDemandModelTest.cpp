// The on-demand quota, back-off and the list kept while collection is off, on the dispatch simulation's
// virtual clock. The reports themselves are written by a stand-in recorder (real folders on disk); the
// real recording is covered by CustomExceptionTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "crash-reporter/ondemand/DZROnDemandModel.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/settings/DZRSettings.h"
#include "crash-reporter/startup/DZRExistingReportManager.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;

namespace {

struct Recorded {
  std::int32_t recorded, dropped;
};

struct Fixture {
  platform::dispatch::Simulation sim;
  testsupport::TempXdg xdg;
  std::shared_ptr<DZRFileManager> fileManager = std::make_shared<DZRFileManager>();
  // No settings file: the defaults (10 per minute, base 1.5, steps of 6 s).
  std::shared_ptr<DZRSettings> settings =
      std::make_shared<DZRSettings>(DZRSettingsFiles::inDirectory(fileManager->settingsDirectoryPath()), nullptr);
  std::vector<Recorded> recordings;
  std::vector<std::pair<fs::path, bool>> uploads;  // path, urgent
  int next = 0;
  std::unique_ptr<DZROnDemandModel> model;

  Fixture() {
    EXPECT_TRUE(fileManager->createReportDirectories());
    model = std::make_unique<DZROnDemandModel>(
        settings, fileManager, [this](const DZOExceptionModel&, std::int32_t recorded, std::int32_t dropped) {
          recordings.push_back({recorded, dropped});
          fs::path folder = fileManager->activePath() / ("report-" + std::to_string(next++));
          fs::create_directories(folder);
          return std::optional<fs::path>(folder);
        });
  }
  bool record(bool collectionEnabled = true) {
    return model->recordOnDemandExceptionIfQuota(
        DZOExceptionModel::exceptionModelWithName("E", "r"), collectionEnabled,
        [this](const fs::path& path, DZRDataCollectionToken token, bool urgent) {
          EXPECT_TRUE(token.isValid());
          uploads.emplace_back(path, urgent);
        });
  }
};

TEST(DZROnDemandModel, TheQuotaDropsWhileTenAreQueuedAndUploadsAreSpacedByTheDelay) {
  Fixture f;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.record()) << i;
  EXPECT_FALSE(f.record());  // 10 queued >= 10 per minute
  EXPECT_FALSE(f.record());
  EXPECT_EQ(f.recordings.size(), 10u);
  EXPECT_EQ(f.model->recordedOnDemandExceptionCount(), 12);
  EXPECT_EQ(f.model->droppedOnDemandExceptionCount(), 2);

  // One upload at a time: the first goes at once, urgent, and holds the queue for 6 s.
  f.sim.runUntilIdle();
  ASSERT_EQ(f.uploads.size(), 1u);
  EXPECT_TRUE(f.uploads[0].second);
  EXPECT_EQ(f.uploads[0].first, f.fileManager->activePath() / "report-0");
  f.sim.advance(5.9);
  EXPECT_EQ(f.uploads.size(), 1u);
  EXPECT_EQ(f.model->getQueuedOperationsCount(), 10);
  f.sim.advance(0.2);
  EXPECT_EQ(f.uploads.size(), 2u);
  EXPECT_EQ(f.model->getQueuedOperationsCount(), 9);

  // Room again: the next one is written with the counts from before, then the dropped count restarts.
  ASSERT_TRUE(f.record());
  EXPECT_EQ(f.recordings.back().recorded, 12);
  EXPECT_EQ(f.recordings.back().dropped, 2);
  EXPECT_EQ(f.model->recordedOnDemandExceptionCount(), 13);
  EXPECT_EQ(f.model->droppedOnDemandExceptionCount(), 0);

  f.sim.advance(3600);
  EXPECT_EQ(f.uploads.size(), 11u);
  EXPECT_EQ(f.model->getQueuedOperationsCount(), 0);
}

TEST(DZROnDemandModel, TheBackOffClimbsWhileTheQueueStaysFullAndFallsBackAfter) {
  Fixture f;
  f.model->setQueuedOperationsCount(10);
  EXPECT_DOUBLE_EQ(f.model->calculateUploadDelay(), 6.0);  // step 0
  f.sim.advance(24);
  EXPECT_DOUBLE_EQ(f.model->calculateUploadDelay(), 6.0 * 5.0625);  // step 4: 30.375 s
  f.sim.advance(6 * 1000);
  EXPECT_DOUBLE_EQ(f.model->calculateStepDuration(), 100.0);
  EXPECT_DOUBLE_EQ(f.model->calculateUploadDelay(), 3600.0);
  f.model->setQueuedOperationsCount(0);
  f.sim.advance(60);
  EXPECT_DOUBLE_EQ(f.model->calculateStepDuration(), 90.0);
  f.sim.advance(6 * 200);
  EXPECT_DOUBLE_EQ(f.model->calculateUploadDelay(), 6.0);
}

TEST(DZROnDemandModel, WithCollectionOffTheNewestFourAreKeptAndDeletingUnsentReportsTakesThem) {
  Fixture f;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.record(false));
  f.sim.advance(3600);
  EXPECT_TRUE(f.uploads.empty());
  const fs::path active = f.fileManager->activePath();
  EXPECT_EQ(f.model->storedActiveReportPaths(),
            (std::vector<fs::path>{active / "report-4", active / "report-3", active / "report-2", active / "report-1"}));
  EXPECT_FALSE(fs::exists(active / "report-0"));
  EXPECT_EQ(f.model->recordedOnDemandExceptionCount(), 4);
  EXPECT_EQ(f.model->droppedOnDemandExceptionCount(), 1);

  auto queue = platform::dispatch::Queue::serial("test.existing-reports");
  auto model = std::shared_ptr<DZROnDemandModel>(f.model.get(), [](DZROnDemandModel*) {});
  DZRExistingReportManager existing(f.fileManager, nullptr, queue, model);
  existing.deleteUnsentReports();
  f.sim.runUntilIdle();
  EXPECT_TRUE(f.model->storedActiveReportPaths().empty());
  EXPECT_TRUE(f.fileManager->activePathContents().empty());
}

}  // namespace

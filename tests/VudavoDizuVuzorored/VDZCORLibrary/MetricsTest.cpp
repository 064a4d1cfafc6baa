// Drop counts on disk: merging, counting, taking and giving back.
#include <gtest/gtest.h>

#include <fstream>

#include "TransportTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsController.h"

namespace {

using Counts = VDZCORLogSourceMetrics::Counts;
using vdztest::kStartWallTime;
using vdztest::makeEvent;

// Counts for the same mapping ID and reason are summed (137/1: 2+3=5), and pairs present on only
// one side are kept as they are.
TEST(LogSourceMetricsTest, MergingSumsPairsPresentOnBothSides) {
  VDZCORLogSourceMetrics left(Counts{{"137", {{1, 2}}}});
  VDZCORLogSourceMetrics right(Counts{{"137", {{1, 3}, {2, 1}}}, {"1206", {{5, 4}}}});
  EXPECT_EQ(left.logSourceMetricsByMergingWithLogSourceMetrics(right)->droppedEventCounterByLogSource(),
            (Counts{{"137", {{1, 5}, {2, 1}}}, {"1206", {{5, 4}}}}));
}

class MetricsTest : public vdztest::TransportTest {
 protected:
  std::shared_ptr<VDZCORFlatFileStorage> storage = std::make_shared<VDZCORFlatFileStorage>(nullptr);
  // The controller shares the fixture's storage, so its metadata file lands under that storage's
  // library data folder.
  std::shared_ptr<VDZCORMetricsController> controller = std::make_shared<VDZCORMetricsController>(storage);

  std::filesystem::path metadataPath() const { return storageDir() / "vdz_library_data" / "metrics_metadata"; }
  std::shared_ptr<VDZCORMetricsMetadata> storedMetadata() const {
    // Reads the metadata file straight from disk, independent of any controller. The tests check
    // for null before using it.
    return VDZCORUnarchiveFileAs<VDZCORMetricsMetadata>(kVDZCORMetricsMetadataClassName, metadataPath());
  }
  // Drains the simulation, then fails the test with the promise's own description if the promise
  // is not fulfilled.
  void settle(const DZPPromise<void>& promise) {
    sim.runUntilIdle();
    EXPECT_TRUE(promise.isFulfilled()) << promise.description();
  }
};

TEST_F(MetricsTest, DropsAreCountedPerMappingIDAndReasonAndSurviveANewController) {
  // Three 137 events are counted for reason 2. The default-constructed event has no mapping ID and
  // is not counted.
  settle(controller->logEventsDroppedForReason(2, {makeEvent("137", 1001), makeEvent("137", 1001),
                                                   makeEvent("137", 1001), std::make_shared<VDZCOREvent>()}));
  settle(controller->logEventsDroppedForReason(1, {makeEvent("137", 1001)}));
  // The write time is captured to show that a drop with nothing countable does not rewrite the
  // file.
  const auto before = std::filesystem::last_write_time(metadataPath());
  settle(controller->logEventsDroppedForReason(1, {std::make_shared<VDZCOREvent>()}));  // no mapping ID: no write
  EXPECT_EQ(std::filesystem::last_write_time(metadataPath()), before);
  ASSERT_NE(storedMetadata(), nullptr);
  EXPECT_EQ(storedMetadata()->logSourceMetrics()->droppedEventCounterByLogSource(),
            (Counts{{"137", {{1, 1}, {2, 3}}}}));
  EXPECT_EQ(storedMetadata()->collectionStartDate(), kStartWallTime);

  // A new controller on a new storage reads the same file, so the counts persist across
  // controllers.
  auto fresh = std::make_shared<VDZCORMetricsController>(std::make_shared<VDZCORFlatFileStorage>(nullptr));
  // Advancing 50 seconds before taking sets the collection end date to start plus 50.
  sim.advance(50);
  auto metrics = fresh->getAndResetMetrics();
  sim.runUntilIdle();
  ASSERT_TRUE(metrics.value()) << metrics.description();
  const auto taken = *metrics.value();
  EXPECT_EQ(taken->logSourceMetrics()->droppedEventCounterByLogSource(), (Counts{{"137", {{1, 1}, {2, 3}}}}));
  EXPECT_EQ(taken->collectionStartDate(), kStartWallTime);
  EXPECT_EQ(taken->collectionEndDate(), kStartWallTime + 50);
  EXPECT_EQ(taken->maxCacheSize(), 20000000u);
  EXPECT_GT(taken->currentCacheSize(), 0u);
  // Taking the metrics resets the stored counts to empty.
  EXPECT_TRUE(storedMetadata()->logSourceMetrics()->droppedEventCounterByLogSource().empty());
}

TEST_F(MetricsTest, TakingWithoutAFileFailsAndLeavesAFreshEmptyOne) {
  auto metrics = controller->getAndResetMetrics();
  sim.runUntilIdle();
  // With no metadata file, taking fails, yet a fresh empty file is left behind for later drops.
  EXPECT_TRUE(metrics.isRejected());
  ASSERT_NE(storedMetadata(), nullptr);
  EXPECT_TRUE(storedMetadata()->logSourceMetrics()->droppedEventCounterByLogSource().empty());
}

TEST_F(MetricsTest, OfferedMetricsMergeOnlyWhenTheyStartedNoLaterThanTheStoredPeriod) {
  settle(controller->logEventsDroppedForReason(2, {makeEvent("137", 1001)}));
  auto offered = [](double start) {
    return std::make_shared<VDZCORMetrics>(start, start + 1,
                                           std::make_shared<VDZCORLogSourceMetrics>(Counts{{"1206", {{5, 4}}}}), 0, 0,
                                           "id");
  };
  // Metrics that started 100 seconds after the stored period are not merged, and the start date is
  // unchanged.
  settle(controller->offerMetrics(offered(kStartWallTime + 100)));
  EXPECT_EQ(storedMetadata()->collectionStartDate(), kStartWallTime);
  EXPECT_EQ(storedMetadata()->logSourceMetrics()->droppedEventCounterByLogSource(), (Counts{{"137", {{2, 1}}}}));

  // Metrics that started earlier are merged, and the stored start date moves back to their start.
  settle(controller->offerMetrics(offered(kStartWallTime - 100)));
  EXPECT_EQ(storedMetadata()->collectionStartDate(), kStartWallTime - 100);
  EXPECT_EQ(storedMetadata()->logSourceMetrics()->droppedEventCounterByLogSource(),
            (Counts{{"137", {{2, 1}}}, {"1206", {{5, 4}}}}));
  // A null offer is still expected to fulfil.
  settle(controller->offerMetrics(nullptr));
}

TEST_F(MetricsTest, AnEventRefusedAtTheSizeLimitIsCountedThroughTheDelegate) {
  storage->setDelegate(controller);
  std::filesystem::create_directories(root());
  // The filler takes the whole size limit, so any event is refused.
  std::ofstream(root() / "filler", std::ios::binary) << std::string(kVDZCORFlatFileStorageSizeLimit, 'f');
  EXPECT_FALSE(store(*storage, makeEvent("1206", 1002)).written);
  sim.runUntilIdle();
  ASSERT_NE(storedMetadata(), nullptr);
  // The refusal reaches the controller as storage delegate and is counted under mapping 1206 with
  // reason 2.
  EXPECT_EQ(storedMetadata()->logSourceMetrics()->droppedEventCounterByLogSource(), (Counts{{"1206", {{2, 1}}}}));
}

}  // namespace

// The flat-file storage on real files: names, the size limit, batches, expiry, foreign files and the
// size tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "TransportTestSupport.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORDirectorySizeTracker.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"
#include "platform/reachability/HostReachability.h"

namespace {

namespace fs = std::filesystem;
using vdztest::kStartWallTime;
using vdztest::makeEvent;

// Lists only the direct entries of dir, sorted so comparisons do not depend on directory iteration
// order. The error_code overload turns a missing or unreadable folder into an empty list instead
// of a throw, which is what lets the tests check that a folder is gone with empty().
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Parent folders are created first so a test can plant files in storage folders the storage has
// not made yet. The stream is a temporary, so the bytes are flushed and the file closed at the end
// of the statement.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes. If the file cannot be opened, the stream reads nothing and
// the result is an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects what the storage reports through its delegate so tests can inspect it after the
// simulation runs. Both lists only grow, so repeated callbacks accumulate.
class RecordingDelegate : public VDZCORStorageDelegate {
 public:
  void storageDidRemoveExpiredEvents(VDZCORStorageProtocol&, const VDZCOREventList& events) override {
    expired.insert(expired.end(), events.begin(), events.end());
  }
  void storageDidDropEvent(VDZCORStorageProtocol&, const std::shared_ptr<VDZCOREvent>& event) override {
    dropped.push_back(event);
  }
  VDZCOREventList expired, dropped;
};

class FlatFileStorageTest : public vdztest::TransportTest {
 protected:
  // Built with a null constructor argument. The upload test replaces this storage with one built
  // from an upload coordinator.
  std::shared_ptr<VDZCORFlatFileStorage> storage = std::make_shared<VDZCORFlatFileStorage>(nullptr);
  // Each target's events sit in a subfolder named by the target number. batchDir holds one folder
  // per batch, named as checked in the batch test.
  fs::path eventDir(std::int64_t target) const { return storageDir() / "vdz_event_data" / std::to_string(target); }
  fs::path batchDir() const { return storageDir() / "vdz_batch_data"; }
};

TEST_F(FlatFileStorageTest, EventFilesAreNamedByIDTierExpiryAndEncodedMappingID) {
  auto event = makeEvent("137", 1001);
  // The fractional part of the expiry is cut off in the file name: 1700000000.6 appears as
  // 1700000000.
  event->setExpirationDate(1700000000.6);
  ASSERT_TRUE(store(*storage, event).written);
  // A mapping ID containing both a dash and a space, stored at tier 2, exercises name encoding and
  // parsing.
  auto odd = makeEvent("a-b c", 1001, "x", 2);
  ASSERT_TRUE(store(*storage, odd).written);

  // An event given no expiry is expected to carry the start time plus 604800 seconds, written as
  // whole seconds.
  const auto oddExpiry = std::to_string(static_cast<long long>(kStartWallTime + 604800));
  // Names follow eventID-tier-expiry-encodedMappingID. The default tier from makeEvent shows as 3,
  // and the space is percent-encoded as %20.
  std::vector<std::string> expected = {event->eventID() + "-3-1700000000-137",
                                       odd->eventID() + "-2-" + oddExpiry + "-a-b%20c"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(eventDir(1001)), expected);
  // The storage root is expected to be created with owner read, write and execute only, and no
  // group or other bits.
  EXPECT_EQ((fs::status(root()).permissions() & fs::perms::all), fs::perms::owner_all);

  // The encoded mapping ID is decoded for filtering; the "-" inside it survives the name parser.
  auto selector = VDZCORStorageEventSelector{1001, {}, {"a-b c"}, {}};
  // Filtering by mapping ID "a-b c" must match the decoded form, not the encoded "a-b%20c" in the
  // file name.
  auto [batchID, events] = batch(*storage, selector);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->eventID(), odd->eventID());
  EXPECT_EQ(events[0]->mappingID(), "a-b c");
}

TEST_F(FlatFileStorageTest, TheSizeLimitAdmitsAnEventThatFitsExactlyAndRefusesOneByteMore) {
  auto delegate = std::make_shared<RecordingDelegate>();
  storage->setDelegate(delegate);
  auto event = makeEvent("137", 1001, "payload");
  // The archive size is what one stored file of this event occupies, so the filler below is sized
  // in the same units.
  const std::size_t archiveSize = VDZCORArchiveObject(*event, {})->size();

  // The filler leaves exactly archiveSize bytes under the limit, so this store lands on the limit
  // exactly; the limit is inclusive.
  writeFile(root() / "filler", std::string(kVDZCORFlatFileStorageSizeLimit - archiveSize, 'f'));
  EXPECT_TRUE(store(*storage, event).written);

  // Another process's bytes count once the cache is rebuilt: a fresh storage walks the tree.
  storage = std::make_shared<VDZCORFlatFileStorage>(nullptr);
  storage->setDelegate(delegate);
  // With limit L and archive size A, the filler becomes L-2A+1, plus the stored A, for L-A+1 in
  // total. One more A makes L+1, one byte over. For example, with L=100 and A=10: 81+10=91, and
  // 91+10=101.
  fs::resize_file(root() / "filler", kVDZCORFlatFileStorageSizeLimit - 2 * archiveSize + 1);
  auto refused = makeEvent("137", 1001, "payload");
  auto outcome = store(*storage, refused);
  EXPECT_FALSE(outcome.written);
  ASSERT_TRUE(outcome.error);
  // A size refusal carries the flat-file storage domain with code 0, and the event is also
  // reported through storageDidDropEvent.
  EXPECT_TRUE(outcome.error->is(kVDZCORFlatFileStorageErrorDomain, 0));
  ASSERT_EQ(delegate->dropped.size(), 1u);
  EXPECT_EQ(delegate->dropped[0]->eventID(), refused->eventID());
  // Only the event written before the shrink remains; the refused one left no file behind.
  EXPECT_EQ(names(eventDir(1001)).size(), 1u);

  // Events without bytes are refused before anything else.
  auto empty = VDZCOREvent::create("137", 1001);
  auto nothing = store(*storage, empty);
  EXPECT_FALSE(nothing.written);
  EXPECT_TRUE(nothing.error && nothing.error->is(kVDZCORInternalInconsistencyErrorDomain, -1));
}

TEST_F(FlatFileStorageTest, BatchesTakeEventsAwayAndHandThemBackUnderTheirNames) {
  std::vector<std::shared_ptr<VDZCOREvent>> stored;
  for (int i = 0; i < 3; ++i) {
    // The first event is tier 4 and the other two are tier 3, so a tier filter can pick out just
    // one of them.
    stored.push_back(makeEvent("137", 1001, "e" + std::to_string(i), i == 0 ? 4 : 3));
    ASSERT_TRUE(store(*storage, stored.back()).written);
  }
  ASSERT_TRUE(store(*storage, makeEvent("1206", 1002)).written);
  // File names are captured before batching so the handed-back file can later be matched to its
  // original name.
  const auto before = names(eventDir(1001));

  // Tier selection, and the first batch ever is 0 with the counter file then holding 1.
  auto [firstID, firstEvents] = batch(*storage, VDZCORStorageEventSelector{1001, {}, {}, {4}});
  ASSERT_EQ(firstID, 0);
  ASSERT_EQ(firstEvents.size(), 1u);
  EXPECT_EQ(firstEvents[0]->eventID(), stored[0]->eventID());
  EXPECT_EQ(readFile(storageDir() / "vdz_library_data" / "VDZCORFlatFileStorageBatchIDCounter"),
            std::string("\x01\x00\x00\x00", 4));
  // The batch folder name is target-batchID-expiry, with the helper's batch expiry (start plus 600
  // seconds) in whole seconds.
  const std::string firstDir = "1001-0-" + std::to_string(static_cast<long long>(kStartWallTime + 600));
  EXPECT_EQ(names(batchDir()), std::vector<std::string>{firstDir});

  // A target-only selector takes the two remaining tier-3 events, which empties the target's event
  // folder.
  auto [secondID, secondEvents] = batch(*storage, VDZCORStorageEventSelector::eventSelectorForTarget(1001));
  EXPECT_EQ(secondID, 1);
  EXPECT_EQ(secondEvents.size(), 2u);
  EXPECT_TRUE(names(eventDir(1001)).empty());
  auto [noneID, noneEvents] = batch(*storage, VDZCORStorageEventSelector::eventSelectorForTarget(1001));
  // With nothing left to select, no batch ID is produced at all.
  EXPECT_FALSE(noneID);

  std::optional<std::set<std::int64_t>> ids;
  // The callback form answers on the simulated queue, so the result is only set after
  // runUntilIdle.
  storage->batchIDsForTarget(1001, [&](auto found) { ids = found; });
  sim.runUntilIdle();
  EXPECT_EQ(ids, (std::set<std::int64_t>{0, 1}));

  // Handed back: the files return under their names; uploaded: gone.
  bool removed = false;
  // The second argument decides the outcome: false hands the batch's files back to the event
  // folder, while true deletes them.
  storage->removeBatchWithID(0, false, [&] { removed = true; });
  storage->removeBatchWithID(1, true, nullptr);
  sim.runUntilIdle();
  EXPECT_TRUE(removed);
  // rfind with position 0 is a starts-with test, used to find stored[0]'s original name by its
  // event ID prefix.
  const auto fastName = *std::find_if(before.begin(), before.end(),
                                      [&](const std::string& n) { return n.rfind(stored[0]->eventID(), 0) == 0; });
  // Only batch 0's tier-4 event returns, under its old name; batch 1's two events are gone, and
  // both batch folders are removed.
  EXPECT_EQ(names(eventDir(1001)), std::vector<std::string>{fastName});
  EXPECT_TRUE(names(batchDir()).empty());

  // No batches: nil, not an empty set; the promise forms agree.
  auto idsPromise = storage->batchIDsForTarget(1001);
  auto removeAll = storage->removeAllBatchesForTarget(1001, false);
  sim.runUntilIdle();
  // The promise is fulfilled with an empty optional rather than an empty set, which tells "no
  // batches" apart from a set with no members.
  ASSERT_TRUE(idsPromise.value());
  EXPECT_FALSE(*idsPromise.value());
  EXPECT_TRUE(removeAll.isFulfilled());
}

TEST_F(FlatFileStorageTest, PromiseBatchesRejectWhenNothingMatchesAndRemoveAllHandsEventsBack) {
  ASSERT_TRUE(store(*storage, makeEvent("137", 1000)).written);
  // No stored event has tier 5, so this promise is rejected with the failure reason checked below.
  auto nothing = storage->batchWithEventSelector(VDZCORStorageEventSelector{1000, {}, {}, {5}}, kStartWallTime + 600);
  // The requests are queued and run in order: this batch takes the only event, so
  // hasEventsForTarget, queued after it, sees none.
  auto made = storage->batchWithEventSelector(VDZCORStorageEventSelector::eventSelectorForTarget(1000),
                                              kStartWallTime + 600);
  auto hasEvents = storage->hasEventsForTarget(1000);
  sim.runUntilIdle();
  ASSERT_TRUE(nothing.error());
  EXPECT_EQ(nothing.error()->userInfo.at(platform::kLocalizedFailureReasonKey).stringValue(),
            "There are no events for the selector.");
  ASSERT_TRUE(made.value());
  EXPECT_EQ(made.value()->events.size(), 1u);
  EXPECT_FALSE(*hasEvents.value());

  // false hands the batched event back, so the second hasEventsForTarget finds it again.
  auto back = storage->removeAllBatchesForTarget(1000, false);
  sim.runUntilIdle();
  EXPECT_TRUE(back.isFulfilled()) << back.description();
  auto again = storage->hasEventsForTarget(1000);
  sim.runUntilIdle();
  EXPECT_TRUE(*again.value());
}

TEST_F(FlatFileStorageTest, CorruptAndForeignFilesAreSkippedOrRemovedNeverACrash) {
  auto good = makeEvent("137", 1001);
  ASSERT_TRUE(store(*storage, good).written);
  // The name parses like a real tier-3 event for mapping 137, but its content is truncated JSON
  // that cannot be decoded.
  const std::string corruptName = "00000000000000000000000000000000-3-1700604800-137";
  writeFile(eventDir(1001) / corruptName, "{\"$archiver\": \"DUUSecureArchive\", \"$root\": 5");
  // Foreign names: one with no dash-separated parts, one with only three parts, a dot-prefixed
  // temporary name, and a batch folder whose ID is not a number.
  writeFile(eventDir(1001) / "notes.txt", "hello");
  writeFile(eventDir(1001) / "a-b-c", "three parts");
  writeFile(eventDir(1001) / ".hidden-3-9999999999-x", "temp file of a write in progress");
  writeFile(batchDir() / "1001-x-5", "not a batch");

  // A filtered selection reads only names that parse; the unreadable one is removed.
  auto [id, events] = batch(*storage, VDZCORStorageEventSelector{1001, {}, {"137"}, {}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->eventID(), good->eventID());
  EXPECT_EQ(names(eventDir(1001)), (std::vector<std::string>{".hidden-3-9999999999-x", "a-b-c", "notes.txt"}));

  std::optional<std::set<std::int64_t>> ids;
  // The malformed batch folder is not reported as a batch; only the batch just made, ID 0, is.
  storage->batchIDsForTarget(1001, [&](auto found) { ids = found; });
  // An expiry sweep must not touch the foreign files either, as the listing below confirms.
  storage->checkForExpirations();
  sim.runUntilIdle();
  EXPECT_EQ(ids, std::set<std::int64_t>{0});
  EXPECT_EQ(names(eventDir(1001)), (std::vector<std::string>{".hidden-3-9999999999-x", "a-b-c", "notes.txt"}));

  // An unfiltered batch takes every visible file; what does not decode is deleted.
  auto [allID, all] = batch(*storage, VDZCORStorageEventSelector::eventSelectorForTarget(1001));
  EXPECT_FALSE(allID);
  EXPECT_EQ(names(eventDir(1001)), std::vector<std::string>{".hidden-3-9999999999-x"});
}

TEST_F(FlatFileStorageTest, ExpiredEventsAreDeletedAndReportedAndExpiredBatchesComeBack) {
  auto delegate = std::make_shared<RecordingDelegate>();
  storage->setDelegate(delegate);
  auto shortLived = makeEvent("137", 1001);
  // This event expires 10 seconds after the start, while longLived keeps the default expiry.
  shortLived->setExpirationDate(kStartWallTime + 10);
  auto longLived = makeEvent("137", 1001);
  auto batched = makeEvent("137", 1002);
  for (const auto& event : {shortLived, longLived, batched}) ASSERT_TRUE(store(*storage, event).written);
  // The batch expires at start plus 600 seconds, so advancing 601 seconds passes both this and
  // shortLived's expiry.
  auto [id, events] = batch(*storage, VDZCORStorageEventSelector::eventSelectorForTarget(1002), kStartWallTime + 600);
  ASSERT_EQ(events.size(), 1u);

  sim.advance(601);
  storage->checkForExpirations();
  sim.runUntilIdle();
  // Only shortLived is deleted and reported. The expired batch's event returns to target 1002's
  // folder, and the batch folder is removed.
  ASSERT_EQ(delegate->expired.size(), 1u);
  EXPECT_EQ(delegate->expired[0]->eventID(), shortLived->eventID());
  EXPECT_EQ(names(eventDir(1001)).size(), 1u);
  EXPECT_EQ(names(eventDir(1002)).size(), 1u);
  EXPECT_TRUE(names(batchDir()).empty());
}

TEST_F(FlatFileStorageTest, LibraryDataIsStoredReadReplacedAndRemoved) {
  // Starting with an error proves the store completion actually ran and cleared it.
  std::optional<platform::Error> storeError{platform::Error("x", 1)};
  storage->storeLibraryData({1, 2, 3}, "key", [&](auto error) { storeError = error; });
  std::optional<platform::Value::Data> fetched;
  // The third argument supplies replacement data. The first read still returns the stored bytes
  // {1,2,3}, and the second read returns {9}, so the replacement was stored after the first read.
  storage->libraryDataForKey("key", [&](auto data, auto) { fetched = data; },
                             [] { return platform::Value::Data{9}; });
  std::optional<platform::Value::Data> replaced;
  storage->libraryDataForKey("key", [&](auto data, auto) { replaced = data; }, nullptr);
  int removals = 0;
  // Each completion adds 1 on success and 100 on error. A total of 2 means removing an
  // already-removed key is not an error.
  storage->removeLibraryDataForKey("key", [&](auto error) { removals += error ? 100 : 1; });
  storage->removeLibraryDataForKey("key", [&](auto error) { removals += error ? 100 : 1; });
  // Starting from 1 proves the size callback ran when it reports 0 after everything was removed.
  std::uint64_t size = 1;
  storage->storageSizeWithCallback([&](std::uint64_t s) { size = s; });
  sim.runUntilIdle();
  EXPECT_FALSE(storeError);
  EXPECT_EQ(fetched, (platform::Value::Data{1, 2, 3}));
  EXPECT_EQ(replaced, platform::Value::Data{9});
  EXPECT_EQ(removals, 2);
  EXPECT_EQ(size, 0u);
}

TEST_F(FlatFileStorageTest, LibraryDataChangesKeepTheCountedSizeEqualToTheFilesOnDisk) {
  // Left by an earlier run, so this storage has not measured its folder yet.
  writeFile(storageDir() / "vdz_library_data" / "key", std::string(8, 'k'));
  // A foreign file in an event folder still counts toward the measured size.
  writeFile(eventDir(1001) / "foreign", std::string(100, 'f'));
  auto sizeOf = [&](VDZCORFlatFileStorage& s) {
    std::uint64_t size = 0;
    s.storageSizeWithCallback([&](std::uint64_t counted) { size = counted; });
    sim.runUntilIdle();
    return size;
  };

  std::vector<bool> completions;  // failed?
  // After the pre-existing 8-byte file is removed, the size is exactly the 100 foreign bytes.
  storage->removeLibraryDataForKey("key", [&](auto error) { completions.push_back(error.has_value()); });
  sim.runUntilIdle();
  EXPECT_FALSE(fs::exists(storageDir() / "vdz_library_data" / "key"));
  EXPECT_EQ(sizeOf(*storage), 100u);

  // A rewrite counts the replaced file out.
  storage->storeLibraryData(platform::Value::Data(50, 1), "other",
                            [&](auto error) { completions.push_back(error.has_value()); });
  // Rewriting the same key replaces 50 bytes with 20, giving 100+20=120 rather than 170.
  storage->storeLibraryData(platform::Value::Data(20, 2), "other",
                            [&](auto error) { completions.push_back(error.has_value()); });
  sim.runUntilIdle();
  EXPECT_EQ(sizeOf(*storage), 120u);
  // A new storage measures the folder from scratch and must agree with the running count.
  EXPECT_EQ(sizeOf(*std::make_shared<VDZCORFlatFileStorage>(nullptr)), 120u) << "a fresh walk of the folder";
  EXPECT_EQ(completions, std::vector<bool>(3, false));
}

TEST_F(FlatFileStorageTest, AFastEventForcesAnUploadOfItsTargetOnceWritten) {
  class Uploader : public VDZCORUploader {
   public:
    void uploadTarget(std::int64_t target, std::uint64_t conditions) override { calls.emplace_back(target, conditions); }
    std::vector<std::pair<std::int64_t, std::uint64_t>> calls;
  };
  // The host is forced to look reachable for this test; the injection is cleared at the end.
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
  auto uploader = std::make_shared<Uploader>();
  auto registrar = VDZCORRegistrar::sharedInstance();
  registrar->registerUploader(uploader, 1002);
  registrar->registerUploader(uploader, 1001);
  // Storage built with an upload coordinator over the shared registrar, where the uploader is
  // registered for both targets.
  storage = std::make_shared<VDZCORFlatFileStorage>(
      std::make_shared<VDZCORUploadCoordinator>(registrar, std::make_shared<VDZCORApplication>()));
  // A tier-3 event is written without any upload call.
  ASSERT_TRUE(store(*storage, makeEvent("1206", 1002, "crash", 3)).written);
  EXPECT_TRUE(uploader->calls.empty());
  // A tier-4 event for 1002 causes exactly one uploadTarget call for 1002 with conditions 20 once
  // it is written.
  ASSERT_TRUE(store(*storage, makeEvent("1206", 1002, "crash", 4)).written);
  EXPECT_EQ(uploader->calls, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{1002, 20}}));
  platform::reachability::setInjectedFlags(std::nullopt);
}

TEST(DirectorySizeTrackerTest, CountsVisibleRegularFilesAndNeverGoesBelowZero) {
  testsupport::TempDir dir;
  const fs::path base = dir.path();
  // Visible regular files count recursively: 10 from "a" plus 20 from "sub/deeper/b" gives 30. The
  // dot-prefixed file and everything under the dot-prefixed folder are skipped.
  writeFile(base / "a", std::string(10, 'a'));
  writeFile(base / "sub" / "deeper" / "b", std::string(20, 'b'));
  writeFile(base / ".hidden", std::string(1000, 'h'));
  writeFile(base / ".tmpdir" / "c", std::string(1000, 'c'));
  VDZCORDirectorySizeTracker tracker(base.string());
  EXPECT_EQ(tracker.directoryContentSize(), 30u);

  // A path outside the tracked folder leaves the count unchanged.
  tracker.fileWasAddedAtPath("/elsewhere/file", 500);
  EXPECT_EQ(tracker.directoryContentSize(), 30u);
  tracker.fileWasAddedAtPath((base / "new").string(), 5);
  EXPECT_EQ(tracker.directoryContentSize(), 35u);
  // Removing more bytes than are counted (35-1000) clamps the count at 0 instead of wrapping
  // around.
  tracker.fileWasRemovedAtPath((base / "a").string(), 1000);
  EXPECT_EQ(tracker.directoryContentSize(), 0u);

  writeFile(base / "later", std::string(7, 'l'));
  // Resetting the cache forces a fresh walk: 10+20+7=37.
  tracker.resetCachedSize();
  EXPECT_EQ(tracker.directoryContentSize(), 37u);
  EXPECT_FALSE(VDZCORWriteArchiveData("x", "").ok());
}

}  // namespace

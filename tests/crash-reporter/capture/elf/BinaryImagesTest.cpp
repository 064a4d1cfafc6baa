// The image table against /proc/self/maps and readelf, its rescans, its edges, and the crash-time walk of
// the loader's list from a real signal handler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "ElfTestSupport.h"
#include "crash-reporter/capture/elf/DZRBinaryImages.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

// The error_code form of fs::equivalent returns false for a path that does not exist, rather than
// throwing.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Compares the first four bytes with the ELF magic. An unreadable file or one shorter than four
// bytes fails the stream check and counts as not ELF.
bool isElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && std::memcmp(magic, "\177ELF", 4) == 0;
}

// Checks that the scanned table matches the executable mappings listed in /proc/self/maps and the
// build-ids readelf reports.
TEST(BinaryImages, ScanAgreesWithProcMapsAndReadelf) {
  auto events = DZRBinaryImageRescan();
  ASSERT_FALSE(events.empty());
  // Every event of this rescan is an addition, and the first describes the main program.
  for (const auto& event : events) EXPECT_TRUE(event.added);
  EXPECT_TRUE(events.front().details.isMainExecutable);
  EXPECT_TRUE(sameFile(events.front().details.path, "/proc/self/exe"));

  // Every executable mapping of an ELF file lies in exactly one image, which is that file and has its build-id.
  std::istringstream maps(elftest::readFile("/proc/self/maps"));
  std::string line;
  std::set<std::string> checked;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    // Only executable mappings, with 'x' as the third permission character, backed by an absolute
    // path to an ELF file are checked. Entries with no path or a bracketed name are skipped.
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/' || !isElf(path)) continue;
    // The range column is "start-end" in hex with an exclusive end. For example, "7f00-7f10" gives
    // start 0x7f00 and end 0x7f10.
    const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    int holders = 0;
    for (const auto& event : events) {
      const auto& node = event.details.node;
      // The mapping must lie wholly inside [base, base+size). Because end is exclusive, end equal
      // to base+size still counts.
      if (start >= node.baseAddress && end <= node.baseAddress + node.size) {
        holders++;
        EXPECT_TRUE(sameFile(event.details.path, path)) << event.details.path << " vs " << path;
        EXPECT_EQ(event.details.buildId, elftest::readelfBuildId(path)) << path;
        // Each holding image must also have a nonzero ehFrameHdr. A lookup from the mapping's
        // start address must return the same base, with unwind info.
        EXPECT_NE(node.ehFrameHdr, 0u) << path;
        DZRBinaryImageNode found;
        ASSERT_TRUE(DZRBinaryImageSafeFindTrackedImageForAddress(start, &found)) << path;
        EXPECT_EQ(found.baseAddress, node.baseAddress);
        EXPECT_TRUE(DZRBinaryImageSafeHasUnwindInfo(found));
      }
    }
    // Exactly one holder per mapping: a gap between images gives 0, and overlapping images give 2.
    EXPECT_EQ(holders, 1) << line;
    checked.insert(path);
  }
  EXPECT_GE(checked.size(), 3u);  // the test binary, libc, libstdc++ at least
}

TEST(BinaryImages, RescanReportsLoadsAndUnloadsOnce) {
  ASSERT_FALSE(DZRBinaryImageRescan().empty());
  // A rescan with nothing loaded or unloaded since the last one reports no events.
  EXPECT_TRUE(DZRBinaryImageRescan().empty());

  void* library = dlopen(CRASH_ELF_FIXTURE, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  // The entry symbol's address gives a point inside the new library to look up once the rescan has
  // tracked it.
  const auto entry = reinterpret_cast<std::uint64_t>(dlsym(library, "crash_elf_fixture_entry"));
  auto loaded = DZRBinaryImageRescan();
  // Only the fixture changed, so exactly one event is reported.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].added);
  EXPECT_TRUE(sameFile(loaded[0].details.path, CRASH_ELF_FIXTURE));
  EXPECT_EQ(loaded[0].details.buildId, elftest::readelfBuildId(CRASH_ELF_FIXTURE));
  DZRBinaryImageNode node;
  ASSERT_TRUE(DZRBinaryImageSafeFindTrackedImageForAddress(entry, &node));
  EXPECT_EQ(node.baseAddress, loaded[0].details.node.baseAddress);

  ASSERT_EQ(dlclose(library), 0);
  auto unloaded = DZRBinaryImageRescan();
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_FALSE(unloaded[0].added);
  // The unload event carries the same base as the load, which is how the two are paired.
  EXPECT_EQ(unloaded[0].details.node.baseAddress, loaded[0].details.node.baseAddress);
  // After the unload the base is no longer tracked.
  EXPECT_FALSE(DZRBinaryImageSafeIsTracked(loaded[0].details.node.baseAddress));
}

TEST(BinaryImages, TableEdges) {
  // Starting from an empty table makes the count below exact: this store plus capacity−1 more fill
  // every slot.
  DZRBinaryImageResetForTesting();
  // Far from anything mapped, so the loader's list cannot answer either.
  const std::uint64_t base = 0x100000000000;
  // Stores a 0x2000-byte image. Lookups succeed from base through base+0x1fff, because the end is
  // exclusive.
  ASSERT_TRUE(DZRBinaryImageStoreNode({base, 0x2000, 0, 0}));
  DZRBinaryImageNode out;
  EXPECT_TRUE(DZRBinaryImageSafeFindImageForAddress(base, &out));
  EXPECT_TRUE(DZRBinaryImageSafeFindImageForAddress(base + 0x1fff, &out));
  EXPECT_FALSE(DZRBinaryImageSafeFindImageForAddress(base + 0x2000, &out));
  EXPECT_FALSE(DZRBinaryImageSafeFindImageForAddress(base - 1, &out));
  // A null output pointer and address 0 are both refused.
  EXPECT_FALSE(DZRBinaryImageSafeFindImageForAddress(base, nullptr));
  EXPECT_FALSE(DZRBinaryImageSafeFindImageForAddress(0, &out));
  EXPECT_FALSE(DZRBinaryImageSafeHasUnwindInfo(out));

  // Removal matches the stored base only, so base+0x1000, which lies inside the image, is refused.
  EXPECT_FALSE(DZRBinaryImageRemoveNode(base + 0x1000));  // not an image the table holds
  // Slot 0 is taken, so i from 1 to capacity−1 fills the rest. Images 0x10000 apart with size
  // 0x1000 never overlap.
  for (int i = 1; i < kDZRBinaryImageTableCapacity; i++) {
    ASSERT_TRUE(DZRBinaryImageStoreNode({base + 0x10000ULL * i, 0x1000, 0, 0})) << i;
  }
  // With the table full, one more store fails.
  EXPECT_FALSE(DZRBinaryImageStoreNode({base + 0x10000ULL * kDZRBinaryImageTableCapacity, 0x1000, 0, 0}));
  // A freed slot is taken by the next load.
  EXPECT_TRUE(DZRBinaryImageRemoveNode(base));
  EXPECT_FALSE(DZRBinaryImageSafeFindImageForAddress(base, &out));
  EXPECT_TRUE(DZRBinaryImageStoreNode({base + 0x10000ULL * kDZRBinaryImageTableCapacity, 0x1000, 0, 0}));
}

TEST(BinaryImages, FindImageForBuildIdComparesWholeIds) {
  const std::string libc = elftest::loadedObjectPath("libc.so");
  const std::string id = elftest::readelfBuildId(libc);
  // A 40-character hex id is a 20-byte build-id.
  ASSERT_EQ(id.size(), 40u);
  auto found = DZRBinaryImageFindImageForBuildId(id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(sameFile(found->path, libc));
  // A 32-character prefix of the id is refused, so the match is on the whole id. An empty id is
  // refused too.
  EXPECT_FALSE(DZRBinaryImageFindImageForBuildId(id.substr(0, 32)));
  EXPECT_FALSE(DZRBinaryImageFindImageForBuildId(""));
  auto main = DZRBinaryImageMainExecutable();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->buildId, elftest::readelfBuildId(fs::read_symlink("/proc/self/exe").string()));
}

void expectWalkFindsTheScannedImages(const std::string& child) {
  SCOPED_TRACE(child);
  // The child is expected to die of SIGSEGV. value_or(0) makes a normal exit compare 0 against
  // SIGSEGV and fail.
  auto result = testsupport::runProcess({child, CRASH_ELF_FIXTURE});
  ASSERT_EQ(result.signal.value_or(0), SIGSEGV) << result.describe();

  using Image = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string>;  // base, size, id, path
  std::vector<Image> scanned, walked;
  std::string fixtureBase;
  // sawTracked starts true, so a child that never prints a "tracked" line fails the check that
  // expects false.
  bool sawTracked = true, sawFound = false;
  std::istringstream out(result.out);
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    std::string kind, base, size, id, path;
    fields >> kind;
    // Scan and walk lines share the form "<kind> <base hex> <size hex> <id> <path>". The path is
    // read last as a whole.
    if (kind == "scan" || kind == "walk") {
      fields >> base >> size >> id;
      std::getline(fields >> std::ws, path);
      Image image{std::stoull(base, nullptr, 16), std::stoull(size, nullptr, 16), id, path};
      (kind == "scan" ? scanned : walked).push_back(image);
    } else if (kind == "tracked") {
      std::string tracked, foundWord, found;
      // The tracked line holds the tracked flag, a word that is discarded, the found flag, and the
      // fixture's base in hex.
      fields >> tracked >> foundWord >> found >> fixtureBase;
      sawTracked = tracked == "1";
      sawFound = found == "1";
    }
  }
  ASSERT_FALSE(scanned.empty()) << result.describe();
  // The walk sees what the scan saw, in the same order, plus the library loaded after the scan.
  ASSERT_EQ(walked.size(), scanned.size() + 1) << result.describe();
  for (std::size_t i = 0; i < scanned.size(); i++) {
    EXPECT_EQ(std::get<0>(walked[i]), std::get<0>(scanned[i]));
    EXPECT_EQ(std::get<1>(walked[i]), std::get<1>(scanned[i]));
    EXPECT_EQ(std::get<2>(walked[i]), std::get<2>(scanned[i]));
    const std::string& scannedPath = std::get<3>(scanned[i]);
    // Only scanned paths that contain a '/' are compared as files; other paths are not compared.
    if (scannedPath.find('/') != std::string::npos) {
      EXPECT_TRUE(sameFile(std::get<3>(walked[i]), scannedPath));
    }
  }
  const Image& fixture = walked.back();
  EXPECT_TRUE(sameFile(std::get<3>(fixture), CRASH_ELF_FIXTURE));
  EXPECT_EQ(std::get<2>(fixture), elftest::readelfBuildId(CRASH_ELF_FIXTURE));
  // The handler found the new library although the table did not hold it yet.
  EXPECT_FALSE(sawTracked);
  EXPECT_TRUE(sawFound);
  // The base the handler reported for the fixture must equal the base the walk printed for it.
  EXPECT_EQ(std::stoull(fixtureBase, nullptr, 16), std::get<0>(fixture));
}

TEST(BinaryImages, LoaderListWalkedInASignalHandlerFindsTheSameImages) {
  // Both children are run, so the walk is checked with the regular build and with the
  // fixed-address build.
  for (const char* child : {CRASH_ELF_WALK_CHILD, CRASH_ELF_WALK_CHILD_NO_PIE}) expectWalkFindsTheScannedImages(child);
}

}  // namespace

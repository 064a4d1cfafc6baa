// Heartbeat dates in their file under the application support folder (a temporary XDG_DATA_HOME).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform-utilities/DUUHeartbeatDateStorage.h"
#include "platform-utilities/DUUSecureCoding.h"
#include "platform/files/Files.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Each test gets a fresh temporary directory as XDG_DATA_HOME, so the support folder and every
// storage file live inside it and no test sees another's files.
class HeartbeatDateStorageTest : public testing::Test {
 protected:
  // The overwrite flag 1 replaces any XDG_DATA_HOME inherited from the environment; this must
  // happen before any storage is built, because folder() and the storage both resolve the path
  // from it.
  void SetUp() override { setenv("XDG_DATA_HOME", home_.path().c_str(), 1); }
  fs::path folder() const { return platform::files::applicationSupportDirectory() / "Duzeva/DZOApp"; }
  // Plants a file as the storage would find it: the root archived with secure coding, then written
  // atomically under the folder; the ASSERT inside this void helper returns from the helper only.
  void writeArchive(const std::string& name, const Value& root) {
    auto bytes = *DUUSecureCoding::archivedDataWithRootObject(root);
    ASSERT_TRUE(platform::files::writeFileAtomically(folder() / name, std::string(bytes.begin(), bytes.end())).ok());
  }

  testsupport::TempDir home_{"heartbeat"};
};

TEST_F(HeartbeatDateStorageTest, FolderIsMadeAndTagsAccumulate) {
  DUUHeartbeatDateStorage storage("HEARTBEAT_INFO_STORAGE");
  // A missing tag reads as nullopt, and by then the folder already exists, so building or reading
  // a storage creates it.
  EXPECT_EQ(storage.heartbeatDateForTag("a"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(storage.fileURL(), folder() / "HEARTBEAT_INFO_STORAGE");

  ASSERT_TRUE(storage.setHearbeatDate({1700000000.5}, "a"));
  ASSERT_TRUE(storage.setHearbeatDate({1700000100}, "b"));
  // A second instance reads the file from disk, so both tags being there shows that the writes
  // were saved and that the second write merged with the first instead of replacing it; the .5
  // fraction must survive too.
  DUUHeartbeatDateStorage reader("HEARTBEAT_INFO_STORAGE");
  EXPECT_EQ(reader.heartbeatDateForTag("a"), Value::Date{1700000000.5});
  EXPECT_EQ(reader.heartbeatDateForTag("b"), Value::Date{1700000100});
  // Masking with perms::all drops the special bits, so the file must be exactly owner read and
  // write.
  EXPECT_EQ(fs::status(storage.fileURL()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HeartbeatDateStorageTest, StoredDictionariesAreReadAsTheyAre) {
  writeArchive("empty", Value::dictionary({}));
  DUUHeartbeatDateStorage empty("empty");
  EXPECT_EQ(empty.heartbeatDateForTag("a"), std::nullopt);
  // After one write, the file decodes with only Dictionary and Date allowed to exactly {"a": date
  // 5}, with nothing added.
  ASSERT_TRUE(empty.setHearbeatDate({5}, "a"));
  auto bytes = platform::files::readFile(empty.fileURL());
  auto root = DUUSecureCoding::unarchivedObjectOfClasses({"Dictionary", "Date"},
                                                         Value::Data(bytes->begin(), bytes->end()));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(std::get<Value>(*root), Value::dictionary({{"a", Value::fromDate(5)}}));

  writeArchive("mixed", Value::dictionary({{"text", "not a date"}, {"date", Value::fromDate(9)}}));
  DUUHeartbeatDateStorage mixed("mixed");
  // A value that is not a date reads as nullopt without spoiling the date stored beside it.
  EXPECT_EQ(mixed.heartbeatDateForTag("text"), std::nullopt);
  EXPECT_EQ(mixed.heartbeatDateForTag("date"), Value::Date{9});
}

TEST_F(HeartbeatDateStorageTest, CorruptFileIsMovedAsideAndReplaced) {
  fs::create_directories(folder());
  // Truncated text that is not a valid archive.
  std::ofstream(folder() / "corrupt") << "{\"$archiver\": trunc";
  DUUHeartbeatDateStorage storage("corrupt");
  // The unreadable file gives no error: reads see nothing, writes succeed, and exactly one file
  // named with the prefix "corrupt.corrupt-" is left beside the new one.
  EXPECT_EQ(storage.heartbeatDateForTag("a"), std::nullopt);
  ASSERT_TRUE(storage.setHearbeatDate({7}, "a"));
  EXPECT_EQ(storage.heartbeatDateForTag("a"), Value::Date{7});
  int asides = 0;
  for (const auto& entry : fs::directory_iterator(folder())) {
    // rfind from position 0 is a prefix test.
    asides += entry.path().filename().string().rfind("corrupt.corrupt-", 0) == 0;
  }
  EXPECT_EQ(asides, 1);
}

// Two threads, each with its own storage on one file, write 100 dates under their own tag; if a
// write saved a stale copy of the file, the other thread's tag would vanish, so both must end at
// 99, their last value.
TEST_F(HeartbeatDateStorageTest, StoresOnOneFileNeverLoseEachOthersTags) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      DUUHeartbeatDateStorage storage("shared");
      // A failed ASSERT here returns from the lambda only, but the failure is still recorded.
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(storage.setHearbeatDate({double(i)}, "tag" + std::to_string(t)));
    });
  }
  for (auto& thread : threads) thread.join();
  DUUHeartbeatDateStorage reader("shared");
  EXPECT_EQ(reader.heartbeatDateForTag("tag0"), Value::Date{99});
  EXPECT_EQ(reader.heartbeatDateForTag("tag1"), Value::Date{99});
}

}  // namespace

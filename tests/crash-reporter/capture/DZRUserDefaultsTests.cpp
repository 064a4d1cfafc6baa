// The crash reporter's own user defaults, on real files in temporary folders.
#include "crash-reporter/capture/DZRUserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crash-reporter/capture/DZRApplication.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/files/Files.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;

TEST(DZRUserDefaultsTest, TypedReadsOfStoredValues) {
  // A temporary XDG data home keeps the store away from real user files; note that the setters
  // take the value first and the key second.
  testsupport::TempXdg xdg;
  DZRUserDefaults defaults(xdg.dataHome());
  defaults.setString("string", "text");
  defaults.setBool(true, "flag");
  defaults.setInteger(42, "number");
  defaults.setObject(Value::array({1, "two"}), "list");

  struct Case {
    const char* key;
    std::optional<std::string> string;
    bool boolean;
    std::int64_t integer;
  };
  // Each row gives what the three typed getters must answer for one key: a bool or an integer
  // reads as both bool and integer, while a string, an array or a missing key gives false and 0.
  const Case cases[] = {
      {"text", "string", false, 0},  // a string is no bool and no number
      {"flag", std::nullopt, true, 1},
      {"number", std::nullopt, true, 42},
      {"list", std::nullopt, false, 0},
      {"missing", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaults.stringForKey(c.key), c.string) << c.key;
    EXPECT_EQ(defaults.boolForKey(c.key), c.boolean) << c.key;
    EXPECT_EQ(defaults.integerForKey(c.key), c.integer) << c.key;
  }
  // Setting nullopt removes the key just as removeObjectForKey does, which leaves only number and
  // list.
  defaults.setObject(std::nullopt, "text");
  defaults.removeObjectForKey("flag");
  EXPECT_FALSE(defaults.objectForKey("text"));
  EXPECT_EQ(defaults.dictionaryRepresentation().size(), 2u);
  defaults.removeAllObjects();
  EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
}

// synchronize writes only when something changed: an untouched store creates no file, and setting
// an equal value again leaves the same file in place.
TEST(DZRUserDefaultsTest, SynchronizeWritesOnlyChangesAndValuesComeBack) {
  testsupport::TempDir dir;
  const fs::path folder = dir.file("store");
  {
    DZRUserDefaults defaults(folder);
    defaults.synchronize();
    EXPECT_FALSE(defaults.synchronizeWroteToDisk());
    EXPECT_FALSE(fs::exists(defaults.fileURL()));

    defaults.setString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "com.dazuvazorir.iuuid");
    defaults.setInteger(2, "com.dazuvazorir.data_collection");
    defaults.synchronize();
    EXPECT_TRUE(defaults.synchronizeWroteToDisk());
    EXPECT_EQ(defaults.fileURL(), folder / "DZRUserDefaults.plist");
    // The file's identity is kept so the check below can show that no later write replaced it.
    auto written = platform::files::fileIdentity(defaults.fileURL());
    ASSERT_TRUE(written);

    defaults.setInteger(2, "com.dazuvazorir.data_collection");  // the same value again: no change
    defaults.synchronize();
    EXPECT_FALSE(defaults.synchronizeWroteToDisk());
    EXPECT_EQ(*platform::files::fileIdentity(defaults.fileURL()), *written);
  }
  // A new store on the same folder loads both values back from the plist file.
  DZRUserDefaults reopened(folder);
  EXPECT_EQ(reopened.stringForKey("com.dazuvazorir.iuuid"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(reopened.integerForKey("com.dazuvazorir.data_collection"), 2);
  reopened.synchronize();
  EXPECT_FALSE(reopened.synchronizeWroteToDisk());
}

TEST(DZRUserDefaultsTest, AFailedWriteIsTriedAgainByTheNextSynchronize) {
  testsupport::TempDir dir;
  // A plain file where the store's folder belongs makes the write fail; the store keeps the change
  // pending, so a later synchronize with nothing new still writes it.
  const fs::path blocker = dir.file("blocked");
  std::ofstream(blocker) << "a file where the store's folder belongs";
  DZRUserDefaults defaults(blocker / "com.dazuvazorir");
  defaults.setString("value", "key");
  defaults.synchronize();
  EXPECT_FALSE(defaults.synchronizeWroteToDisk());
  EXPECT_FALSE(fs::exists(defaults.fileURL()));

  fs::remove(blocker);
  defaults.synchronize();  // nothing changed since, yet the value still has to reach the disk
  EXPECT_TRUE(defaults.synchronizeWroteToDisk());
  // A fresh store on the same folder reads the value back from disk.
  EXPECT_EQ(DZRUserDefaults(blocker / "com.dazuvazorir").stringForKey("key"), "value");
}

TEST(DZRUserDefaultsTest, AFolderOrGarbageAtTheFilesPlaceGivesAnEmptyStore) {
  testsupport::TempDir dir;
  const fs::path folder = dir.file("store");
  // A folder at the plist's path yields an empty store, and the path is cleared when the store is
  // constructed.
  fs::create_directories(folder / "DZRUserDefaults.plist" / "inner");
  {
    DZRUserDefaults defaults(folder);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_FALSE(fs::exists(folder / "DZRUserDefaults.plist"));
  }
  std::ofstream(folder / "DZRUserDefaults.plist") << "{not json";
  DZRUserDefaults defaults(folder);
  EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
  EXPECT_FALSE(fs::exists(folder / "DZRUserDefaults.plist"));  // moved aside, not overwritten later
  // After both cases, exactly one entry is left in the store's folder, and it is not the plist's
  // own name.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(DZRUserDefaultsTest, MigrationFromTheStandardUserDefaults) {
  testsupport::TempXdg xdg;
  // A standard store named for this test is the migration source; migrating moves a value, so it
  // appears in the new store, reaches disk and is removed from the standard store.
  auto standard = std::make_shared<DUUUserDefaults>("crash-defaults-migration");
  standard->setObject(Value("AB-CD"), "com.dazuvazorir.iuuid");
  standard->setObject(Value(1), "com.dazuvazorir.data_collection");
  const fs::path folder = fs::path(xdg.dataHome()) / "store";
  DZRUserDefaults defaults(folder, standard);

  // Keys the standard store lacks are ignored, and with nothing copied no file is written.
  defaults.migrateFromNSUserDefaults({"com.dazuvazorir.not-there"});
  EXPECT_FALSE(fs::exists(defaults.fileURL()));  // nothing copied, nothing written

  defaults.migrateFromNSUserDefaults({"com.dazuvazorir.iuuid", "com.dazuvazorir.not-there"});
  EXPECT_EQ(defaults.stringForKey("com.dazuvazorir.iuuid"), "AB-CD");
  EXPECT_FALSE(standard->objectForKey("com.dazuvazorir.iuuid"));
  EXPECT_EQ(DZRUserDefaults(folder).stringForKey("com.dazuvazorir.iuuid"), "AB-CD");

  // The single-key form returns the migrated value, and returns nothing for a missing or an empty
  // key.
  EXPECT_EQ(defaults.objectForKeyByMigratingFromNSUserDefaults("com.dazuvazorir.data_collection"), Value(1));
  EXPECT_FALSE(standard->objectForKey("com.dazuvazorir.data_collection"));
  EXPECT_EQ(DZRUserDefaults(folder).integerForKey("com.dazuvazorir.data_collection"), 1);
  EXPECT_FALSE(defaults.objectForKeyByMigratingFromNSUserDefaults("com.dazuvazorir.not-there"));
  EXPECT_FALSE(defaults.objectForKeyByMigratingFromNSUserDefaults(""));
}

TEST(DZRUserDefaultsTest, TheSharedStoreLivesUnderApplicationSupport) {
  testsupport::TempXdg xdg;
  // Every call returns the same shared instance, whose folder is the application support
  // directory, then the bundle identifier, then a fixed subfolder name.
  auto shared = DZRUserDefaults::standardUserDefaults();
  EXPECT_EQ(shared, DZRUserDefaults::standardUserDefaults());
  EXPECT_EQ(shared->directoryURL(),
            platform::files::applicationSupportDirectory() / DZRApplicationGetBundleIdentifier() / "com.dazuvazorir");
  // The same fixed subfolder name is appended to any base folder, and with no second argument
  // nothing else is added.
  EXPECT_EQ(DZRUserDefaults::generateDirectoryURLForBaseURL("/base", std::nullopt), fs::path("/base/com.dazuvazorir"));
}

}  // namespace

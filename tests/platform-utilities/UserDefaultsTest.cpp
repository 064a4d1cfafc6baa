// The user-defaults wrapper over the preferences store, with its files in a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <cstdlib>

#include "StandardErrorCapture.h"
#include "platform-utilities/DUUHeartbeatDateStorageUserDefaults.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/Files.h"
#include "support/ChildProcess.h"
#include "support/FullDisk.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using platform::Value;

// Each test gets a fresh temporary folder as XDG_CONFIG_HOME, which is where the preferences files
// are written, so no test sees another's domains. SetUp also sends the logger's output to standard
// error, so a StandardErrorCapture made inside a test can read the logged messages.
class UserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The last argument 1 overwrites any inherited value. This has to run before any
    // DUUUserDefaults in the test is created, so their files land in the temporary folder.
    setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    DUULoggerAddStandardErrorOutput();
  }

  // This is a member, so it is built before SetUp runs and its path already exists when it is
  // exported.
  testsupport::TempDir home_{"defaults"};
};

// All the writes happen on a background serial queue, and the test then only polls the file. If
// the store's own timer never wrote the file, waitUntil would give up and the assertion would
// fail.
TEST_F(UserDefaultsTest, ChangesFromABackgroundQueueReachTheFileWithoutARunLoop) {
  auto writer = platform::dispatch::Queue::serial("defaults-writer", platform::dispatch::QoS::Background);
  writer.async([] {
    DUUUserDefaults defaults("com.example.installations");
    defaults.setBool(true, "marker");
    defaults.setInteger(42, "count");
    defaults.setObject(Value::fromDate(1700000000.5), "stamp");
    defaults.setObject(Value(Value::Data{1, 2, 3}), "bytes");
  });
  // Nothing here runs a loop or synchronises: the store's own timer writes the file.
  std::string path = platform::defaults::PreferencesStore::filePathForDomain("com.example.installations");
  // "bytes" is the last key set on the writer queue, so the test takes its presence in the file to
  // mean all four writes have reached disk.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    auto text = platform::files::readFile(path);
    return text.ok() && text->find("bytes") != std::string::npos;
  }));

  // An independent JSON reader checks the file's shape. Dates are stored as an object with a
  // "$date" number of seconds, and data as an object with a "$data" base64 string. The bytes 1, 2,
  // 3 are 24 bits that split into the 6-bit groups 0, 16, 8, 3, which gives "AQID". A JSON true
  // prints as True.
  const char* reader = R"(
import json, sys
values = json.load(open(sys.argv[1]))
print(values["marker"], values["count"], values["stamp"]["$date"], values["bytes"]["$data"])
)";
  auto read = testsupport::runProcess({"python3", "-c", reader, path});
  ASSERT_TRUE(read.exitedWith(0)) << read.describe();
  EXPECT_EQ(read.out, "True 42 1700000000.5 AQID\n");
}

// First "kept" is stored under "key". Then a null value is refused and logged as message 0. An
// array holding a null is refused as message 1, whose description spans several lines. Setting
// under the empty key is refused as message 2, and reading the empty key is refused as message 3.
// Because every refused set leaves the earlier value alone, "key" still answers "kept".
TEST_F(UserDefaultsTest, KeysAndValuesAreCheckedAndGettersCoerce) {
  StandardErrorCapture capture;
  DUUUserDefaults defaults("com.example.checks");
  defaults.setObject(Value("kept"), "key");
  defaults.setObject(Value(nullptr), "key");
  defaults.setObject(Value::array({1, nullptr}), "key");
  defaults.setObject(Value("x"), "");
  EXPECT_EQ(defaults.objectForKey(""), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("key"), "kept");

  defaults.setObject(Value("42abc"), "digits");
  // The integer getter takes the leading digits of a string, so "42abc" gives 42, while the string
  // getter returns the text unchanged.
  EXPECT_EQ(defaults.integerForKey("digits"), 42);
  EXPECT_EQ(defaults.stringForKey("digits"), "42abc");
  EXPECT_EQ(defaults.arrayForKey("digits"), std::nullopt);  // another kind is no array
  // A missing key gives the zero value of each getter's type, not an error.
  EXPECT_FALSE(defaults.boolForKey("missing"));
  EXPECT_EQ(defaults.doubleForKey("missing"), 0.0);
  defaults.setFloat(2.5f, "float");
  EXPECT_EQ(defaults.floatForKey("float"), 2.5f);
  defaults.removeObjectForKey("float");
  EXPECT_EQ(defaults.objectForKey("float"), std::nullopt);

  // An empty suite name is the application's domain.
  DUUUserDefaults application("");
  application.setInteger(7, "shared");
  // Both objects point at the same domain, so a value set through one is read back through the
  // other.
  EXPECT_EQ(DUUUserDefaults::standardUserDefaults()->integerForKey("shared"), 7);

  // The array's description spans several lines; every other message is one line.
  std::vector<std::string> messages;
  for (const std::string& line : capture.lines()) {
    // rfind(..., 0) == 0 is a prefix test. Only lines that begin a logged message start with " -
    // ", so the continuation lines of the array's description are skipped.
    if (line.rfind(" - ", 0) == 0) messages.push_back(line);
  }
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            " - [DuzevaUtilities/UserDefaults][I-DUU000003] Cannot set invalid object to user defaults. Must be a "
            "string, number, array, dictionary, date, or data. Value: <null>");
  // 47 is the length of the prefix: 3 for " - ", 30 for the bracketed subsystem, 13 for the
  // message code and 1 for the trailing space. The rest holds the multi-line array description.
  EXPECT_EQ(messages[1].substr(0, 47), " - [DuzevaUtilities/UserDefaults][I-DUU000003] ");
  EXPECT_EQ(messages[2], " - [DuzevaUtilities/UserDefaults][I-DUU000002] Cannot set object for invalid user default key.");
  // The message for an invalid key on read uses a different tag form from the three messages for
  // sets.
  EXPECT_EQ(messages[3], " - <DuzevaUtilities>[I-DUU000001] Cannot get object for invalid user default key.");
}

TEST_F(UserDefaultsTest, AFailedSynchronisationIsLogged) {
  StandardErrorCapture capture;
  DUUUserDefaults defaults("com.example.full-disk");
  defaults.setBool(true, "flag");
  {
    // Only the synchronize call inside this scope runs while FullDisk is alive. Once it is
    // destroyed, the second synchronize below succeeds and the file exists.
    testsupport::FullDisk full;
    defaults.synchronize();
  }
  // An exact comparison of the whole capture, so the failed synchronisation must log exactly this
  // one line and nothing else.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 " - [DuzevaUtilities/UserDefaults][I-DUU000004] Cannot synchronize user defaults to disk"});
  defaults.synchronize();
  EXPECT_TRUE(platform::files::fileExists(platform::defaults::PreferencesStore::filePathForDomain("com.example.full-disk")));
}

// The storage keeps every tag's date in one dictionary stored under the single defaults key
// "heartbeats".
TEST_F(UserDefaultsTest, HeartbeatDatesUnderOneKey) {
  auto defaults = std::make_shared<DUUUserDefaults>("com.example.heartbeats");
  DUUHeartbeatDateStorageUserDefaults storage(defaults, "heartbeats");
  EXPECT_EQ(storage.heartbeatDateForTag("a"), std::nullopt);
  // The method name setHearbeatDate is spelled as the class declares it.
  EXPECT_TRUE(storage.setHearbeatDate({10}, "a"));
  EXPECT_TRUE(storage.setHearbeatDate({20}, "b"));
  EXPECT_EQ(storage.heartbeatDateForTag("a"), Value::fromDate(10));
  EXPECT_EQ(defaults->dictionaryForKey("heartbeats"),
            (Value::Dict{{"a", Value::fromDate(10)}, {"b", Value::fromDate(20)}}));
  // Another kind under a tag is answered as it is.
  defaults->setObject(Value::dictionary({{"a", "text"}}), "heartbeats");
  EXPECT_EQ(storage.heartbeatDateForTag("a"), Value("text"));
}

}  // namespace

// The persisted state's property-list file: what it accepts, read back by Python's plistlib and by a new
// instance; what it refuses and says so; when it writes; damaged files, failed writes, a missing folder,
// and the write still pending when the dictionary goes away or the process exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/core/MSRPersistentDictionary.h"
#include "measurement/storage/MSRFiles.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/dispatch/Simulation.h"
#include "platform/files/Files.h"
#include "platform/process/ProcessInfo.h"
#include "platform/resources/PropertyList.h"
#include "support/ChildProcess.h"
#include "support/FullDisk.h"
#include "support/Plistlib.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace fs = std::filesystem;
namespace files = platform::files;
using platform::Value;

namespace {

// Exercises the persistent dictionary that keeps measurement state in a property-list file, with
// each test working in the fresh folders its TempXdg sets up. A test makes a dictionary by name,
// changes it, and checks the file three ways: through the library's own reader (inFile), through
// Python's plistlib dump, and through a new instance made later. StandardErrorCapture and
// linesWith check that each refusal or failure logs exactly one line carrying its code. Timing
// tests drive the delayed write with a simulated clock, others poll for the real write, and child
// processes rerun this executable to see a write made at exit.
constexpr const char* kName = "com.duzeva.zez.measurement";

// The path follows the data folder the environment points to; once XDG_DATA_HOME is moved, making
// the dictionary fails, so each test's file lies in its own temporary folder.
std::string plistPath() { return MSRApplicationSupportPlistPath(kName); }

// The file as the property-list reader reads it; a marker entry when it does not read as a dictionary.
Value::Dict inFile() {
  auto read = platform::resources::readPropertyListFile(plistPath());
  // A marker entry rather than an empty dictionary keeps a missing or unreadable file apart from a
  // written empty dictionary, which the check after clearAllData depends on.
  if (!read || !read->isDictionary()) return {{"<no dictionary>", true}};
  return *read->dict();
}

// The lines of the capture that carry the code.
std::vector<std::string> linesWith(const StandardErrorCapture& capture, const std::string& code) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines()) {
    // The brackets match the code as the log line tags it, for example "[I-ACS043001]", so a
    // shorter code never matches inside a longer one.
    if (line.find("[" + code + "]") != std::string::npos) found.push_back(line);
  }
  return found;
}

class PersistentDictionary : public ::testing::Test {
 protected:
  // Routes the logger to standard error so StandardErrorCapture can see its lines; xdg_ is built
  // before SetUp runs and lasts for the whole test.
  void SetUp() override { DUULoggerAddStandardErrorOutput(); }
  testsupport::TempXdg xdg_;
};

}  // namespace

TEST_F(PersistentDictionary, KeepsEveryAcceptedKindInAPropertyListThatPlistlibReads) {
  auto dictionary = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(dictionary);
  // The file sits in a fixed subfolder of the application support folder, named after the
  // dictionary plus the extension.
  EXPECT_EQ(dictionary->fileURL(), files::applicationSupportDirectory() / "Duzeva/Measurement" /
                                       "com.duzeva.zez.measurement.plist");
  // A name that already ends in the extension does not get it twice.
  EXPECT_EQ(MSRPersistentDictionary::make("other.plist")->fileURL().filename(), "other.plist");

  // Covers each kind a property list holds: text with XML-special and whitespace characters, an
  // empty string, data, a date, nested and empty containers, and -9007199254740993, which is one
  // past 2^53 in size and so would change if it passed through a double.
  const Value::Dict values{
      {"/duzeva/measurement/app_instance_id", "3f1c0d9e2b7a4c5d8e6f0a1b2c3d4e5f"},
      {"/duzeva/measurement/session_number", 42},
      {"negative", std::int64_t{-9007199254740993}},
      {"/duzeva/measurement/last_backoff", 1700000000.25},
      {"tenth", 0.1},
      {"flag", true},
      {"text", "Grüße <&> \"quoted\"\r\nnext line\t "},
      {"empty", ""},
      {"bytes", Value(Value::Data{0x00, 0xff, 0x10})},
      {"when", Value::fromDate(1588748889)},
      {"list", Value::array({1, "two", Value::Array{}, Value::dictionary({{"k", 2.5}})})},
      {"/duzeva/measurement/default_event_parameters", Value::dictionary({{"currency", "EUR"}, {"level", 3}})},
      {"nothing inside", Value::Dict{}},
  };
  // setObject reports whether the value was accepted; every value here must be.
  for (const auto& [key, value] : values) EXPECT_TRUE(dictionary->setObject(value, key)) << key;
  dictionary->setInteger(-3, "typed integer");
  dictionary->setDouble(-0.5, "typed double");
  dictionary->setBool(false, "typed bool");
  dictionary->setFloat(1.5f, "typed float");
  EXPECT_EQ(dictionary->stringForKey("/duzeva/measurement/app_instance_id"), "3f1c0d9e2b7a4c5d8e6f0a1b2c3d4e5f");
  EXPECT_EQ(dictionary->integerForKey("/duzeva/measurement/session_number"), 42);
  EXPECT_EQ(dictionary->doubleForKey("/duzeva/measurement/last_backoff"), 1700000000.25);
  EXPECT_TRUE(dictionary->boolForKey("flag"));
  EXPECT_EQ(dictionary->floatForKey("typed float"), 1.5f);
  EXPECT_EQ(dictionary->dictionaryForKey("/duzeva/measurement/default_event_parameters"),
            (Value::Dict{{"currency", "EUR"}, {"level", 3}}));
  EXPECT_EQ(dictionary->arrayForKey("list")->size(), 4u);
  // Getters of another kind answer nothing.
  EXPECT_FALSE(dictionary->stringForKey("flag"));
  EXPECT_FALSE(dictionary->dictionaryForKey("list"));
  EXPECT_EQ(dictionary->integerForKey("text"), 0);
  EXPECT_FALSE(dictionary->boolForKey("text"));

  // The write is delayed, so the test polls until the file exists before checking its mode.
  ASSERT_TRUE(testsupport::waitUntil([&] { return files::fileExists(plistPath()); }));
  struct stat info {};
  ASSERT_EQ(stat(plistPath().c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The dump sorts keys and tags each value with its kind, so a float or integer written with the
  // wrong kind would fail here; the float appears as real:1.5.
  EXPECT_EQ(testsupport::plistlibDump(plistPath()),
            "/duzeva/measurement/app_instance_id str:'3f1c0d9e2b7a4c5d8e6f0a1b2c3d4e5f'\n"
            "/duzeva/measurement/default_event_parameters {currency=str:'EUR', level=int:3}\n"
            "/duzeva/measurement/last_backoff real:1700000000.25\n"
            "/duzeva/measurement/session_number int:42\n"
            "bytes data:00ff10\n"
            "empty str:''\n"
            "flag bool:True\n"
            "list [int:1, str:'two', [], {k=real:2.5}]\n"
            "negative int:-9007199254740993\n"
            "nothing inside {}\n"
            "tenth real:0.1\n"
            "text str:'Grüße <&> \"quoted\"\\r\\nnext line\\t '\n"
            "typed bool bool:False\n"
            "typed double real:-0.5\n"
            "typed float real:1.5\n"
            "typed integer int:-3\n"
            "when date:2020-05-06T07:08:09\n");

  // The next launch reads every value back with its kind.
  dictionary.reset();
  auto reopened = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(reopened);
  // Kinds are compared as well as values, because values of different kinds can compare equal (an
  // integer 2 and a double 2.0 count as the same number when written).
  for (const auto& [key, value] : values) {
    const auto read = reopened->objectForKey(key);
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(*read, value) << key;
    EXPECT_EQ(read->kind(), value.kind()) << key;
  }
  EXPECT_TRUE(reopened->objectForKey("typed bool")->isBool());
  // Loading an existing file schedules no write.
  EXPECT_FALSE(reopened->hasPendingPersistence());
}

TEST_F(PersistentDictionary, RefusesWhatAPropertyListCannotHoldAndSaysSo) {
  struct Case {
    const char* name;
    std::string key;
    Value value;
    const char* code;
  };
  // Key faults and value faults log different codes, and each case expects exactly one line with
  // its code.
  const std::vector<Case> cases = {
      {"empty key", "", Value("x"), "I-ACS043002"},
      {"control character in the key", std::string("a\x01", 2), Value("x"), "I-ACS043002"},
      {"null", "k", Value(), "I-ACS043003"},
      {"null in an array", "k", Value::array({1, Value()}), "I-ACS043003"},
      {"null in a dictionary", "k", Value::dictionary({{"inner", Value::dictionary({{"x", Value()}})}}), "I-ACS043003"},
      {"control character", "k", Value("bell\x07"), "I-ACS043003"},
      {"not UTF-8", "k", Value("\xff\xfe"), "I-ACS043003"},
      {"U+FFFF", "k", Value("\xEF\xBF\xBF"), "I-ACS043003"},
      {"key in a dictionary with a control character", "k", Value::dictionary({{"\x02", 1}}), "I-ACS043003"},
      {"date after 2069", "k", Value::fromDate(1e10), "I-ACS043003"},
      {"date before 1932", "k", Value::fromDate(-2e9), "I-ACS043003"},
  };
  auto dictionary = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(dictionary);
  // An accepted value and a written file come first, so each refusal can be shown to leave both
  // untouched.
  ASSERT_TRUE(dictionary->setObject(Value("kept"), "k"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return files::fileExists(plistPath()); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardErrorCapture capture;
    EXPECT_FALSE(dictionary->setObject(c.value, c.key));
    EXPECT_EQ(dictionary->objectForKey("k"), Value("kept"));
    // A refused set neither replaces the old value nor schedules a write.
    EXPECT_FALSE(dictionary->hasPendingPersistence());
    const auto lines = linesWith(capture, c.code);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(capture.lines());
    EXPECT_NE(lines[0].find("<RovEravaruzodo>"), std::string::npos) << lines[0];
  }
  StandardErrorCapture capture;
  // Reading with an empty key is refused too, under its own code.
  EXPECT_FALSE(dictionary->objectForKey(""));
  EXPECT_EQ(linesWith(capture, "I-ACS043001"),
            std::vector<std::string>{" - <RovEravaruzodo>[I-ACS043001] Cannot get object for invalid config key."});
  // After all refusals the file still holds only the one accepted entry.
  EXPECT_EQ(inFile(), (Value::Dict{{"k", "kept"}}));
}

// One write, one second after the first change of a burst; changes that change nothing write nothing.
TEST_F(PersistentDictionary, WritesOnceASecondAfterTheFirstChangeOfABurst) {
  platform::dispatch::Simulation simulation;
  auto dictionary = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(dictionary);
  // Trace: changes at 0 and 0.5 seconds; at 0.99 there is no file yet, at 1.01 both values are in
  // it, so the delay runs from the first change and the second does not push it back.
  dictionary->setInteger(1, "a");
  simulation.advance(0.5);
  dictionary->setInteger(2, "b");
  simulation.advance(0.49);
  EXPECT_FALSE(files::fileExists(plistPath()));
  simulation.advance(0.02);
  EXPECT_EQ(inFile(), (Value::Dict{{"a", 1}, {"b", 2}}));
  // The file's identity is kept so a later rewrite, even with the same content, would show.
  const auto written = files::fileIdentity(plistPath());
  ASSERT_TRUE(written.ok());

  // Setting an equal value, the same number as a double, or removing an absent key changes
  // nothing, so no write is scheduled.
  dictionary->setInteger(2, "b");
  dictionary->setDouble(2.0, "b");  // the same number
  dictionary->removeObjectForKey("absent");
  EXPECT_FALSE(dictionary->hasPendingPersistence());
  simulation.advance(2);
  EXPECT_EQ(files::fileIdentity(plistPath()).value(), *written);

  dictionary->removeObjectForKey("a");
  EXPECT_TRUE(dictionary->hasPendingPersistence());
  simulation.advance(1.01);
  EXPECT_EQ(inFile(), (Value::Dict{{"b", 2}}));
  // Clearing writes an empty dictionary rather than removing the file; clearing an already empty
  // dictionary schedules nothing.
  dictionary->clearAllData();
  simulation.advance(1.01);
  EXPECT_EQ(inFile(), Value::Dict{});
  dictionary->clearAllData();
  EXPECT_FALSE(dictionary->hasPendingPersistence());
}

// A file that does not read as a dictionary is kept aside, never overwritten; the state starts empty.
TEST_F(PersistentDictionary, ADamagedFileIsMovedAsideAndTheDictionaryStartsEmpty) {
  // Eighty nested arrays, deeper than the reader takes, so well-formed XML still counts as
  // damaged.
  std::string deep;
  for (int i = 0; i < 80; ++i) deep += "<array>";
  for (int i = 0; i < 80; ++i) deep += "</array>";
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"not a property list", "not a property list {"},
      {"empty", ""},
      {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>x</string>"},
      {"binary garbage", std::string("bplist00\x00\x01\x02\x03garbage", 19)},
      {"an array at the top", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"nested too deeply", "<plist version=\"1.0\">" + deep + "</plist>"},
  };
  std::vector<files::CorruptFileReport> reports;
  // The reporter sees each move-aside; each damaged file must give exactly one report.
  files::setCorruptFileReporter([&](const files::CorruptFileReport& report) { reports.push_back(report); });
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    reports.clear();
    ASSERT_TRUE(files::writeFileAtomically(plistPath(), bytes).ok());
    auto dictionary = MSRPersistentDictionary::make(kName);
    ASSERT_TRUE(dictionary);
    EXPECT_FALSE(dictionary->objectForKey("a"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].original, fs::path(plistPath()));
    // The moved copy keeps the damaged bytes exactly.
    EXPECT_EQ(files::readFile(reports[0].movedTo).value(), bytes);
    EXPECT_FALSE(files::fileExists(plistPath()));

    dictionary->setObject(Value("fresh"), "a");
    // Writing at once shows the new file replaces nothing but the missing original; the moved copy
    // stays as it was.
    dictionary->persistToDisk();
    EXPECT_EQ(inFile(), (Value::Dict{{"a", "fresh"}}));
    EXPECT_EQ(files::readFile(reports[0].movedTo).value(), bytes);
    // Each case starts without the file the previous case wrote.
    ASSERT_TRUE(files::removeItem(plistPath()).ok());
  }
  // Cleared because the reporter captures reports by reference, which goes out of scope when this
  // test ends.
  files::setCorruptFileReporter(nullptr);
}

TEST_F(PersistentDictionary, AFailedWriteIsLoggedAndTheContentGoesOutWithTheNextChange) {
  auto dictionary = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(dictionary);
  dictionary->setObject(Value("first"), "a");
  StandardErrorCapture capture;
  {
    testsupport::FullDisk full;
    // FullDisk makes writes fail only within its scope; persistToDisk writes at once instead of
    // waiting.
    dictionary->persistToDisk();
  }
  EXPECT_EQ(linesWith(capture, "I-ACS043000"),
            std::vector<std::string>{" - <RovEravaruzodo>[I-ACS043000] Cannot persist configs to disk"});
  EXPECT_FALSE(files::fileExists(plistPath()));
  // The failed write leaves the value in memory.
  EXPECT_EQ(dictionary->objectForKey("a"), Value("first"));

  // The next change schedules a write of the whole content, so the value whose write failed goes
  // out with it.
  dictionary->setObject(Value("second"), "b");
  ASSERT_TRUE(testsupport::waitUntil([&] { return files::fileExists(plistPath()); }));
  EXPECT_EQ(inFile(), (Value::Dict{{"a", "first"}, {"b", "second"}}));
}

TEST_F(PersistentDictionary, WithoutItsFolderThereIsNoDictionary) {
  // An empty name gives no dictionary.
  EXPECT_FALSE(MSRPersistentDictionary::make(""));
  // The data folder lies below a plain file, so the measurement folder cannot be made.
  ASSERT_TRUE(files::writeFileAtomically(xdg_.root() + "/plain", "x").ok());
  // The data folder now lies below a plain file, so creating the subfolders fails.
  setenv("XDG_DATA_HOME", (xdg_.root() + "/plain/data").c_str(), 1);
  StandardErrorCapture capture;
  EXPECT_FALSE(MSRPersistentDictionary::make(kName));
  EXPECT_EQ(linesWith(capture, "I-ACS043004"),
            std::vector<std::string>{
                " - <RovEravaruzodo>[I-ACS043004] Cannot create subdirectories for config plist files."});
}

// A change made just before the dictionary goes away, or just before the program exits, is not lost.
TEST_F(PersistentDictionary, APendingWriteIsMadeWhenTheDictionaryGoesAwayAndAtExit) {
  auto dictionary = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(dictionary);
  dictionary->setObject(Value("before going away"), "a");
  // Releasing the last reference writes the pending change at once; the file is read with no time
  // passing.
  dictionary.reset();
  EXPECT_EQ(inFile(), (Value::Dict{{"a", "before going away"}}));

  // Reruns this executable with only the disabled child test selected.
  const auto child = testsupport::runProcess(
      {platform::process::executablePath().string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=PersistentDictionaryChild.DISABLED_ChangesAndExitsAtOnce"});
  EXPECT_TRUE(child.exitedWith(0)) << child.describe();
  EXPECT_EQ(inFile(), (Value::Dict{{"a", "before going away"}, {"b", "just before exit"}}));
}

// Runs only as the child of the test above.
TEST(PersistentDictionaryChild, DISABLED_ChangesAndExitsAtOnce) {
  auto dictionary = MSRPersistentDictionary::make(kName);
  ASSERT_TRUE(dictionary);
  dictionary->setObject(Value("just before exit"), "b");
  // std::exit runs exit-time handlers but does not destroy local objects, so the dictionary's
  // destructor never runs; the test above still expects "b" in the file, written at exit.
  std::exit(0);
}

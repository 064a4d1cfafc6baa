// The measurement folder's paths, file moves and the preferences suite's trips between the defaults
// layer and the property-list file in the measurement folder, on real files under temporary XDG folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "measurement/storage/MSRError.h"
#include "measurement/storage/MSRFiles.h"
#include "platform/defaults/PreferencesStore.h"
#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/resources/PropertyList.h"
#include "support/Plistlib.h"
#include "support/TempDir.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;
namespace files = platform::files;
using platform::Value;
using platform::defaults::PreferencesStore;

namespace {

// The defaults layer keeps one store per suite for the life of the process, bound to the folders of its
// first use: each test takes a suite of its own, so the tests also pass when run in one process.
std::string suiteFor(const char* test) { return std::string("com.example.measurement.") + test; }

void writeText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(files::writeFileAtomically(path, text).ok()) << path;
}

std::optional<std::string> readText(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  return *text;
}

Value::Dict dictionaryInFile(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return {{"<unreadable>", true}};
  auto value = platform::fromTaggedJson(*text);
  if (!value || !value->isDictionary()) return {{"<not a dictionary>", true}};
  return *value->dict();
}

Value::Dict dictionaryInPlist(const std::string& path) {
  auto value = platform::resources::readPropertyListFile(path);
  if (!value) return {{"<unreadable>", true}};
  if (!value->isDictionary()) return {{"<not a dictionary>", true}};
  return *value->dict();
}

// The files of the folder whose names begin with the prefix.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& name : files::listDirectory(folder).valueOr({})) {
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

const Value::Dict& sampleValues() {
  static const auto* values = new Value::Dict{
      {"/duzeva/measurement/app_instance_id", "instance-1"},
      {"/duzeva/measurement/session_number", 42},
      {"/duzeva/measurement/last_backoff", 1700000000.25},
      {"/duzeva/measurement/default_event_parameters", Value::dictionary({{"currency", "EUR"}, {"level", 3}})},
      {"blob", Value(Value::Data{0, 1, 255})},
      {"when", Value::fromDate(1700000001)},  // a property list keeps whole seconds
  };
  return *values;
}

}  // namespace

TEST(MSRFiles, PathsOfTheMeasurementFolderAndThePreferencesSuite) {
  testsupport::TempXdg xdg;
  const fs::path folder = files::applicationSupportDirectory() / "Duzeva/Measurement";
  EXPECT_EQ(MSRApplicationSupportPath("duzeva-app-measurement.sql"), (folder / "duzeva-app-measurement.sql").string());
  EXPECT_EQ(MSRApplicationSupportPlistPath("prefs"), (folder / "prefs.plist").string());
  // A name that already carries the extension keeps it once in the measurement folder; the suite's file
  // always gets the defaults layer's own extension.
  EXPECT_EQ(MSRApplicationSupportPlistPath("prefs.plist"), (folder / "prefs.plist").string());
  EXPECT_EQ(MSRLibraryPreferencesPath("prefs.plist"), PreferencesStore::filePathForDomain("prefs.plist").string());
  EXPECT_EQ(fs::path(MSRLibraryPreferencesPath("prefs.plist")).filename(), "prefs.plist.json");
  EXPECT_EQ(fs::path(MSRLibraryPreferencesPath("prefs")).parent_path(), fs::path(xdg.configHome()) / files::bundleIdentifier() / "preferences");
  EXPECT_EQ(MSRApplicationSupportPath(""), "");
  EXPECT_EQ(MSRApplicationSupportPlistPath(""), "");
  EXPECT_EQ(MSRLibraryPreferencesPath(""), "");
}

TEST(MSRFiles, DeleteAndExcludeFromBackup) {
  testsupport::TempXdg xdg;
  const std::string path = xdg.root() + "/file";
  writeText(path, "x");
  EXPECT_TRUE(MSRExcludePathFromBackup(path).ok());
  EXPECT_TRUE(MSRDeleteFileAtPath(path).ok());
  EXPECT_FALSE(files::fileExists(path));

  auto missing = MSRDeleteFileAtPath(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(files::isNotFound(missing.error()));
  EXPECT_FALSE(MSRExcludePathFromBackup(path).ok());

  auto empty = MSRDeleteFileAtPath("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(kMSRErrorDomain, MSRErrorCodeBadArgument));
  EXPECT_EQ(empty.error().localizedDescription(), "Received empty path for deleting file");
}

TEST(MSRFiles, MoveFileTable) {
  enum class Item { None, File, Folder };
  struct Case {
    const char* name;
    Item source, destination;
    bool overwrite;
    bool result;
    bool sourceLeft;
    std::optional<std::string> destinationText;  // nullopt: no file there
  };
  const Case cases[] = {
      {"missing source counts as moved", Item::None, Item::None, false, true, false, std::nullopt},
      {"plain move, folders made", Item::File, Item::None, false, true, false, "new"},
      {"existing destination wins", Item::File, Item::File, false, true, false, "old"},
      {"existing destination replaced", Item::File, Item::File, true, true, false, "new"},
      {"folder as source refused", Item::Folder, Item::None, true, false, true, std::nullopt},
      {"folder as destination refused", Item::File, Item::Folder, true, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempXdg xdg;
    const std::string source = xdg.root() + "/from/item";
    const std::string destination = xdg.root() + "/to/deeper/item";
    if (c.source == Item::File) writeText(source, "new");
    if (c.source == Item::Folder) {
      ASSERT_TRUE(files::createDirectory(source).ok());
    }
    if (c.destination == Item::File) writeText(destination, "old");
    if (c.destination == Item::Folder) {
      ASSERT_TRUE(files::createDirectory(destination).ok());
    }

    EXPECT_EQ(MSRMoveFile(source, destination, c.overwrite), c.result);
    EXPECT_EQ(files::fileExists(source), c.sourceLeft);
    if (c.destination != Item::Folder) {
      EXPECT_EQ(readText(destination), c.destinationText);
    }
  }
  // A file moved onto itself (here through a second name) is kept.
  testsupport::TempXdg xdg;
  const std::string file = xdg.root() + "/file";
  writeText(file, "only copy");
  EXPECT_TRUE(MSRMoveFile(file, xdg.root() + "/./file", false));
  EXPECT_EQ(readText(file), "only copy");
  EXPECT_FALSE(MSRMoveFile("", "/tmp/x", true));
  EXPECT_FALSE(MSRMoveFile("/tmp/x", "", true));
}

// The defaults folder and the data folder may lie on different file systems, where rename(2) fails.
TEST(MSRFiles, MoveFileAcrossFileSystems) {
  struct stat shm {};
  testsupport::TempXdg xdg;
  struct stat tmp {};
  if (stat("/dev/shm", &shm) != 0 || stat(xdg.root().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const char* savedTmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved = savedTmp ? std::optional<std::string>(savedTmp) : std::nullopt;
  setenv("TMPDIR", "/dev/shm", 1);
  testsupport::TempDir other("msrfiles");
  saved ? setenv("TMPDIR", saved->c_str(), 1) : unsetenv("TMPDIR");

  const std::string source = xdg.root() + "/item";
  const std::string destination = other.file("folder/item");
  writeText(source, "content");
  EXPECT_TRUE(MSRMoveFile(source, destination, true));
  EXPECT_FALSE(files::fileExists(source));
  EXPECT_EQ(readText(destination), "content");
}

// Library → measurement folder → Library: changes not yet written go along, the suite is empty while the
// file lies in the measurement folder, and afterwards the suite holds the values again, on disk too.
TEST(MSRFiles, PreferencesRoundTrip) {
  testsupport::TempXdg xdg;
  const std::string kSuite = suiteFor("PreferencesRoundTrip");
  auto suite = PreferencesStore::forDomain(kSuite);
  for (const auto& [key, value] : sampleValues()) ASSERT_TRUE(suite->set(key, value).ok());
  const std::string library = MSRLibraryPreferencesPath(kSuite);
  const std::string plist = MSRApplicationSupportPlistPath(kSuite);

  ASSERT_TRUE(MSRMovePreferencesToApplicationSupport(kSuite));
  EXPECT_EQ(dictionaryInPlist(plist), sampleValues());
  EXPECT_EQ(testsupport::plistlibDump(plist),
            "/duzeva/measurement/app_instance_id str:'instance-1'\n"
            "/duzeva/measurement/default_event_parameters {currency=str:'EUR', level=int:3}\n"
            "/duzeva/measurement/last_backoff real:1700000000.25\n"
            "/duzeva/measurement/session_number int:42\n"
            "blob data:0001ff\n"
            "when date:2023-11-14T22:13:21\n");
  EXPECT_TRUE(suite->dictionaryRepresentation().empty());
  EXPECT_TRUE(dictionaryInFile(library).empty());  // the emptied suite's file, replaced on the way back

  ASSERT_TRUE(MSRMovePreferencesToLibrary(kSuite));
  EXPECT_FALSE(files::fileExists(plist));
  EXPECT_EQ(suite->dictionaryRepresentation(), sampleValues());
  EXPECT_EQ(suite->get("/duzeva/measurement/session_number"), Value(42));
  EXPECT_EQ(dictionaryInFile(library), sampleValues());

  EXPECT_FALSE(MSRMovePreferencesToApplicationSupport(""));
  EXPECT_FALSE(MSRMovePreferencesToLibrary(""));
}

TEST(MSRFiles, FileAlreadyInTheMeasurementFolderWins) {
  testsupport::TempXdg xdg;
  const std::string kSuite = suiteFor("FileAlreadyInTheMeasurementFolderWins");
  const std::string plist = MSRApplicationSupportPlistPath(kSuite);
  ASSERT_TRUE(platform::resources::writePropertyListFile(plist, Value::dictionary({{"kept", "measurement folder"}})));
  auto suite = PreferencesStore::forDomain(kSuite);
  ASSERT_TRUE(suite->set("dropped", "library").ok());
  ASSERT_TRUE(suite->synchronize().ok());

  ASSERT_TRUE(MSRMovePreferencesToApplicationSupport(kSuite));
  EXPECT_EQ(dictionaryInPlist(plist), (Value::Dict{{"kept", "measurement folder"}}));
  EXPECT_TRUE(suite->dictionaryRepresentation().empty());
}

// A damaged file in the measurement folder cannot win over the suite: it is kept aside and replaced.
TEST(MSRFiles, DamagedFileInTheMeasurementFolderIsMovedAsideAndReplaced) {
  testsupport::TempXdg xdg;
  const std::string kSuite = suiteFor("DamagedFileInTheMeasurementFolderIsMovedAsideAndReplaced");
  const std::string plist = MSRApplicationSupportPlistPath(kSuite);
  writeText(plist, "<plist version=\"1.0\"><dict><key>cut</key>");
  auto suite = PreferencesStore::forDomain(kSuite);
  ASSERT_TRUE(suite->set("kept", "library").ok());

  ASSERT_TRUE(MSRMovePreferencesToApplicationSupport(kSuite));
  EXPECT_EQ(dictionaryInPlist(plist), (Value::Dict{{"kept", "library"}}));
  EXPECT_TRUE(suite->dictionaryRepresentation().empty());
  const std::string folder = fs::path(plist).parent_path().string();
  const auto aside = filesStartingWith(folder, fs::path(plist).filename().string() + ".corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readText(folder + "/" + aside[0]), "<plist version=\"1.0\"><dict><key>cut</key>");
}

// Values a property list cannot hold keep the suite from moving, so none of them is lost.
TEST(MSRFiles, ValuesAPropertyListCannotHoldStayInTheSuite) {
  testsupport::TempXdg xdg;
  const std::string kSuite = suiteFor("ValuesAPropertyListCannotHoldStayInTheSuite");
  auto suite = PreferencesStore::forDomain(kSuite);
  ASSERT_TRUE(suite->set("id", "instance-1").ok());
  ASSERT_TRUE(suite->set("bell", "\x07").ok());

  EXPECT_FALSE(MSRMovePreferencesToApplicationSupport(kSuite));
  EXPECT_FALSE(files::fileExists(MSRApplicationSupportPlistPath(kSuite)));
  EXPECT_EQ(suite->dictionaryRepresentation(), (Value::Dict{{"id", "instance-1"}, {"bell", "\x07"}}));
  EXPECT_EQ(dictionaryInFile(MSRLibraryPreferencesPath(kSuite)), suite->dictionaryRepresentation());
}

// A damaged file in the measurement folder must not replace the suite's good file; it is kept aside.
TEST(MSRFiles, UnreadableMeasurementFileLeavesTheSuiteAlone) {
  testsupport::TempXdg xdg;
  const std::string kSuite = suiteFor("UnreadableMeasurementFileLeavesTheSuiteAlone");
  auto suite = PreferencesStore::forDomain(kSuite);
  ASSERT_TRUE(suite->set("good", 1).ok());
  ASSERT_TRUE(suite->synchronize().ok());
  const std::string plist = MSRApplicationSupportPlistPath(kSuite);
  writeText(plist, "not a dictionary {");

  EXPECT_FALSE(MSRMovePreferencesToLibrary(kSuite));
  EXPECT_EQ(dictionaryInFile(MSRLibraryPreferencesPath(kSuite)), (Value::Dict{{"good", 1}}));
  EXPECT_EQ(suite->get("good"), Value(1));
  EXPECT_FALSE(files::fileExists(plist));
  auto names = files::listDirectory(fs::path(plist).parent_path());
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().rfind(fs::path(plist).filename().string() + ".corrupt-", 0), 0u) << names->front();
}

/*
 * Checks the platform::files layer against a real filesystem: folder locations built from the XDG
 * variables plus the bundle identifier, private creation of folders, atomic replacement of files,
 * size-capped reads, the list, move and remove helpers, and quarantine of corrupt files. The local
 * helpers read modes with stat and read or write files through the standard streams, so the
 * expectations never rest on the code under test. Several tests change process-wide state
 * (environment variables, the bundle identifier override, the corrupt-file reporter) and put it
 * back before they end. Failures are checked by POSIX domain and errno value.
 */
#include "platform/files/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "support/TempDir.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::files;

namespace {

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a private folder compares equal to 0700. A failing stat is reported as a test failure,
// and the zeroed st then yields 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it. Binary mode keeps every byte unchanged.
void writePlain(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string readPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Building from istreambuf_iterator copies every byte, whitespace and NUL included. A missing
  // file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets one environment variable, or unsets it when the value is null, for the life of the object.
// The destructor restores the earlier state: the old value if there was one, otherwise unset.
// name_ is a raw pointer, so the name must outlive the object, as the string literals used here
// do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a std::string before setenv or unsetenv runs, because the
    // pointer from getenv may not stay valid once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each case sets XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME to one value. Only an absolute
// path is taken as the base; unset, empty and relative values all fall back to .config,
// .local/share and .cache under HOME. In every case the bundle identifier is appended as the last
// level.
TEST(Folders, FollowTheXdgVariablesWithTheBundleIdLevel) {
  testsupport::TempDir home("home");
  ScopedEnv homeVar("HOME", home.path().c_str());
  setBundleIdentifierForTesting("org.example.Tests");
  struct Case {
    const char* value;  // of all three variables
    fs::path config, data, cache;
  };
  const Case cases[] = {
      {"/xdg/base", "/xdg/base/org.example.Tests", "/xdg/base/org.example.Tests", "/xdg/base/org.example.Tests"},
      {nullptr, home.file(".config/org.example.Tests"), home.file(".local/share/org.example.Tests"),
       home.file(".cache/org.example.Tests")},
      {"", home.file(".config/org.example.Tests"), home.file(".local/share/org.example.Tests"),
       home.file(".cache/org.example.Tests")},
      {"relative/path", home.file(".config/org.example.Tests"), home.file(".local/share/org.example.Tests"),
       home.file(".cache/org.example.Tests")},
  };
  for (const auto& c : cases) {
    // The three guards live for a single iteration, so each case starts from the variables as they
    // were before the loop.
    ScopedEnv config("XDG_CONFIG_HOME", c.value), data("XDG_DATA_HOME", c.value), cache("XDG_CACHE_HOME", c.value);
    EXPECT_EQ(preferencesDirectory(), c.config) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(applicationSupportDirectory(), c.data);
    EXPECT_EQ(cachesDirectory(), c.cache);
  }
  // Clearing the override brings back a default identifier that is non-empty and differs from the
  // one used here; leaving it set would carry into later tests.
  setBundleIdentifierForTesting(std::nullopt);
  EXPECT_NE(bundleIdentifier(), "org.example.Tests");
  EXPECT_FALSE(bundleIdentifier().empty());
}

// The data base folder is made in advance with 0755, so the test can tell that createDirectory
// gives 0700 to each folder it makes, the bundle level included, while an existing parent keeps
// its mode.
TEST(Folders, AreCreatedPrivateAndExistingOnesAreLeftAlone) {
  testsupport::TempXdg xdg;
  fs::create_directories(xdg.dataHome());
  fs::permissions(xdg.dataHome(), fs::perms(0755));
  const fs::path dir = applicationSupportDirectory() / "Sub/Folder";
  ASSERT_TRUE(createDirectory(dir).ok());
  EXPECT_TRUE(directoryExists(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(applicationSupportDirectory()), 0700u);
  EXPECT_EQ(modeOf(xdg.dataHome()), 0755u);
  EXPECT_TRUE(createDirectory(dir).ok()) << "an existing folder is fine";

  // A regular file in the way: creating a folder below it fails with ENOTDIR. Creating a folder at
  // the file's own path also fails with ENOTDIR instead of counting as an existing folder.
  writePlain(dir / "file", "x");
  auto blocked = createDirectory(dir / "file" / "below");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(kPOSIXErrorDomain, ENOTDIR)) << blocked.error().description();
  auto aFile = createDirectory(dir / "file");
  ASSERT_FALSE(aFile.ok()) << "a file where the folder should be is no folder";
  EXPECT_TRUE(aFile.error().is(kPOSIXErrorDomain, ENOTDIR)) << aFile.error().description();
}

// The missing parents of the target are made with 0700 and the file gets 0600 by default. The
// returned identity must equal a fresh fileIdentity of the path.
TEST(AtomicWrite, ReplacesTheFileInOneStepWithPrivateModes) {
  testsupport::TempXdg xdg;
  const fs::path file = cachesDirectory() / "deep" / "state.json";
  auto first = writeFileAtomically(file, "first");
  ASSERT_TRUE(first.ok()) << first.error().description();
  EXPECT_EQ(readPlain(file), "first");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(*fileIdentity(file), *first);

  // 1 << 20 is 1,048,576 bytes, a large write. A different inode shows that the second write
  // produced a new file and did not overwrite the old one in place.
  auto second = writeFileAtomically(file, std::string(1 << 20, 'y'));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(readPlain(file), std::string(1 << 20, 'y'));
  EXPECT_NE(second->inode, first->inode) << "a new file is renamed over the old one";
  EXPECT_EQ(*listDirectory(file.parent_path()), std::vector<std::string>{"state.json"}) << "no temporary file left";

  // The options carry the mode, so a file can be made readable by others. The flag is false in the
  // failure test below, where a missing folder gives ENOENT.
  EXPECT_TRUE(writeFileAtomically(cachesDirectory() / "public", "p", {0644, true}).ok());
  EXPECT_EQ(modeOf(cachesDirectory() / "public"), 0644u);
}

// Each failing target must report its POSIX errno and carry the path under kFilePathErrorKey
// exactly once. Afterwards the existing file still reads "keep", and both listings hold only the
// entries made here, so no partial or temporary file is left.
TEST(AtomicWrite, AFailedWriteReportsThePosixErrorAndLeavesNoTrace) {
  testsupport::TempDir dir("write");
  writePlain(dir.file("plain"), "keep");
  fs::create_directories(dir.file("occupied/inside"));
  struct Case {
    fs::path target;
    int err;
  };
  const Case cases[] = {
      {dir.file("plain/below"), ENOTDIR},      // the folder is a file
      {dir.file("occupied"), EISDIR},          // a folder stands at the target
      {dir.file("missing/x"), ENOENT},         // no folder and none may be made
  };
  for (const auto& c : cases) {
    auto r = writeFileAtomically(c.target, "new", {0600, false});
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_TRUE(r.error().is(kPOSIXErrorDomain, c.err)) << r.error().description();
    EXPECT_EQ(r.error().userInfo.count(kFilePathErrorKey), 1u);
  }
  EXPECT_EQ(readPlain(dir.file("plain")), "keep");
  // listDirectory results are compared with vectors in sorted order, and the equality depends on
  // that order.
  EXPECT_EQ(*listDirectory(dir.path()), (std::vector<std::string>{"occupied", "plain"}));
  EXPECT_EQ(*listDirectory(dir.file("occupied")), std::vector<std::string>{"inside"});
}

// Binary content with an embedded NUL comes back whole. A cap equal to the size (3 bytes) is
// allowed, while a cap of 2 fails with EFBIG. A missing path gives ENOENT and a folder gives
// EISDIR.
TEST(ReadFile, ReadsWholeFilesUpToTheCap) {
  testsupport::TempDir dir("read");
  writePlain(dir.file("f"), std::string("a\0b", 3));
  EXPECT_EQ(*readFile(dir.file("f")), std::string("a\0b", 3));
  EXPECT_EQ(*readFile(dir.file("f"), 3), std::string("a\0b", 3));
  struct Case {
    fs::path path;
    std::size_t cap;
    int err;
  };
  const Case cases[] = {{dir.file("f"), 2, EFBIG}, {dir.file("none"), 100, ENOENT}, {dir.path(), 100, EISDIR}};
  for (const auto& c : cases) {
    auto r = readFile(c.path, c.cap);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().is(kPOSIXErrorDomain, c.err)) << r.error().description();
  }
  EXPECT_TRUE(isNotFound(readFile(dir.file("none")).error()));
}

// listDirectory returns only the top-level names, so a/nested/c does not appear. moveItem of a
// missing source and removeItem of a missing path both report not-found. removeItem deletes a
// folder together with its contents.
TEST(FileHelpers, ListMoveAndRemove) {
  testsupport::TempDir dir("helpers");
  writePlain(dir.file("b"), "1");
  fs::create_directories(dir.file("a/nested"));
  writePlain(dir.file("a/nested/c"), "2");
  EXPECT_EQ(*listDirectory(dir.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(isNotFound(listDirectory(dir.file("none")).error()));

  ASSERT_TRUE(moveItem(dir.file("b"), dir.file("a/b")).ok());
  EXPECT_FALSE(fileExists(dir.file("b")));
  EXPECT_EQ(readPlain(dir.file("a/b")), "1");
  EXPECT_TRUE(isNotFound(moveItem(dir.file("b"), dir.file("c")).error()));

  ASSERT_TRUE(removeItem(dir.file("a/b")).ok());
  ASSERT_TRUE(removeItem(dir.file("a")).ok()) << "a folder goes with everything in it";
  EXPECT_FALSE(fileExists(dir.file("a")));
  EXPECT_TRUE(isNotFound(removeItem(dir.file("a")).error()));
  // For a dangling symlink, fileExists follows the link and reports false, yet removeItem deletes
  // the link itself and succeeds.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  EXPECT_FALSE(fileExists(dir.file("dangling")));
  EXPECT_TRUE(removeItem(dir.file("dangling")).ok());
}

// Two corrupt files at the same path, quarantined in quick succession, must get distinct names
// next to the original, each starting with the original name plus ".corrupt-". The reporter fires
// once for each successful move, with the original path, the new path and the reason. Quarantining
// a missing file fails with not-found and reports nothing.
TEST(Quarantine, MovesTheFileAsideKeepsEveryCopyAndReportsEachOnce) {
  testsupport::TempDir dir("quarantine");
  std::vector<CorruptFileReport> reports;
  setCorruptFileReporter([&](const CorruptFileReport& r) { reports.push_back(r); });

  const fs::path file = dir.file("settings.json");
  writePlain(file, "garbage one");
  auto first = quarantineCorruptFile(file, "not JSON");
  ASSERT_TRUE(first.ok()) << first.error().description();
  writePlain(file, "garbage two");
  auto second = quarantineCorruptFile(file, "not JSON either");
  ASSERT_TRUE(second.ok());

  EXPECT_FALSE(fileExists(file));
  EXPECT_NE(*first, *second) << "a second corrupt file in the same second must not replace the first";
  EXPECT_EQ(readPlain(*first), "garbage one");
  EXPECT_EQ(readPlain(*second), "garbage two");
  EXPECT_EQ(first->parent_path(), file.parent_path());
  EXPECT_TRUE(first->filename().string().starts_with("settings.json.corrupt-")) << *first;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].original, file);
  EXPECT_EQ(reports[0].movedTo, *first);
  EXPECT_EQ(reports[1].reason, "not JSON either");

  EXPECT_TRUE(isNotFound(quarantineCorruptFile(file, "gone").error()));
  EXPECT_EQ(reports.size(), 2u) << "nothing moved, nothing reported";
  // The reporter captures the local vector by reference, so it is cleared before that vector goes
  // out of scope.
  setCorruptFileReporter(nullptr);
}

}  // namespace

// The store against real files, real threads and real second processes (defaults_child).
#include "platform/defaults/PreferencesStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "DefaultsValues.h"
#include "ChildDefaults.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/foundation/ValueJson.h"
#include "support/ChildProcess.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace fs = std::filesystem;
using namespace platform;
using platform::defaults::PreferencesStore;
using defaultstest::dumpInChild;
using defaultstest::fileContent;
using defaultstest::runChild;
using defaultstest::sameKindsAndValues;

namespace {

// Permission bits only, with the file-type bits masked off, so results compare directly with 0600
// or 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PreferencesStore, EveryKindSurvivesARestartWithItsKind) {
  testsupport::TempXdg xdg;
  const std::string suite = "com.example.restart";
  // The writer never synchronises: the flush at exit must write the file.
  auto writer = runChild({suite, "write-all"});
  ASSERT_TRUE(writer.exitedWith(0)) << writer.describe();

  const fs::path file = PreferencesStore::filePathForDomain(suite);
  EXPECT_EQ(file, fs::path(xdg.configHome()) / files::bundleIdentifier() / "preferences" / (suite + ".json"));
  // The file is readable by its owner only, and so are both folders above it.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);

  const Value expected = defaultstest::everyKind();
  // Read back by a fresh process and by this one, and compared kind by kind, so an int coming back
  // as a double or a -0.0 losing its sign would fail.
  const Value read = dumpInChild(suite);
  EXPECT_TRUE(sameKindsAndValues(read, expected)) << read.description();
  EXPECT_TRUE(sameKindsAndValues(Value(PreferencesStore::forDomain(suite)->dictionaryRepresentation()), expected));

  // The file is plain JSON that people and tools can read.
  auto plain = parseJson(*files::readFile(file));
  ASSERT_TRUE(plain.ok());
  // On disk a data value becomes an object with a $data key, and a top-level key starting with $
  // gets a second $, so it cannot be taken for a tag.
  EXPECT_EQ(*plain->find("data"), Value::dictionary({{"$data", "AAEC/w=="}}));
  EXPECT_EQ(*plain->find("$$starts with dollar"), Value(7));
}

// Each round kills a streaming writer once it has reported write killAfter. The file left behind
// must parse, hold a counter of at least that value, and hold the payload made with that same
// counter, so no write is half done.
TEST(PreferencesStore, AWriterKilledMidStreamLeavesAFileThatParses) {
  testsupport::TempXdg xdg;
  const std::string suite = "com.example.killed";
  // The same file serves all three rounds, so each child starts from what the previous one left.
  const fs::path file = PreferencesStore::filePathForDomain(suite);
  for (int killAfter : {3, 17, 40}) {
    auto child = testsupport::ChildProcess::start({DEFAULTS_CHILD, suite, "stream"});
    ASSERT_TRUE(child->waitForOutput("wrote " + std::to_string(killAfter) + "\n", 120)) << child->stderrText();
    child->signal(SIGKILL);
    auto ended = child->wait(60);
    // The child must have ended by this kill, not by an exit of its own.
    ASSERT_TRUE(ended && ended->signal == SIGKILL) << (ended ? ended->describe() : "still running");

    const Value content = fileContent(file);
    ASSERT_TRUE(content.isDictionary()) << "after a kill after write " << killAfter;
    // The counter may lie beyond killAfter, since the child keeps writing until the signal lands.
    const std::int64_t counter = content.find("counter")->integerValue();
    EXPECT_GE(counter, killAfter);
    EXPECT_EQ(*content.find("payload"), defaultstest::payloadFor(counter)) << "a torn file";
  }
  // After the kills, only the store file and names starting with a dot may remain in the folder.
  const auto names = files::listDirectory(file.parent_path());
  for (const auto& name : names.value()) {
    EXPECT_TRUE(name == file.filename() || name.starts_with(".")) << "unexpected file " << name;
  }
}

// The store is made and written on a background queue, and a second process reads the result from
// the file.
TEST(PreferencesStore, ValuesSetFromABackgroundQueueReachTheFileWithoutARunLoop) {
  testsupport::TempXdg xdg;
  const std::string suite = "com.example.background";
  dispatch::Semaphore done;
  dispatch::Queue::global(dispatch::QoS::Background).async([&] {
    auto store = PreferencesStore::forDomain(suite);
    ASSERT_TRUE(store->set("date", Value::fromDate(5.5)).ok());
    ASSERT_TRUE(store->set("count", 42).ok());
    done.signal();
  });
  ASSERT_TRUE(done.wait(30.0));
  // Nobody synchronises and no loop runs here: the store's own timer writes the file.
  ASSERT_TRUE(testsupport::waitUntil([&] { return files::fileExists(PreferencesStore::filePathForDomain(suite)); }, 60));
  const Value read = dumpInChild(suite);
  EXPECT_TRUE(sameKindsAndValues(read, Value::dictionary({{"count", 42}, {"date", Value::fromDate(5.5)}})))
      << read.description();
}

// Each corrupt text is written where a suite's file goes before the store opens it. Opening must
// report it once, keep its bytes at movedTo and start empty. Later writes must go to the original
// path without touching the moved copy or reporting again.
TEST(PreferencesStore, ACorruptFileIsMovedAsideReportedOnceAndNeverOverwritten) {
  testsupport::TempXdg xdg;
  std::vector<files::CorruptFileReport> reports;
  files::setCorruptFileReporter([&](const files::CorruptFileReport& r) { reports.push_back(r); });
  // Cases include an empty file, truncated JSON, a top level that is not an object, an unknown
  // tag, a $data tag with bad content, nesting 10,000 deep and bytes that are not text.
  const std::string cases[] = {
      "",
      "{\"truncated\": [1, 2",
      "[1, 2, 3]",
      R"({"a":{"$bogus":1}})",
      R"({"a":{"$data":"%%%"}})",
      std::string(10'000, '[') + std::string(10'000, ']'),
      "\xff\xfe binary \x00 junk",
  };
  int n = 0;
  for (const auto& corrupt : cases) {
    // A new suite per case, because forDomain hands back the same store for the same name.
    const std::string suite = "com.example.corrupt" + std::to_string(n++);
    const fs::path file = PreferencesStore::filePathForDomain(suite);
    ASSERT_TRUE(files::writeFileAtomically(file, corrupt).ok());
    const std::size_t before = reports.size();

    auto store = PreferencesStore::forDomain(suite);
    ASSERT_EQ(reports.size(), before + 1) << corrupt.substr(0, 30);
    EXPECT_EQ(reports.back().original, file);
    EXPECT_EQ(*files::readFile(reports.back().movedTo), corrupt) << "the corrupt file is kept as it was";
    EXPECT_TRUE(store->dictionaryRepresentation().empty());

    ASSERT_TRUE(store->set("fresh", 1).ok());
    ASSERT_TRUE(store->synchronize().ok());
    // Writing everything again must neither move the fresh file aside nor report a second time.
    ASSERT_TRUE(PreferencesStore::flushAll().ok());
    EXPECT_EQ(fileContent(file), Value::dictionary({{"fresh", 1}}));
    EXPECT_EQ(*files::readFile(reports.back().movedTo), corrupt);
    EXPECT_EQ(reports.size(), before + 1) << "reported once";
  }

  // Spoilt by someone else after it was read: the store still holds every value and writes them all back.
  auto store = PreferencesStore::forDomain("com.example.spoilt");
  ASSERT_TRUE(store->set("kept", Value::Data{1, 2}).ok());
  ASSERT_TRUE(store->synchronize().ok());
  // The file is spoilt after a successful synchronize. The next synchronize reports it, moves it
  // aside and writes the store's values back, with the Data kind kept.
  ASSERT_TRUE(files::writeFileAtomically(store->filePath(), "{\"kept\": ").ok());
  const std::size_t before = reports.size();
  ASSERT_TRUE(store->synchronize().ok());
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(*files::readFile(reports.back().movedTo), "{\"kept\": ");
  EXPECT_TRUE(sameKindsAndValues(fileContent(store->filePath()), Value::dictionary({{"kept", Value::Data{1, 2}}})));
  // The reporter is process-wide, so it is cleared before reports, which it captures by reference,
  // goes out of scope.
  files::setCorruptFileReporter(nullptr);
}

// The empty domain and the bundle identifier both name the application's store. Suite names are
// percent-escaped in file names, % included, so the odd name and its already-escaped lookalike get
// different files: %2F becomes %252F.
TEST(PreferencesStore, TwoSuitesNeverSeeEachOthersKeys) {
  testsupport::TempXdg xdg;
  const std::string odd = "group.example/b c%";
  const std::string lookalike = "group.example%2Fb%20c%25";
  auto app = PreferencesStore::standard();
  EXPECT_EQ(app, PreferencesStore::forDomain(""));
  EXPECT_EQ(app, PreferencesStore::forDomain(files::bundleIdentifier()));
  auto a = PreferencesStore::forDomain("com.example.a");
  auto b = PreferencesStore::forDomain(odd);
  auto c = PreferencesStore::forDomain(lookalike);
  EXPECT_NE(a, b);
  EXPECT_EQ(PreferencesStore::filePathForDomain(odd).filename(), "group.example%2Fb%20c%25.json");
  EXPECT_EQ(PreferencesStore::filePathForDomain(lookalike).filename(), "group.example%252Fb%2520c%2525.json");

  ASSERT_TRUE(app->set("shared", "app").ok());
  ASSERT_TRUE(app->set("onlyApp", 1).ok());
  ASSERT_TRUE(a->set("shared", "a").ok());
  ASSERT_TRUE(b->set("shared", "b").ok());
  ASSERT_TRUE(c->set("shared", "c").ok());
  // A key this suite never had gives nullopt; it does not fall back to the application's value.
  EXPECT_EQ(a->get("onlyApp"), std::nullopt);
  EXPECT_EQ(*b->get("shared"), Value("b"));
  ASSERT_TRUE(PreferencesStore::flushAll().ok());

  // Each suite, read from disk by another process, holds only its own keys.
  EXPECT_EQ(dumpInChild(""), Value::dictionary({{"onlyApp", 1}, {"shared", "app"}}));
  EXPECT_EQ(dumpInChild("com.example.a"), Value::dictionary({{"shared", "a"}}));
  EXPECT_EQ(dumpInChild(odd), Value::dictionary({{"shared", "b"}}));
  EXPECT_EQ(dumpInChild(lookalike), Value::dictionary({{"shared", "c"}}));
}

// Eight threads each set 300 keys, remove every key whose index is divisible by 3, and synchronise
// every 50. That removes 100 keys per thread, so 8 × 200 = 1600 keys must remain.
TEST(PreferencesStore, ChangesFromManyThreadsAreAllKeptWhileTheTimerWrites) {
  testsupport::TempXdg xdg;
  auto store = PreferencesStore::forDomain("com.example.threads");
  constexpr int kThreads = 8, kKeys = 300;
  dispatch::Group group;
  for (int t = 0; t < kThreads; ++t) {
    dispatch::Queue::global().async(group, [store, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = std::to_string(t) + "." + std::to_string(i);
        EXPECT_TRUE(store->set(key, i).ok());
        if (i % 3 == 0) store->remove(key);
        if (i % 50 == 0) {
          EXPECT_TRUE(store->synchronize().ok());
        }
        // A key just set is still there unless this thread removed it, even while a write runs in
        // between.
        EXPECT_TRUE(store->get(key) || i % 3 == 0);
      }
    });
  }
  ASSERT_TRUE(group.wait(120.0));
  ASSERT_TRUE(PreferencesStore::flushAll().ok());
  const Value content = fileContent(store->filePath());
  ASSERT_TRUE(content.isDictionary());
  EXPECT_EQ(content.dict()->size(), static_cast<std::size_t>(kThreads * (kKeys - kKeys / 3)));
  // Memory and file agree once everything is flushed.
  EXPECT_EQ(Value(store->dictionaryRepresentation()), content);
}

// Four values with no tagged form: NaN, an infinite date, a string with a byte that is not UTF-8,
// and 64 nested arrays.
TEST(PreferencesStore, AValueWithoutATaggedFormIsRefusedAndBlocksNothing) {
  testsupport::TempXdg xdg;
  auto store = PreferencesStore::forDomain("com.example.refused");
  Value deep = 1;
  for (int i = 0; i < 64; ++i) deep = Value::array({deep});
  const Value refused[] = {Value(std::nan("")), Value::fromDate(1.0 / 0.0), Value("bad \xff"), deep};
  for (const auto& value : refused) {
    auto r = store->set("bad", value);
    ASSERT_FALSE(r.ok()) << value.description();
    // Each refusal carries the tagged-JSON error domain, and a refused value is never stored.
    EXPECT_EQ(r.error().domain, kTaggedJsonErrorDomain);
  }
  EXPECT_EQ(store->get("bad"), std::nullopt);
  // After the refusals the store still accepts and writes a value.
  ASSERT_TRUE(store->set("good", *deep.array()->front().array()).ok()) << "63 levels inside the file's object fit";
  ASSERT_TRUE(store->synchronize().ok());
  EXPECT_TRUE(fileContent(store->filePath()).find("good"));
}

// A regular file sits where the preferences folder goes, so writing the store's file fails with a
// POSIX error. The delayed write reports the failure through the handler, and synchronize fails
// while the obstacle stays. Once it is removed, synchronize writes the value that was kept all
// along.
TEST(PreferencesStore, AFailedDelayedWriteIsReportedAndTheChangesAreKept) {
  testsupport::TempXdg xdg;
  const std::string suite = "com.example.blocked";
  const fs::path file = PreferencesStore::filePathForDomain(suite);
  // A file where the preferences folder belongs: every write fails until it is gone.
  ASSERT_TRUE(files::createDirectory(file.parent_path().parent_path()).ok());
  ASSERT_TRUE(files::writeFileAtomically(file.parent_path(), "in the way").ok());
  // Atomic because waitUntil reads it here while the handler updates it.
  std::atomic<int> failures = 0;
  PreferencesStore::setFailureHandler([&](const std::string& domain, const Error& error) {
    EXPECT_EQ(domain, suite);
    EXPECT_EQ(error.domain, files::kPOSIXErrorDomain);
    ++failures;
  });

  auto store = PreferencesStore::forDomain(suite);
  ASSERT_TRUE(store->set("kept", "yes").ok());
  ASSERT_TRUE(testsupport::waitUntil([&] { return failures > 0; }, 60));
  EXPECT_FALSE(store->synchronize().ok());

  ASSERT_TRUE(files::removeItem(file.parent_path()).ok());
  ASSERT_TRUE(store->synchronize().ok());
  EXPECT_EQ(fileContent(file), Value::dictionary({{"kept", "yes"}}));
  // The handler is process-wide, so it is cleared before the counter it captures by reference goes
  // out of scope.
  PreferencesStore::setFailureHandler(nullptr);
}

}  // namespace

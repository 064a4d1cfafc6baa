// The store where its timing matters, in virtual time: the one-second coalescing of writes (counted by
// the renames inotify sees) and the merge with another process's changes.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/defaults/PreferencesStore.h"
#include "platform/dispatch/Simulation.h"
#include "platform/foundation/TaggedJson.h"
#include "support/TempXdg.h"
#include "ChildDefaults.h"
#include "DefaultsValues.h"

namespace fs = std::filesystem;
using namespace platform;
using platform::defaults::PreferencesStore;
using defaultstest::fileContent;
using defaultstest::runChild;
using defaultstest::sameKindsAndValues;

namespace {

// Counts the files renamed into the preferences folder, per name.
class RenameWatch {
 public:
  // Nonblocking, so count() can drain what has queued and then stop. Only IN_MOVED_TO is watched,
  // so a file counts when it is renamed into the folder, not while it is being written.
  explicit RenameWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(files::createDirectory(dir).ok());
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~RenameWatch() { close(fd_); }
  // Drains every pending event into counts_ and returns the running total for name; totals build
  // up across calls, so each result includes the earlier renames.
  int count(const std::string& name) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // Each record is a fixed header followed by len bytes of name, padding included, so the next
      // record starts just after them.
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) ++counts_[event->name];
        p += sizeof(inotify_event) + event->len;
      }
    }
    return counts_[name];
  }

 private:
  int fd_;
  std::map<std::string, int> counts_;
};

// Changes at 0, 0.5 and 1.0 s each push the write back. At 1.999 s nothing has been written; at
// 2.001 s one rename holds all three changes.
TEST(PreferencesStoreTiming, ChangesWithinASecondAreWrittenOnceASecondAfterTheLast) {
  dispatch::Simulation sim;
  testsupport::TempXdg xdg;
  const std::string suite = "com.example.coalesce";
  const std::string name = suite + ".json";
  RenameWatch watch(PreferencesStore::filePathForDomain(suite).parent_path());
  auto store = PreferencesStore::forDomain(suite);

  ASSERT_TRUE(store->set("a", 1).ok());
  sim.advance(0.5);
  ASSERT_TRUE(store->set("b", 2).ok());
  sim.advance(0.5);
  store->remove("a");
  sim.advance(0.999);
  EXPECT_EQ(watch.count(name), 0) << "the last change came less than a second ago";
  sim.advance(0.002);
  EXPECT_EQ(watch.count(name), 1);
  sim.advance(30);
  EXPECT_EQ(watch.count(name), 1) << "nothing changed since";

  // The sets come 0.9 s apart, so the write waits until 1.0 s after the second one. At 1.8 s in
  // total the count is still 1; at 2.0 s, 1.1 s after the last change, it is 2.
  ASSERT_TRUE(store->set("c", 3).ok());
  sim.advance(0.9);
  ASSERT_TRUE(store->set("c", 4).ok());
  sim.advance(0.9);
  EXPECT_EQ(watch.count(name), 1);
  sim.advance(0.2);
  EXPECT_EQ(watch.count(name), 2);
  // The file holds the final state: a is gone and c has its last value.
  EXPECT_EQ(*fromTaggedJson(*files::readFile(store->filePath())), Value::dictionary({{"b", 2}, {"c", 4}}));
}

TEST(PreferencesStoreTiming, SynchronizeAndFlushAllWriteAtOnceAndOnlyWhatChanged) {
  dispatch::Simulation sim;
  testsupport::TempXdg xdg;
  // Every suite's file lies in the same preferences folder, so one watch sees all three names.
  RenameWatch watch(PreferencesStore::filePathForDomain("x").parent_path());
  auto one = PreferencesStore::forDomain("com.example.one");
  auto two = PreferencesStore::forDomain("com.example.two");
  auto three = PreferencesStore::forDomain("com.example.three");
  ASSERT_TRUE(one->set("k", 1).ok());
  ASSERT_TRUE(two->set("k", 2).ok());

  ASSERT_TRUE(PreferencesStore::flushAll().ok());
  EXPECT_EQ(watch.count("com.example.one.json"), 1);
  EXPECT_EQ(watch.count("com.example.two.json"), 1);
  EXPECT_EQ(watch.count("com.example.three.json"), 0) << "an unchanged store is not written";

  // flushAll left one with nothing pending, so neither this synchronize nor the timer renames its
  // file again.
  ASSERT_TRUE(one->synchronize().ok());
  sim.advance(5);
  EXPECT_EQ(watch.count("com.example.one.json"), 1) << "the timer finds nothing left to write";
  EXPECT_EQ(watch.count("com.example.two.json"), 1);
}

// Locally, k2 becomes 20 and gone is removed, both unsynchronised. The child sets k1=10, k2=99, a
// date k3 and gone=5. After synchronize, k1 takes the child's 10, k2 keeps the local 20, gone
// stays removed and k3 is added, both in memory and in the file.
TEST(PreferencesStoreTiming, ChangesOfAnotherProcessAreMergedAndLocalChangesWin) {
  // Virtual time holds this store's delayed write back while the other process writes, however slow it is.
  dispatch::Simulation sim;
  testsupport::TempXdg xdg;
  const std::string suite = "com.example.merge";
  auto store = PreferencesStore::forDomain(suite);
  ASSERT_TRUE(store->set("k1", 1).ok());
  ASSERT_TRUE(store->set("k2", 2).ok());
  ASSERT_TRUE(store->set("gone", 0).ok());
  ASSERT_TRUE(store->synchronize().ok());

  ASSERT_TRUE(store->set("k2", 20).ok());
  store->remove("gone");
  auto other = runChild({suite, "set", "k1", "10", "set", "k2", "99", "set", "k3", R"({"$date":3.5})", "set", "gone", "5"});
  ASSERT_TRUE(other.exitedWith(0)) << other.describe();
  EXPECT_EQ(*store->get("k1"), Value(1)) << "the file is read again when the store synchronises";

  ASSERT_TRUE(store->synchronize().ok());
  const Value expected = Value::dictionary({{"k1", 10}, {"k2", 20}, {"k3", Value::fromDate(3.5)}});
  EXPECT_TRUE(sameKindsAndValues(Value(store->dictionaryRepresentation()), expected));
  EXPECT_TRUE(sameKindsAndValues(fileContent(store->filePath()), expected));

  // With nothing changed here, synchronising only reads.
  auto third = runChild({suite, "set", "k4", "true"});
  ASSERT_TRUE(third.exitedWith(0)) << third.describe();
  ASSERT_TRUE(store->synchronize().ok());
  // k4, set only by the third process, appears after the read.
  EXPECT_EQ(*store->get("k4"), Value(true));
}

}  // namespace

// The guarded dictionary from several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform-utilities/DUUMutableDictionary.h"

namespace {

// Runs on one thread; covers reads, removal and snapshots.
TEST(MutableDictionaryTest, ReadsSeeEarlierWritesAndSnapshotsStayPut) {
  DUUMutableDictionary<> dictionary;
  dictionary.setObject(platform::Value(1), "a");
  EXPECT_EQ(dictionary.objectForKey("a"), platform::Value(1));
  dictionary.setObjectForKeyedSubscript(platform::Value("b"), "b");
  // dictionary() returns a copy: the later removal of "a" and the write of "c" leave it with its
  // two entries and "a" still 1.
  auto snapshot = dictionary.dictionary();
  // Setting nullopt through the subscript removes the key.
  dictionary.setObjectForKeyedSubscript(std::nullopt, "a");
  dictionary.setObject(platform::Value(2), "c");
  EXPECT_EQ(dictionary.objectForKeyedSubscript("a"), std::nullopt);
  EXPECT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot.at("a"), platform::Value(1));
  EXPECT_EQ(dictionary.allKeys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(dictionary.description(), platform::Value::dictionary({{"b", "b"}, {"c", 2}}).description());
  dictionary.removeAllObjects();
  EXPECT_EQ(dictionary.count(), 0u);
}

// Each thread has its own keys ("t/0".."t/63"), so a read right after its own write must return
// that value whatever the other threads do.
TEST(MutableDictionaryTest, ConcurrentWritersEachSeeTheirOwnWrites) {
  DUUMutableDictionary<std::string, int> dictionary;
  std::vector<std::thread> threads;
  // One miss counter per thread, so the counting itself needs no locking.
  std::vector<int> misses(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        std::string key = std::to_string(t) + "/" + std::to_string(i % 64);
        dictionary.setObject(i, key);
        if (dictionary.objectForKey(key) != i) ++misses[t];
        // Every third key is removed, and count() and dictionary() run alongside, mixing writes,
        // removals and reads across threads.
        if (i % 3 == 0) dictionary.removeObjectForKey(key);
        (void)dictionary.count();
        (void)dictionary.dictionary();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(misses[t], 0) << "thread " << t;
}

}  // namespace

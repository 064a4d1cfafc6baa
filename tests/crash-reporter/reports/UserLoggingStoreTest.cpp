/*
 * Drives a user logging store over a fresh temporary directory in each test and checks what it
 * leaves on disk. Key/value sets go to an incremental file that is folded into a compacted one.
 * Log lines and errors go to a pair of A/B files that alternate within size or count limits. Every
 * stored string is a hex field inside a one-line JSON record, read back through the record parser.
 * A store constructed over existing files starts from their contents, so a second store can
 * inspect what a first one, possibly killed, left behind. Other tests capture standard error to
 * check warnings, run a helper process that is killed or that fills a tiny tmpfs, write from many
 * threads, or call from the store's own logging queue.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "ReportsTestSupport.h"
#include "app-configuration/DZOLogger.h"
#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "platform-utilities/StandardErrorCapture.h"
#include "platform/foundation/ValueJson.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace reports_test;
namespace fs = std::filesystem;

namespace {

// Builds the expected folded entries in the order given. The comparisons use EXPECT_EQ, so they
// check the order the store returns as well as the contents.
DZRKeyValueEntries entries(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  DZRKeyValueEntries out;
  for (auto [k, v] : pairs) out.emplace_back(k, v);
  return out;
}

// The decoded messages of a log file, oldest first.
std::vector<std::string> messages(const fs::path& path) {
  // Each section parsed from the file must hold a log object whose msg field is hex text. Decoding
  // it gives back the bytes that were logged, in file order.
  std::vector<std::string> out;
  for (const auto& section : dzr::parseRecordText(readText(path)).sections) {
    out.push_back(DZRHexDecode(*section.at("log").find("msg")->string()));
  }
  return out;
}

}  // namespace

// Each case replays a sequence of sets and removals on a fresh store, then checks the folded view
// and which of the two files remain. Folding keeps one entry per key with its last value and
// places a rewritten key after the others: a, b, a folds to b then a. A removal compacts at once,
// even of a key never set, and leaves only the compacted file. Later appends start a new
// incremental file.
TEST(UserLoggingStore, KeyValueSequencesFoldAndCompact) {
  struct Step {
    const char* key;
    std::optional<const char*> value;  // nullopt: removal
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    DZRKeyValueEntries folded;
    // Whether each file exists once all steps have run.
    bool compactedFileExists;
    bool incrementalFileExists;
  };
  std::vector<Step> sixtyFour;
  // Alternates the two keys: even i sets even to 0, odd i sets odd to 1. The last two appends are
  // i = 62 and i = 63, so the fold lists even before odd.
  for (int i = 0; i < 64; ++i) sixtyFour.push_back({i % 2 ? "odd" : "even", i % 2 ? "1" : "0"});
  std::vector<Case> cases = {
      {"appends only", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, entries({{"b", "2"}, {"a", "3"}}), false, true},
      {"a removal compacts at once", {{"a", "1"}, {"b", "2"}, {"a", std::nullopt}}, entries({{"b", "2"}}), true, false},
      {"removing an absent key", {{"a", std::nullopt}}, entries({}), true, false},
      {"the 64th append compacts", sixtyFour, entries({{"even", "0"}, {"odd", "1"}}), true, false},
      {"appends after a compaction",
       {{"a", "1"}, {"b", std::nullopt}, {"a", "2"}, {"c", "3"}},
       entries({{"a", "2"}, {"c", "3"}}),
       true,
       true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    DZRUserLoggingStore store(dir.path(), {});
    for (const auto& step : c.steps) {
      store.recordUserKeyValue(step.key,
                               step.value ? std::optional<platform::Value>(*step.value) : std::nullopt);
    }
    EXPECT_EQ(store.compactedKVEntries(DZRKVStorageKind::User, true), c.folded) << c.name;
    const auto& storage = store.kvStorage(DZRKVStorageKind::User);
    EXPECT_EQ(fs::exists(storage.compactedPath), c.compactedFileExists) << c.name;
    EXPECT_EQ(fs::exists(storage.incrementalPath), c.incrementalFileExists) << c.name;
    // When a compaction was the last thing to touch the files, the store's append count starts
    // again from zero.
    if (c.compactedFileExists && !c.incrementalFileExists) {
      EXPECT_EQ(store.kvCount(DZRKVStorageKind::User), 0u) << c.name;
    }
  }
}

// Checks the exact bytes written. Each entry is one JSON line with the key and value as hex
// strings, so quotes, newlines and non-ASCII bytes cannot break a line. A removal is written with
// a null value. User keys and internal keys go to separate files.
TEST(UserLoggingStore, KeyFilesHoldHexLinesAndNullForRemovals) {
  testsupport::TempDir dir;
  DZRUserLoggingStore store(dir.path(), {});
  store.recordUserKeysAndValues({{"na\"me", platform::Value("vä\nlue")}, {"n", platform::Value(42)}});
  // Unlike the user removals in the first test, this internal removal is kept as a null line in
  // the internal incremental file instead of being compacted away.
  store.writeInternalKeyValue("com.dazuvazorir.in-background", std::nullopt);
  EXPECT_EQ(readText(dir.file("user_incremental_kv.dzrecord")),
            "{\"kv\":{\"key\":\"6e\",\"value\":\"3432\"}}\n"
            "{\"kv\":{\"key\":\"6e61226d65\",\"value\":\"76c3a40a6c7565\"}}\n");
  EXPECT_EQ(readText(dir.file("internal_incremental_kv.dzrecord")),
            "{\"kv\":{\"key\":\"636f6d2e64617a7576617a6f7269722e696e2d6261636b67726f756e64\",\"value\":null}}\n");
}

// Seventy distinct keys against a maximum of 64. The automatic compaction on the 64th append folds
// exactly 64 keys, so nothing is cut at that point. Keys 64 to 69 are appended after it, and the
// explicit compaction folds 70 keys and drops the 6 oldest, key0 to key5.
TEST(UserLoggingStore, TruncationKeepsTheNewestKeysAndSaysHowMany) {
  // Lowering the threshold to debug and adding a standard-error output lets the capture see the
  // truncation notice, whatever its level.
  DZOSetLoggerLevel(DUULoggerLevelDebug);
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  testsupport::TempDir dir;
  DZRUserLoggingStore store(dir.path(), {});
  for (int i = 0; i < 70; ++i) store.recordUserKeyValue("key" + std::to_string(i), platform::Value(i));
  store.compactKVEntries(DZRKVStorageKind::User);
  auto kept = store.compactedKVEntries(DZRKVStorageKind::User, true);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front().first, "key6");
  EXPECT_EQ(kept.back().first, "key69");
  // Exactly one notice, naming the number dropped and the maximum, so the earlier automatic
  // compaction logged none.
  EXPECT_EQ(countContaining(capture.lines(), "Truncating 6 keys from KV set, which is above max 64"), 1);
}

// The store opens over files written by hand. The compacted file holds two good lines around a
// non-JSON line and a line without a value. The incremental file holds a removal of the first key,
// a line without a key, and a last good line with no trailing newline. Bad lines are dropped one
// at a time, and every readable line still folds.
TEST(UserLoggingStore, DamagedKeyFilesLoseOnlyTheirBadLines) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  testsupport::TempDir dir;
  writeText(dir.file("user_compacted_kv.dzrecord"),
            "{\"kv\":{\"key\":\"61\",\"value\":\"31\"}}\ngarbage\n{\"kv\":{\"key\":\"62\"}}\n"
            "{\"kv\":{\"key\":\"63\",\"value\":\"33\"}}\n");
  writeText(dir.file("user_incremental_kv.dzrecord"),
            "{\"kv\":{\"key\":\"61\",\"value\":null}}\n{\"kv\":{\"value\":\"35\"}}\n{\"kv\":{\"key\":\"64\",\"value\":\"34\"}}");
  // Constructed after the files exist, so it starts from their contents.
  DZRUserLoggingStore store(dir.path(), {});
  EXPECT_EQ(store.compactedKVEntries(DZRKVStorageKind::User, true), entries({{"c", "3"}, {"d", "4"}}));
  // Compacting rewrites the files from the fold. Getting the same result afterwards shows that
  // dropped lines stay dropped and the rewrite loses nothing good.
  store.compactKVEntries(DZRKVStorageKind::User);
  EXPECT_EQ(store.compactedKVEntries(DZRKVStorageKind::User, true), entries({{"c", "3"}, {"d", "4"}}));
  auto log = capture.lines();
  // At least once rather than exactly once, since the same damaged file may be read, and warned
  // about, more than once.
  EXPECT_GE(countContaining(log, "compacted key/value contains a nil and must be dropped"), 1);
  EXPECT_GE(countContaining(log, "incremental key/value contains a nil and must be dropped"), 1);
  EXPECT_GE(countContaining(log, "unreadable line(s) of " + dir.file("user_compacted_kv.dzrecord")), 1);
}

// A process killed at any moment while it sets keys, compactions included, keeps every key whose set
// had returned.
TEST(UserLoggingStore, KilledWriterLosesNoKeyThatWasSet) {
  // Six runs kill the writer at different depths, after set 100, 197, 294, 391, 488 and 585. The
  // steps of 97 make the kill land at varied points in the writer's work.
  for (int run = 0; run < 6; ++run) {
    testsupport::TempDir dir;
    // The helper sets keys k0, k1 and so on in the given directory and prints set N once the set
    // of kN has returned; the check below reads its output that way.
    auto child = testsupport::ChildProcess::start({CRASH_REPORTS_HELPER_PATH, "hammer-keys", dir.path()});
    const std::string waitFor = "set " + std::to_string(100 + run * 97) + "\n";
    ASSERT_TRUE(child->waitForOutput(waitFor, 60));
    // SIGKILL gives the child no chance to flush its writes or finish a compaction.
    child->signal(SIGKILL);
    auto result = child->wait(30);
    // The result must show death by a signal, not a normal exit.
    ASSERT_TRUE(result && result->signal);
    // Output may go on past the awaited line before the signal lands. So the last set line seen,
    // not the awaited one, bounds the keys that must survive; it stays -1 when none was printed.
    int lastSet = -1;
    for (const auto& line : lines(result->out)) {
      if (line.rfind("set ", 0) == 0) lastSet = std::stoi(line.substr(4));
    }
    DZRUserLoggingLimits limits;
    // A second store reads what the killed one left. Raising the key limit keeps truncation from
    // removing old keys that the check needs.
    limits.maxCustomKeys = 1000000;
    DZRUserLoggingStore reader(dir.path(), limits);
    auto kept = reader.compactedKVEntries(DZRKVStorageKind::User, true);
    std::set<std::string> keys;
    for (const auto& [key, value] : kept) keys.insert(key);
    for (int i = 0; i <= lastSet; ++i) ASSERT_TRUE(keys.count("k" + std::to_string(i))) << "run " << run << " key " << i;
  }
}

// On a full disk, writes fail whole: no half line is left behind to spoil the line after it.
TEST(UserLoggingStore, AFullDiskLeavesOnlyWholeLines) {
  testsupport::TempDir dir;
  // sh -c puts the helper path in $0 and the directory in $1. The script mounts a 64 KiB tmpfs
  // over the directory inside the new mount namespace and exits with 77 if it cannot. Otherwise it
  // becomes the helper in fill-disk mode.
  const std::string script = "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; exec \"$0\" fill-disk \"$1\"";
  auto result = testsupport::runProcess({"unshare", "-m", "sh", "-c", script, CRASH_REPORTS_HELPER_PATH, dir.path()});
  // Exit 77, or a failure whose message names unshare, means the environment cannot give a private
  // mount, so the test is skipped instead of failed.
  if (result.exitedWith(77) || (result.exitCode && result.err.find("unshare") != std::string::npos)) {
    GTEST_SKIP() << "no private mount namespace here: " << result.describe();
  }
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  const auto out = lines(result.out);
  // The helper reports two lines. skipped=0 on each says every line left in the files parsed
  // whole. The first line must not report zero log lines, which shows something was written before
  // the disk filled.
  ASSERT_EQ(out.size(), 2u) << result.describe();
  EXPECT_NE(out[0].find(" skipped=0"), std::string::npos) << out[0];
  EXPECT_NE(out[1].find(" skipped=0"), std::string::npos) << out[1];
  EXPECT_EQ(out[0].find("log lines=0 "), std::string::npos) << out[0];
}

// Each case writes more log messages or errors than the limits allow. It checks that the A and B
// files stay bounded, that the newest entry sits in the active file, and that the oldest is gone.
// A zero log buffer, or disabled error reporting, leaves no file at all.
TEST(UserLoggingStore, ABFilesStayWithinTheirLimits) {
  struct Case {
    const char* name;
    DZRABStorageKind kind;
    DZRUserLoggingLimits limits;
    int entries;
    std::size_t maxBytesTogether;  // 0: not checked
    std::size_t maxEntriesTogether;
  };
  DZRUserLoggingLimits smallLog;
  smallLog.logBufferSize = 2000;
  DZRUserLoggingLimits noLog;
  noLog.logBufferSize = 0;
  DZRUserLoggingLimits threeErrors;
  threeErrors.maxCustomExceptions = 3;
  DZRUserLoggingLimits errorsOff;
  errorsOff.errorReportingEnabled = false;
  const std::size_t lineBytes = 90;  // one log line of the messages below, and then some
  // Log by size: 1000 messages with a 2000-byte buffer may not pass 2 × (2000 + 90) = 4180 bytes
  // over both files, so each file may run one line past its buffer. Errors by count: 10 errors at
  // 3 per file leave at most 6, and the check below expects exactly 4.
  const std::vector<Case> cases = {
      {"log by size", DZRABStorageKind::Log, smallLog, 1000, 2 * (2000 + lineBytes), 0},
      {"log off", DZRABStorageKind::Log, noLog, 10, 0, 0},
      {"errors by count", DZRABStorageKind::Errors, threeErrors, 10, 0, 6},
      {"errors off", DZRABStorageKind::Errors, errorsOff, 5, 0, 0},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    DZRUserLoggingStore store(dir.path(), c.limits);
    for (int i = 0; i < c.entries; ++i) {
      if (c.kind == DZRABStorageKind::Log) {
        store.log("message number " + std::to_string(i));
      } else {
        store.recordError(platform::Error("com.example.errors", i));
      }
    }
    const auto& storage = store.abStorage(c.kind);
    const std::string a = readText(storage.aPath), b = readText(storage.bPath);
    // The entry count over both files, used for the count limit and the final total.
    const auto together = dzr::parseRecordText(a).sections.size() + dzr::parseRecordText(b).sections.size();
    // Both off cases stop here: neither file may exist, and there is no active file to examine.
    if (c.limits.logBufferSize == 0 || !c.limits.errorReportingEnabled) {
      EXPECT_FALSE(fs::exists(storage.aPath) || fs::exists(storage.bPath)) << c.name;
      continue;
    }
    if (c.maxBytesTogether) {
      EXPECT_LE(a.size() + b.size(), c.maxBytesTogether) << c.name;
    }
    if (c.maxEntriesTogether) {
      EXPECT_LE(together, c.maxEntriesTogether) << c.name;
    }
    // The newest entry is in the active file, and the oldest is gone.
    const std::string active = readText(store.activePath(c.kind));
    if (c.kind == DZRABStorageKind::Log) {
      auto newest = messages(store.activePath(c.kind));
      ASSERT_FALSE(newest.empty()) << c.name;
      EXPECT_EQ(newest.back(), "message number " + std::to_string(c.entries - 1)) << c.name;
      // Searches for the hex form, in quotes so it matches a whole field, since messages are
      // stored hex-encoded. The first message must be in neither file.
      EXPECT_EQ((a + b).find("\"" + DZRNSDataToNSString("message number 0") + "\""), std::string::npos) << c.name;
    } else {
      auto sections = dzr::parseRecordText(active).sections;
      ASSERT_FALSE(sections.empty()) << c.name;
      // The newest error carries the last code recorded: 9, for ten errors numbered 0 to 9.
      EXPECT_EQ(sections.back().at("error").find("code")->integerValue(), c.entries - 1) << c.name;
      EXPECT_EQ(together, 4u) << c.name;  // 3 in the full file, 1 in the new one
    }
  }
}

// The first error has no user info and no extra argument, so info and extra_info are left out
// entirely rather than written empty. The second error's user info and its extra dictionary each
// become an array of [key, value] pairs of hex strings. The integer 3 comes back as the text 3.
TEST(UserLoggingStore, ErrorLinesCarryDomainCodeStackAndInfoOnlyWhenGiven) {
  testsupport::TempDir dir;
  DZRUserLoggingStore store(dir.path(), {});
  store.recordError(platform::Error("com.example.Domain", -7));
  store.recordError(platform::Error("d", 1, {{"reason", platform::Value("disk \"full\"")}}), {{"step", platform::Value(3)}});
  // Both errors fit in the A file under the default limits.
  auto sections = dzr::parseRecordText(readText(dir.file("errors_a.dzrecord"))).sections;
  ASSERT_EQ(sections.size(), 2u);
  const platform::Value& first = sections[0].at("error");
  EXPECT_EQ(DZRHexDecode(*first.find("domain")->string()), "com.example.Domain");
  EXPECT_EQ(first.find("code")->integerValue(), -7);
  EXPECT_GT(first.find("time")->integerValue(), 1700000000);
  EXPECT_FALSE(first.find("stacktrace")->array()->empty());
  EXPECT_EQ(first.find("info"), nullptr);
  EXPECT_EQ(first.find("extra_info"), nullptr);
  const platform::Value& second = sections[1].at("error");
  const auto& info = *second.find("info")->array();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(DZRHexDecode(*(*info[0].array())[0].string()), "reason");
  EXPECT_EQ(DZRHexDecode(*(*info[0].array())[1].string()), "disk \"full\"");
  EXPECT_EQ(DZRHexDecode(*(*(*second.find("extra_info")->array())[0].array())[1].string()), "3");
}

// Eighty two-byte characters make 160 bytes against a 101-byte limit. Cutting at 101 bytes would
// split the 51st character, so the stored message stops at 100 bytes, which is 50 whole
// characters. The warning still names 101.
TEST(UserLoggingStore, LongMessagesAreCutAtACharacterBoundaryWithAWarning) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  testsupport::TempDir dir;
  DZRUserLoggingLimits limits;
  limits.logBufferSize = 101;
  DZRUserLoggingStore store(dir.path(), limits);
  std::string message;
  for (int i = 0; i < 80; ++i) message += "é";  // two bytes each
  store.log(message);
  auto stored = messages(dir.file("log_a.dzrecord"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], message.substr(0, 100));
  EXPECT_EQ(countContaining(capture.lines(),
                            "WARNING: Attempted to write 160 bytes, but 101 is the maximum size of the log. "
                            "Truncating to 101 bytes."),
            1);
}

// Logging through the global entry point needs a current store. Before setCurrent, the line is
// dropped with one warning; after it, the line reaches the store's log file.
TEST(UserLoggingStore, BreadcrumbsBeforeInitialisationOnlyWarn) {
  DUULoggerAddStandardErrorOutput();
  StandardErrorCapture capture;
  testsupport::TempDir dir;
  DZRLog("early %d", 1);
  auto store = std::make_shared<DZRUserLoggingStore>(dir.path(), DZRUserLoggingLimits{});
  DZRUserLoggingStore::setCurrent(store);
  DZRLog("later %d", 2);
  EXPECT_EQ(messages(dir.file("log_a.dzrecord")), std::vector<std::string>{"later 2"});
  EXPECT_EQ(countContaining(capture.lines(),
                            "DZRLog has been used before (or concurrently with) Dazuvazorir initialization"),
            1);
  // Clears the process-wide current store so it does not carry over into later tests.
  DZRUserLoggingStore::setCurrent(nullptr);
}

// Eight threads each set 300 keys and log 300 lines, 2400 of each. With a buffer of a million
// bytes the log never swaps and must hold all 2401 lines, including the final one. With 4000 bytes
// it swaps many times and keeps only the newest lines. In that case the checks are that no line
// repeats, both files parse whole, and each thread's surviving numbers run without gaps.
TEST(UserLoggingStore, ConcurrentWritersLoseNoLine) {
  constexpr int kThreads = 8, kPerThread = 300;
  for (std::uint32_t logBufferSize : {1000000u, 4000u}) {  // no swap; many swaps while the threads write
    testsupport::TempDir dir;
    DZRUserLoggingLimits limits;
    limits.logBufferSize = logBufferSize;
    // 10000 is above 2400, so the limit cannot cut the key count checked below.
    limits.maxCustomKeys = 10000;
    DZRUserLoggingStore store(dir.path(), limits);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          store.recordUserKeyValue("t" + std::to_string(t) + "-" + std::to_string(i), platform::Value(i));
          store.log("t" + std::to_string(t) + " line " + std::to_string(i));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Written after all threads have joined, so it must be the very last line.
    store.log("last");
    EXPECT_EQ(store.compactedKVEntries(DZRKVStorageKind::User, true).size(),
              static_cast<std::size_t>(kThreads * kPerThread));
    const auto& storage = store.abStorage(DZRABStorageKind::Log);
    // The file that is not active holds the older lines. Reading it first and then appending the
    // active file gives the whole log, oldest first.
    auto older = messages(store.activePath(DZRABStorageKind::Log) == storage.aPath ? storage.bPath : storage.aPath);
    auto newer = messages(store.activePath(DZRABStorageKind::Log));
    older.insert(older.end(), newer.begin(), newer.end());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(older.back(), "last");
    std::set<std::string> distinct(older.begin(), older.end());
    EXPECT_EQ(distinct.size(), older.size()) << "a line was written twice";
    if (logBufferSize == 1000000u) {
      EXPECT_EQ(older.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    } else {
      // Both files parse whole and hold the newest lines without a gap: each thread's lines are in order.
      EXPECT_EQ(dzr::parseRecordText(readText(storage.aPath) + readText(storage.bPath)).skippedLines, 0u);
      std::map<std::string, int> lastOfThread;
      for (const auto& message : older) {
        const auto space = message.find(' ');
        // Skips the final line, which has no space and no thread prefix.
        if (space == std::string::npos) continue;
        const int number = std::stoi(message.substr(message.rfind(' ') + 1));
        // A thread's first surviving line may have any number, since swaps dropped the older ones.
        // After it, each line must be the previous number plus one.
        auto [it, fresh] = lastOfThread.emplace(message.substr(0, space), number);
        if (!fresh) {
          EXPECT_EQ(number, it->second + 1) << message;
          it->second = number;
        }
      }
    }
  }
}

// Runs store calls inside a synchronous block on the store's own logging queue and checks that
// they complete and take effect: the internal key folds, and the log line reaches log_a.
TEST(UserLoggingStore, CallsFromTheLoggingQueueRunInPlace) {
  testsupport::TempDir dir;
  DZRUserLoggingStore store(dir.path(), {});
  // The start-up sequence writes internal keys from a block on the logging queue itself; a synchronous
  // dispatch onto that queue would never return.
  DZRUserLoggingStore::loggingQueue().sync([&] {
    store.writeInternalKeyValue("com.dazuvazorir.kit-start-time", "12");
    store.compactKVEntries(DZRKVStorageKind::Internal);
    store.log("from the queue");
  });
  EXPECT_EQ(store.compactedKVEntries(DZRKVStorageKind::Internal, true),
            entries({{"com.dazuvazorir.kit-start-time", "12"}}));
  EXPECT_EQ(messages(dir.file("log_a.dzrecord")), std::vector<std::string>{"from the queue"});
}

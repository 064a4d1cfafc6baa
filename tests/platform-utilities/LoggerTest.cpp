// The logger's level rules and line format, read back from its standard-error copy (each test runs in a
// process of its own, so the process-wide logger starts fresh every time).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform-utilities/DUULogger.h"
#include "StandardErrorCapture.h"
#include "support/ChildProcess.h"

namespace {

// capture_ is built with the fixture, before SetUp, so it also catches anything the set-up calls
// write.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    DUULoggerSetUpOnce();
    DUULoggerAddStandardErrorOutput();
    // An empty prefix makes every line start with " - ".
    DUULoggerSetVersionPrefix("");
  }
  // Clears the app store override that one test sets.
  void TearDown() override { DUUAppEnvironmentUtil::setFromAppStoreForTesting(std::nullopt); }

  // Logs one message at each level 3..7, tagged with the round's name.
  static void logEveryLevel(const std::string& round) {
    DUULogAtErrorLevel("[T]", false, "I-TST000003", "%@ error", round);
    DUULogAtWarningLevel("[T]", false, "I-TST000004", "%@ warning", round);
    DUULogAtNoticeLevel("[T]", false, "I-TST000005", "%@ notice", round);
    DUULogAtInfoLevel("[T]", false, "I-TST000006", "%@ info", round);
    DUULogAtDebugLevel("[T]", false, "I-TST000007", "%@ debug", round);
  }

  StandardErrorCapture capture_;
};

TEST_F(LoggerTest, LevelsFilterAndInvalidLevelsAreRefused) {
  // The default round prints only levels 3 to 5, so the starting level is 5.
  logEveryLevel("default");
  // Levels 2 and 8 each give an I-COR000023 line and leave the level unchanged, as the "unchanged"
  // round shows.
  DUULoggerSetLevel(2);
  DUULoggerSetLevel(8);
  logEveryLevel("unchanged");
  DUULoggerSetLevel(7);
  logEveryLevel("seven");
  DUULoggerSetLevel(3);
  logEveryLevel("three");
  // The forced flag prints a debug line even at level 3.
  DUULogAtDebugLevel("[T]", true, "I-TST000099", "forced above the level");

  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{
                                  " - [T][I-TST000003] default error",
                                  " - [T][I-TST000004] default warning",
                                  " - [T][I-TST000005] default notice",
                                  " - [DUULogger][I-COR000023] Invalid logger level, 2",
                                  " - [DUULogger][I-COR000023] Invalid logger level, 8",
                                  " - [T][I-TST000003] unchanged error",
                                  " - [T][I-TST000004] unchanged warning",
                                  " - [T][I-TST000005] unchanged notice",
                                  " - [T][I-TST000003] seven error",
                                  " - [T][I-TST000004] seven warning",
                                  " - [T][I-TST000005] seven notice",
                                  " - [T][I-TST000006] seven info",
                                  " - [T][I-TST000007] seven debug",
                                  " - [T][I-TST000003] three error",
                                  " - [T][I-TST000099] forced above the level",
                              }));
  EXPECT_TRUE(DUULoggerIsLevelLoggable(3));
  // Loggability follows the last accepted level, 3.
  EXPECT_FALSE(DUULoggerIsLevelLoggable(4));
}

TEST_F(LoggerTest, StoreBuildsNeverRaiseTheLevelAndForcedDebugStaysOn) {
  DUUAppEnvironmentUtil::setFromAppStoreForTesting(true);
  // In a store build, forcing debug has no effect and raising the level to 7 still leaves 6
  // unloggable, while lowering it to 4 takes effect.
  DUULoggerForceDebugUnlessAppStore();
  DUULoggerSetLevel(7);
  EXPECT_FALSE(DUULoggerIsLevelLoggable(6));
  DUULoggerSetLevel(4);
  EXPECT_FALSE(DUULoggerIsLevelLoggable(5));
  EXPECT_TRUE(DUULoggerIsLevelLoggable(4));

  DUUAppEnvironmentUtil::setFromAppStoreForTesting(false);
  // Outside a store build, forced debug makes 7 loggable, and lowering the level to 3 afterwards
  // does not switch it off.
  DUULoggerForceDebugUnlessAppStore();
  EXPECT_TRUE(DUULoggerIsLevelLoggable(7));
  DUULoggerSetLevel(3);
  EXPECT_TRUE(DUULoggerIsLevelLoggable(7));  // forced debug, once on, stays on
}

TEST_F(LoggerTest, MessageTextPrefixAndPerCentSigns) {
  // With a null argument list, the format is printed verbatim, "%@" and "%%" included, and so is
  // the wrapper's; an empty but non-null list expands it, so "50%%" becomes "50%".
  DUULogWithArguments(5, "[T]", false, "I-TST000001", "100% of %@ as given", nullptr);
  DUULoggerWrapper::logWithLevel(5, "[T]", "I-TST000002", "%d%% verbatim", nullptr);
  const DUULogArguments none;
  DUULogWithArguments(5, "[T]", false, "I-TST000003", "50%% expanded", &none);
  DUULoggerSetVersionPrefix("11.2.0");
  // With the prefix set, each line starts "11.2.0 - "; %@ shows Value(2.5) as "2.5", and %06ld
  // pads 3 to "000003".
  DUULogAtNoticeLevel("[T]", false, "I-TST000004", "%@ and %06ld", platform::Value(2.5), 3L);
  // The message code is printed as given, with no check of its form.
  DUULogAtNoticeLevel("[T]", false, "not-a-code", "codes are printed as given");

  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], " - [T][I-TST000001] 100% of %@ as given");
  EXPECT_EQ(lines[1], " - [T][I-TST000002] %d%% verbatim");
  EXPECT_EQ(lines[2], " - [T][I-TST000003] 50% expanded");
  EXPECT_EQ(lines[3], "11.2.0 - [T][I-TST000004] 2.5 and 000003");
  EXPECT_EQ(lines[4], "11.2.0 - [T][not-a-code] codes are printed as given");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Each 200-character tail makes lines long enough that output mixed between threads would
        // break them.
        DUULogAtNoticeLevel("[Stress]", false, "I-STR000001", "thread %d line %d %@", t, i, std::string(200, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<int, int> next;
  const std::string tail = " " + std::string(200, 'x');
  auto lines = capture_.lines();
  // 4 threads times 500 lines gives 2000 lines, none lost.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    // sscanf returns 2 only if the fixed prefix matched and both numbers were read.
    ASSERT_EQ(std::sscanf(line.c_str(), " - [Stress][I-STR000001] thread %d line %d", &t, &i), 2) << line;
    // The line must end with a space and the full 200-character tail, so no line was cut or merged
    // with another.
    ASSERT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
    // next[t] starts at 0, and each line of thread t must carry the next index, so lines of one
    // thread appear in the order they were logged.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
}

TEST(LoggerExitTest, LinesQueuedAtExitAreWritten) {
  // Runs the LogThenExit helper five times, each with a different message, so a line lost at exit
  // has several chances to show.
  for (int run = 0; run < 5; ++run) {
    auto result = testsupport::runProcess({LOG_THEN_EXIT_PATH, "last words " + std::to_string(run)});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // The helper's whole stderr must be exactly the one line, with its newline, which shows that a
    // line still queued when main returns is written.
    EXPECT_EQ(result.err, " - [Exit][I-TST000001] last words " + std::to_string(run) + "\n");
  }
}

}  // namespace

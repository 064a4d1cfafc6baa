/*
 * Checks the test-support process helpers: runProcess for one-shot runs shaped by ProcessOptions
 * (time-out, stdin, environment, working folder), ChildProcess for a background process watched
 * through its output and then stopped, and the gzip helpers against the system gzip tool. Each
 * table case compares exit code, signal, captured stdout and stderr, and the time-out flag.
 */
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/Gzip.h"
#include "support/Wait.h"

using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::runProcess;

TEST(ChildProcess, ReportsOutputExitCodesAndSignals) {
  ProcessOptions quick;
  // Half a second ends "sleep 30" early, so that case expects SIGKILL and timedOut.
  quick.timeoutSeconds = 0.5;
  ProcessOptions fed;
  fed.stdinData = "fed through stdin";
  ProcessOptions environment;
  environment.env = {{"A", "set"}};
  // With HOME removed, ${HOME-unset} prints "unset".
  environment.unsetEnv = {"HOME"};
  environment.workingDirectory = "/";
  const struct {
    std::vector<std::string> argv;
    ProcessOptions options;
    std::optional<int> exitCode;
    std::optional<int> signal;
    std::string out, err;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, {}, "out\n", "err\n"},
      {{"sh", "-c", "kill -SEGV $$"}, {}, {}, SIGSEGV, "", ""},
      {{"sh", "-c", "kill -PIPE $$"}, {}, {}, SIGPIPE, "", ""},  // defaults restored in the child
      {{"sleep", "30"}, quick, {}, SIGKILL, "", ""},
      {{"cat"}, fed, 0, {}, "fed through stdin", ""},
      {{"sh", "-c", "printf %s \"$A|${HOME-unset}|$PWD\""}, environment, 0, {}, "set|unset|/", ""},
  };
  for (const auto& c : cases) {
    const auto result = runProcess(c.argv, c.options);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.argv.back() << ": " << result.describe();
    EXPECT_EQ(result.signal, c.signal) << c.argv.back();
    EXPECT_EQ(result.out, c.out) << c.argv.back();
    EXPECT_EQ(result.err, c.err) << c.argv.back();
    // Only the sleep case should time out, so the expectation is taken from argv[0].
    EXPECT_EQ(result.timedOut, c.argv[0] == "sleep");
  }
  EXPECT_THROW(runProcess({"/nonexistent/program"}), std::runtime_error);
}

namespace {

// The state letter sits two characters after the last ')'. The search runs from the end because
// the command name in parentheses may itself hold ')'. For example, "12 (sleep) S" gives 'S'. A
// zombie ('Z') has already exited, so it counts as dead, as does an unreadable file.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace

TEST(ChildProcess, RunningChildCanBeWatchedAndStoppedWithItsChildren) {
  // The shell prints the pid of a backgrounded sleep and then execs a second sleep, so the
  // grandchild is a separate process from the direct child.
  auto child = ChildProcess::start({"sh", "-c", "sleep 60 & echo $!; exec sleep 60"});
  ASSERT_TRUE(child->waitForOutput("\n"));
  const pid_t grandchild = std::stoi(child->stdoutText());
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(alive(grandchild));
  EXPECT_FALSE(child->wait(0.1).has_value());

  const auto result = child->stop();
  EXPECT_EQ(result.signal, SIGTERM) << result.describe();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !alive(grandchild); })) << "the process group was not stopped";
}

// The program ends its helper itself when it is asked to stop (with SIGUSR1 here, so that the helper's
// end tells who ended it): a helper that has died of the stop request before was ended from outside.
TEST(ChildProcess, StopAsksTheChildAloneSoThatItEndsItsHelpersItself) {
  // Exit status 138 is 128 plus 10, SIGUSR1's number on Linux, so the script exits 0 only when its
  // own USR1 ended the helper.
  auto child = ChildProcess::start(
      {"sh", "-c",
       "sleep 60 & helper=$!\n"
       "trap 'kill -USR1 $helper; wait $helper; status=$?\n"
       "      [ $status -eq 138 ] && exit 0\n"
       "      echo \"the helper was ended from outside: status $status\"; exit 1' TERM\n"
       "echo ready\n"
       "wait\n"});
  ASSERT_TRUE(child->waitForOutput("ready\n")) << child->stderrText();

  const auto result = child->stop();
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
}

TEST(Gzip, InteroperatesWithTheGzipTool) {
  const std::string plain(100000, 'z');
  ProcessOptions compressed;
  compressed.stdinData = plain;
  EXPECT_EQ(testsupport::gunzip(runProcess({"gzip", "-c"}, compressed).out), plain);

  ProcessOptions ours;
  ours.stdinData = testsupport::gzipCompress(plain);
  EXPECT_EQ(runProcess({"gzip", "-dc"}, ours).out, plain);

  const std::string gz = testsupport::gzipCompress("abc");
  // Two gzip members back to back inflate to both contents.
  EXPECT_EQ(testsupport::gunzip(gz + gz), "abcabc");  // concatenated members
  // Empty input, text that is not gzip, and a stream missing its last four trailer bytes must all
  // give nullopt.
  for (const std::string& bad : {std::string(), std::string("plain text"), gz.substr(0, gz.size() - 4)}) {
    EXPECT_EQ(testsupport::gunzip(bad), std::nullopt);
  }
}

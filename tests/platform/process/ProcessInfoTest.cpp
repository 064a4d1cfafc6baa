/*
 * Tests process facts: launch arguments kept from their first setting, environment lookup, the
 * executable's name and pid, debugger detection from the TracerPid line of the status text and
 * against a real ptrace attach, and upper-case version 4 UUID strings. The launch-argument test
 * expects that nothing in this test binary set the arguments before it.
 */
#include "platform/process/ProcessInfo.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/process/Uuid.h"

namespace process = platform::process;

namespace {

TEST(ProcessInfo, LaunchArgumentsAreKeptFromTheFirstCallOnly) {
  // The list is empty until setLaunchArguments succeeds for the first time.
  EXPECT_TRUE(process::launchArguments().empty());
  const char* argv[] = {"/usr/bin/mirelon-x", "-ROZArudaEnabled", "-DZOLoggerForceSTDERR", nullptr};
  // The count of 3 leaves out the trailing nullptr.
  EXPECT_TRUE(process::setLaunchArguments(3, argv));
  const char* later[] = {"other"};
  // A later call is refused and leaves the first arguments in place.
  EXPECT_FALSE(process::setLaunchArguments(1, later));
  EXPECT_EQ(process::launchArguments(),
            (std::vector<std::string>{"/usr/bin/mirelon-x", "-ROZArudaEnabled", "-DZOLoggerForceSTDERR"}));
}

TEST(ProcessInfo, EnvironmentTellsUnsetFromEmpty) {
  ::setenv("MIRELON_TEST_EMPTY", "", 1);
  ::setenv("MIRELON_TEST_VALUE", "a=b", 1);
  ::unsetenv("MIRELON_TEST_UNSET");
  // A variable set to the empty string comes back as "", while nullopt is kept for names that are
  // not set.
  EXPECT_EQ(process::environmentValue("MIRELON_TEST_EMPTY"), "");
  EXPECT_EQ(process::environmentValue("MIRELON_TEST_VALUE"), "a=b");
  EXPECT_EQ(process::environmentValue("MIRELON_TEST_UNSET"), std::nullopt);
  auto all = process::environment();
  // A value that itself holds '=' comes through whole.
  EXPECT_EQ(all.at("MIRELON_TEST_VALUE"), "a=b");
  EXPECT_EQ(all.count("MIRELON_TEST_UNSET"), 0u);
}

TEST(ProcessInfo, NamesTheRunningExecutable) {
  // These expectations hold only when the test binary is named process_tests.
  EXPECT_EQ(process::processName(), "process_tests");
  EXPECT_EQ(process::executablePath().filename(), "process_tests");
  EXPECT_EQ(process::processIdentifier(), static_cast<int>(::getpid()));
}

TEST(ProcessInfo, TracerPidIsReadFromTheStatusText) {
  EXPECT_EQ(process::tracerPidOfStatus("Name:\tx\nState:\tR\nTracerPid:\t0\nUid:\t1\n"), 0);
  EXPECT_EQ(process::tracerPidOfStatus("Name:\tx\nTracerPid:\t4242\n"), 4242);
  // Only a line that begins with the TracerPid label counts; the label inside another line's
  // value, a label with no number, and empty text all give nullopt.
  EXPECT_EQ(process::tracerPidOfStatus("Name:\tTracerPid:\t9\n"), std::nullopt);
  EXPECT_EQ(process::tracerPidOfStatus("TracerPid:\n"), std::nullopt);
  EXPECT_EQ(process::tracerPidOfStatus(""), std::nullopt);
}

// A child reports what it sees before and after this process attaches to it as a tracer.
TEST(ProcessInfo, DebuggerAttachedFollowsARealTracer) {
  // Two pipes let parent and child take turns: the child reports once, waits for go, then reports
  // again after the parent has tried to attach.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Before any tracer attaches, the child must see no debugger.
    char answer = process::isDebuggerAttached() ? '1' : '0';
    (void)!::write(toParent[1], &answer, 1);
    char go;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(2);
    answer = process::isDebuggerAttached() ? '1' : '0';
    (void)!::write(toParent[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  char before = 0, after = 0;
  ASSERT_EQ(::read(toParent[0], &before, 1), 1);
  // PTRACE_SEIZE attaches without stopping the child, so it can still read go and answer.
  bool attached = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
  // errno is saved at once, before later calls can overwrite it.
  int attachError = errno;
  char go = 'g';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  ASSERT_EQ(::read(toParent[0], &after, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped before any check, so a failed expectation leaves no
  // process behind.
  EXPECT_EQ(before, '0');
  // If the attach failed, the second answer says nothing about detection, so the test is skipped
  // rather than failed.
  if (!attached) GTEST_SKIP() << "this machine forbids tracing a child: errno " << attachError;
  EXPECT_EQ(after, '1');
}

// XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX in upper-case hexadecimal.
bool isVersion4Text(const std::string& text) {
  // The text must be 36 characters, with 4 at index 14 and one of 8, 9, A or B at index 19.
  if (text.size() != 36 || text[14] != '4' || std::string("89AB").find(text[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes go at 8, 13, 18 and 23, and every other character must be upper-case hexadecimal, so
    // lower-case text fails.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
    if (dash ? text[i] != '-' : !hex) return false;
  }
  return true;
}

TEST(Uuid, RandomVersion4InUpperCase) {
  std::set<std::string> seen;
  // All 1000 generated strings must be well formed and no two alike.
  for (int i = 0; i < 1000; ++i) {
    auto text = process::makeUuidString();
    ASSERT_TRUE(isVersion4Text(text)) << text;
    seen.insert(text);
  }
  EXPECT_FALSE(isVersion4Text("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  // The same text in upper case but with 1 at index 14 fails the version check.
  EXPECT_FALSE(isVersion4Text("E621E1F8-C36C-195A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(seen.size(), 1000u);
  process::UuidBytes bytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                           0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
  // uuidString prints the 16 bytes in order as upper-case hex, in groups of 8, 4, 4, 4 and 12
  // characters.
  EXPECT_EQ(process::uuidString(bytes), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

}  // namespace

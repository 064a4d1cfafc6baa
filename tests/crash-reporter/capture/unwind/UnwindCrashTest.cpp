// Real crashes in a child process: the walk from the signal handler's ucontext must give the return
// addresses backtrace(3) gives for the same frames, the walk from inside the handler must cross the signal
// trampoline onto the same frames, and our own frames must carry the names addr2line reads from the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace {

struct Frame {
  std::uint64_t pc = 0;
  int method = 0;
  bool operator==(const Frame&) const = default;
};

struct ChildWalk {
  std::uint64_t base = 0;
  std::vector<Frame> fromContext, fromHandler;
  std::vector<std::uint64_t> backtrace;
};

ChildWalk runChild(const std::string& scenario) {
  const testsupport::ProcessResult result = testsupport::runProcess({UNWIND_CHILD, scenario});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.out.find("end\n"), std::string::npos) << result.describe();
  ChildWalk walk;
  std::istringstream lines(result.out);
  std::string tag, hex;
  int method = 0;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    method = 0;
    fields >> tag >> hex >> method;
    if (hex.empty()) continue;
    const std::uint64_t value = std::stoull(hex, nullptr, 16);
    if (tag == "base") walk.base = value;
    if (tag == "ctx") walk.fromContext.push_back({value, method});
    if (tag == "self") walk.fromHandler.push_back({value, method});
    if (tag == "bt") walk.backtrace.push_back(value);
  }
  return walk;
}

std::vector<std::uint64_t> pcs(const std::vector<Frame>& frames, std::size_t from = 0) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = from; i < frames.size(); ++i) out.push_back(frames[i].pc);
  return out;
}

// The part of list that starts at the first occurrence of pc (empty when pc is missing).
template <class T>
std::vector<T> fromFirst(const std::vector<T>& list, std::uint64_t pc) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if constexpr (std::is_same_v<T, Frame>) {
      if (list[i].pc == pc) return {list.begin() + static_cast<long>(i), list.end()};
    } else {
      if (list[i] == pc) return {list.begin() + static_cast<long>(i), list.end()};
    }
  }
  return {};
}

// Function names of the frames inside the child's executable, innermost first, read by addr2line from
// the file. A return address is looked up one byte back, inside its call.
std::vector<std::string> ownFunctionNames(const ChildWalk& walk) {
  std::vector<std::string> argv = {"addr2line", "-f", "-e", UNWIND_CHILD};
  for (std::size_t i = 0; i < walk.fromContext.size(); ++i) {
    const std::uint64_t pc = walk.fromContext[i].pc - (i == 0 ? 0 : 1);
    std::ostringstream hex;
    hex << std::hex << "0x" << (pc - walk.base);
    argv.push_back(hex.str());
  }
  const testsupport::ProcessResult result = testsupport::runProcess(argv);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  std::vector<std::string> names;
  std::istringstream lines(result.out);
  std::string name, location;
  while (std::getline(lines, name) && std::getline(lines, location)) {
    if (name != "??") names.push_back(name);
  }
  return names;
}

bool containsInOrder(const std::vector<std::string>& names, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const std::string& name : names) {
    if (next < expected.size() && name.find(expected[next]) != std::string::npos) ++next;
  }
  return next == expected.size();
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " | ";
  return out;
}

struct CfiCase {
  const char* scenario;
  std::vector<std::string> ownFrames;  // innermost first; the walk holds them in this order
};

void PrintTo(const CfiCase& c, std::ostream* os) { *os << c.scenario; }

class UnwindCrashCfiTest : public ::testing::TestWithParam<CfiCase> {};

TEST_P(UnwindCrashCfiTest, MatchesBacktraceAndNamesThroughCallFrameInformation) {
  const ChildWalk walk = runChild(GetParam().scenario);
  ASSERT_GE(walk.fromContext.size(), 3u);
  ASSERT_NE(walk.base, 0u);
  EXPECT_EQ(walk.fromContext[0].method, 1);
  for (std::size_t i = 1; i < walk.fromContext.size(); ++i) EXPECT_EQ(walk.fromContext[i].method, 2) << i;
  // backtrace(3) runs in the handler: its list reaches the interrupted frames after the trampoline.
  EXPECT_EQ(pcs(walk.fromContext), fromFirst(walk.backtrace, walk.fromContext[0].pc));
  // Walking from inside the handler crosses the trampoline onto the same frames.
  EXPECT_EQ(walk.fromContext, [&] {
    std::vector<Frame> tail = fromFirst(walk.fromHandler, walk.fromContext[0].pc);
    if (!tail.empty()) tail[0].method = 1;  // found through the trampoline, not captured
    return tail;
  }());
  const std::vector<std::string> names = ownFunctionNames(walk);
  EXPECT_TRUE(containsInOrder(names, GetParam().ownFrames)) << join(names);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, UnwindCrashCfiTest,
    ::testing::Values(
        // Our own frames compiled without frame pointers.
        CfiCase{"omitfp", {"omitLeaf", "omitMiddle", "runScenario", "main"}},
        // A comparator called from inside libc's qsort.
        CfiCase{"qsort", {"compareAndCrash", "runScenario", "main"}},
        // SIGABRT raised deep inside libc by abort().
        CfiCase{"abort", {"runScenario", "main"}},
        // Hand-written rules: a fault at a function's first instruction, remember/restore_state, a CFA
        // expression, and an undefined return address that ends the walk before runScenario.
        CfiCase{"asm", {"fixtureFaultAtEntry", "fixtureStateful", "fixtureExpression", "fixtureBottom"}}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST(UnwindCrashTest, UndefinedReturnAddressEndsTheWalk) {
  const ChildWalk walk = runChild("asm");
  const std::vector<std::string> names = ownFunctionNames(walk);
  ASSERT_FALSE(names.empty());
  EXPECT_NE(names.back().find("fixtureBottom"), std::string::npos) << join(names);
  EXPECT_EQ(walk.fromContext.size(), 4u);
}

TEST(UnwindCrashTest, FramesWithoutUnwindTablesAreCrossedByStackScanThenFramePointer) {
  const ChildWalk walk = runChild("notables");
  ASSERT_GE(walk.fromContext.size(), 4u);
  // The leaf keeps no frame of its own: the scan finds its return address, the frame-pointer chain
  // leads out of the middle function, and the call-frame information takes over again.
  EXPECT_EQ(walk.fromContext[1].method, 4);
  EXPECT_EQ(walk.fromContext[2].method, 3);
  EXPECT_EQ(walk.fromContext[3].method, 2);
  const std::vector<std::string> names = ownFunctionNames(walk);
  EXPECT_TRUE(containsInOrder(names, {"noTableLeaf", "noTableMiddle", "runScenario", "main"})) << join(names);
  EXPECT_EQ(names.size(), walk.fromContext.size() - 2) << join(names);  // all but the two libc frames
}

}  // namespace

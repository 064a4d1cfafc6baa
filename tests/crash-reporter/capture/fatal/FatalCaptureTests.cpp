// The fatal capture in real crashing children: each crash kind must leave a complete report whose lines
// python's json module reads, and the child must still die the way it would have without us.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crash-reporter/capture/CaptureTestSupport.h"
#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/DZRFile.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// One child run: its result, plus the thread ids the child printed; a zero means the child never
// printed that id.
struct Crash {
  testsupport::ProcessResult result;
  fs::path folder;
  long mainTid = 0, workerTid = 0, queueTid = 0;
  long crashingTid = 0;  // when the child names the thread that crashes
};

class FatalCaptureTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder; the child is
  // given "report" and "root" inside it.
  void SetUp() override {
    char pattern[] = "/tmp/crash-fatal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "report");
    fs::create_directories(dir_ / "root");
  }
  // Removes everything the child wrote, core files included.
  void TearDown() override { fs::remove_all(dir_); }

  Crash run(const std::string& kind) {
    Crash crash;
    crash.folder = dir_;
    testsupport::ProcessOptions options;
    // The child runs in the temporary folder, which is where the signal test later looks for a
    // core file.
    options.workingDirectory = dir_.string();
    options.timeoutSeconds = 120;
    testsupport::leaveCrashSignalsToTheChild(options);
    crash.result = testsupport::runProcess(
        {FATAL_CHILD, kind, (dir_ / "report").string(), (dir_ / "root").string()}, options);
    std::istringstream out(crash.result.out);
    std::string word;
    // Scans the output word by word: "ready" is followed by the main, worker and queue thread ids,
    // and "crashing on" by the crashing thread's id. For example, "ready 100 101 102" sets mainTid
    // to 100. A later occurrence overwrites an earlier one.
    while (out >> word) {
      if (word == "ready") out >> crash.mainTid >> crash.workerTid >> crash.queueTid;
      if (word == "crashing" && out >> word && word == "on") out >> crash.crashingTid;
    }
    return crash;
  }

  fs::path dir_;
};

// The child raises its core limit; it can only when the hard limit lets it.
bool coresAllowed() {
  struct rlimit limit {};
  // An infinite hard limit is also non-zero, so it counts as allowed; only a hard limit of 0
  // forbids cores.
  return getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_max != 0;
}

std::vector<std::string> sectionNames(const Value::Array& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    // A section is a line whose dictionary has exactly one key; other lines are skipped, so the
    // names keep the file's order.
    if (line.dict() && line.dict()->size() == 1) names.push_back(line.dict()->begin()->first);
  }
  return names;
}

std::int64_t integer(const Value* value) { return value && value->integer() ? *value->integer() : -1; }
std::string text(const Value* value) { return value && value->string() ? *value->string() : "<none>"; }
std::string hexDecoded(const Value* value) {
  // "<not hex>" when the text does not decode, which keeps it distinct from an empty decoded
  // string.
  auto decoded = DZRFileHexDecodeString(text(value).c_str());
  return decoded ? *decoded : "<not hex>";
}

// The state sections that follow the crash section, checked against what the child told us.
void expectCompleteCrashState(const Value::Array& lines, const std::string& crashSection, const Crash& crash,
                              bool mainCrashed = true) {
  // The sections must be exactly these, in this order, after the crash section; an extra or
  // missing section fails.
  EXPECT_EQ(sectionNames(lines), (std::vector<std::string>{crashSection, "threads", "runtime", "dispatch_queue_names",
                                                           "thread_names", "process_stats", "storage"}));
  const Value* threads = capture_test::findSection(lines, "threads");
  const Value* names = capture_test::findSection(lines, "thread_names");
  const Value* labels = capture_test::findSection(lines, "dispatch_queue_names");
  ASSERT_TRUE(threads && threads->array() && names && names->array() && labels && labels->array());
  // threads, thread_names and dispatch_queue_names are parallel arrays: index i in each describes
  // the same thread.
  ASSERT_EQ(threads->array()->size(), names->array()->size());
  ASSERT_EQ(threads->array()->size(), labels->array()->size());
  ASSERT_GE(threads->array()->size(), 5u);  // main, worker, queue thread, timer thread, crash thread
  std::map<long, std::size_t> indexOfTid;
  int crashedCount = 0;
  for (std::size_t i = 0; i < threads->array()->size(); ++i) {
    const Value& thread = (*threads->array())[i];
    // Maps each tid to its index, used to find that thread's name and label in the parallel
    // arrays.
    indexOfTid[static_cast<long>(integer(thread.find("tid")))] = i;
    if (thread.find("crashed")) {
      ++crashedCount;
      // Checked both ways: with mainCrashed true, a crashed thread that is not the main one fails,
      // and with it false, a crashed main thread fails.
      EXPECT_EQ(integer(thread.find("tid")) == crash.mainTid, mainCrashed);
    }
    // Only fully captured threads must have at least two pcs and an rip register; "partial"
    // threads are checked by their own test.
    if (text(thread.find("capture")) == "ok") {
      const Value* stack = thread.find("stacktrace");
      ASSERT_TRUE(stack && stack->array());
      EXPECT_GE(stack->array()->size(), 2u) << "thread " << i;
      ASSERT_TRUE(thread.find("registers") && thread.find("registers")->find("rip"));
    }
  }
  EXPECT_EQ(crashedCount, 1);
  ASSERT_TRUE(indexOfTid.count(crash.mainTid) && indexOfTid.count(crash.workerTid) && indexOfTid.count(crash.queueTid));
  // The worker's name contains quotes, so this also checks that they survive the report's
  // escaping.
  EXPECT_EQ(text(&(*names->array())[indexOfTid[crash.workerTid]]), "worker \"q\"");
  EXPECT_EQ(text(&(*labels->array())[indexOfTid[crash.queueTid]]), "com.example.parked");
  // The main thread has no queue label and must report an empty string, not a missing value.
  EXPECT_EQ(text(&(*labels->array())[indexOfTid[crash.mainTid]]), "");
  for (long tid : {crash.mainTid, crash.workerTid, crash.queueTid}) {
    EXPECT_EQ(text((*threads->array())[indexOfTid[tid]].find("capture")), "ok") << tid;
  }
  const Value* stats = capture_test::findSection(lines, "process_stats");
  ASSERT_TRUE(stats);
  // Both spellings of free memory must be present and non-negative; they are compared for equality
  // below.
  for (const char* key : {"active", "inactive", "wired", "freeMem", "free_mem", "virtual", "resident", "user_time",
                          "sys_time"}) {
    EXPECT_GE(integer(stats->find(key)), 0) << key;
  }
  EXPECT_GT(integer(stats->find("resident")), 0);
  EXPECT_EQ(integer(stats->find("freeMem")), integer(stats->find("free_mem")));
  // The marker in root shows the crash was noted for the next start.
  EXPECT_TRUE(fs::exists(crash.folder / "root" / "previously-crashed"));
}

// Dereferences the threads section, each stacktrace and each pc without checks, so it is used only
// on reports that passed expectCompleteCrashState.
std::vector<std::int64_t> stackOf(const Value::Array& lines, long tid) {
  std::vector<std::int64_t> pcs;
  for (const auto& thread : *capture_test::findSection(lines, "threads")->array()) {
    if (integer(thread.find("tid")) != tid) continue;
    for (const auto& pc : *thread.find("stacktrace")->array()) pcs.push_back(*pc.integer());
  }
  return pcs;
}

// A thread's program counters, as gdb unwinds them from the core.
std::vector<std::int64_t> gdbStack(const fs::path& core, long tid) {
  // gdb runs the GDB_THREAD_PCS script on the child's binary and the core; unwinding past main and
  // past the entry point keeps the frames below main, as the report has them.
  auto result = testsupport::runProcess({"gdb", "-batch", "-nx", "-ex", "set backtrace past-main on", "-ex", "set backtrace past-entry on", "-ex", std::string("source ") + GDB_THREAD_PCS,
                                         FATAL_CHILD, core.string()});
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    long lwp = 0;
    // Each line is expected to hold an LWP id followed by decimal pcs; lines that don't start with
    // a number, or that belong to another thread, are skipped, and the first matching line is
    // returned.
    if (!(words >> lwp) || lwp != tid) continue;
    std::vector<std::int64_t> pcs;
    std::uint64_t pc;
    while (words >> pc) pcs.push_back(static_cast<std::int64_t>(pc));
    return pcs;
  }
  // A tid that gdb does not list fails the test and yields an empty stack.
  ADD_FAILURE() << "no thread " << tid << " in gdb's output: " << result.describe();
  return {};
}

struct Case {
  const char* kind;
  int signal;
  const char* name;
  int code;             // si_code, or -1 for any
  bool compareWithCore;  // the core shows the faulting instruction itself
};

// A code of -1 skips the si_code check for that kind.
const Case kCases[] = {
    {"null-write", SIGSEGV, "SIGSEGV", 1 /* SEGV_MAPERR */, true},
    {"stack-overflow", SIGSEGV, "SIGSEGV", -1, false},
    {"abort", SIGABRT, "SIGABRT", -6 /* SI_TKILL */, false},
    {"divide", SIGFPE, "SIGFPE", 1 /* FPE_INTDIV */, true},
    {"illegal", SIGILL, "SIGILL", 2 /* ILL_ILLOPN */, true},
    {"trap", SIGTRAP, "SIGTRAP", 128 /* SI_KERNEL */, false},  // rip is past the int3: raised again by hand
    {"bus", SIGBUS, "SIGBUS", 2 /* BUS_ADRERR */, true},
};

TEST_F(FatalCaptureTest, EveryKindOfSignalLeavesACompleteReportAndDiesTheSameWay) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    // Each case starts from empty folders, so no report or core from the previous kind can satisfy
    // or fail this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "report");
    fs::create_directories(dir_ / "root");
    Crash crash = run(c.kind);
    ASSERT_TRUE(crash.result.signal) << crash.result.describe();
    EXPECT_EQ(*crash.result.signal, c.signal) << crash.result.describe();
    // A core is expected exactly when the hard limit lets the child raise its core limit.
    EXPECT_EQ(crash.result.coreDumped, coresAllowed());
    ASSERT_NE(crash.mainTid, 0) << crash.result.describe();
    auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
    ASSERT_FALSE(lines.empty());
    const Value* signal = capture_test::findSection(lines, "signal");
    ASSERT_TRUE(signal);
    EXPECT_EQ(integer(signal->find("number")), c.signal);
    EXPECT_EQ(text(signal->find("name")), c.name);
    if (c.code != -1) {
      EXPECT_EQ(integer(signal->find("code")), c.code);
    }
    // Only an abort carries a code name, "ABORT"; every other signal must have none.
    EXPECT_EQ(text(signal->find("code_name")), c.signal == SIGABRT ? "ABORT" : "<none>");
    expectCompleteCrashState(lines, "signal", crash);
    // A signal crash must not also leave an exception report.
    EXPECT_FALSE(fs::exists(dir_ / "report" / kDZRExceptionFileName));

    const Value* threads = capture_test::findSection(lines, "threads");
    for (const auto& thread : *threads->array()) {
      if (!thread.find("crashed")) continue;
      // The deep recursion must be stored as one repeated pc with a count above 1000, not as
      // thousands of frames.
      if (c.kind == std::string("stack-overflow")) {
        EXPECT_TRUE(thread.find("repeated_pc")) << "the recursion is folded";
        EXPECT_GT(integer(thread.find("repeat_count")), 1000);
      }
    }
    // Only kinds whose core shows the faulting instruction are compared, and only when a core
    // actually appeared in the working directory.
    if (c.compareWithCore && fs::exists(dir_ / "core")) {
      // The crashing main thread's stack must equal gdb's exactly.
      EXPECT_EQ(stackOf(lines, crash.mainTid), gdbStack(dir_ / "core", crash.mainTid));
      // Parked threads: the same frames, except that a thread stopped in a restartable system call was
      // captured with its pc wound back onto the 2-byte syscall instruction, and that the core may catch a
      // released thread still on its way out of the capture handler (extra frames on top in gdb's view).
      for (long tid : {crash.workerTid, crash.queueTid}) {
        auto ours = stackOf(lines, tid), theirs = gdbStack(dir_ / "core", tid);
        ASSERT_FALSE(ours.empty());
        ASSERT_GE(theirs.size(), ours.size()) << tid;
        // Example: gdb shows 7 frames and we have 5, so top = 2; our first pc must be within 2
        // bytes of gdb's third, and our remaining 4 must equal gdb's frames 4 to 7.
        const std::size_t top = theirs.size() - ours.size();
        EXPECT_LE(std::abs(ours[0] - theirs[top]), 2) << tid;
        EXPECT_TRUE(std::equal(ours.begin() + 1, ours.end(), theirs.begin() + top + 1)) << tid;
      }
    }
  }
}

struct ExceptionCase {
  const char* kind;
  const char* name;
  const char* reason;
  const char* terminateMessage;  // what libstdc++'s own handler prints, so it still ran
};

const ExceptionCase kExceptionCases[] = {
    {"exception", "std::runtime_error", "boom \"quoted\"", "instance of 'std::runtime_error'"},
    {"exception-cstring", "const char *", "a C string", "instance of 'char const*'"},
    {"exception-string", "std::string", "a std::string", "instance of 'std::__cxx11::basic_string"},
    {"exception-int", "int", "", "instance of 'int'"},
    {"exception-bad-alloc", "std::bad_alloc", "std::bad_alloc", "instance of 'std::bad_alloc'"},
};

TEST_F(FatalCaptureTest, UncaughtExceptionsAreRecordedOnceAndTheDefaultTerminateHandlerStillRuns) {
  for (const ExceptionCase& c : kExceptionCases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "report");
    fs::create_directories(dir_ / "root");
    Crash crash = run(c.kind);
    ASSERT_TRUE(crash.result.signal) << crash.result.describe();
    EXPECT_EQ(*crash.result.signal, SIGABRT);
    EXPECT_EQ(crash.result.coreDumped, coresAllowed());
    // The message libstdc++'s default terminate handler prints must be on standard error, so that
    // handler still ran after the capture.
    EXPECT_NE(crash.result.err.find(std::string("terminate called after throwing an ") + c.terminateMessage),
              std::string::npos)
        << crash.result.err;
    // An uncaught exception is reported in the exception file; its name and reason are stored
    // hex-encoded.
    auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRExceptionFileName).string());
    ASSERT_FALSE(lines.empty());
    const Value* exception = capture_test::findSection(lines, "exception");
    ASSERT_TRUE(exception);
    EXPECT_EQ(text(exception->find("type")), "c++");
    EXPECT_EQ(hexDecoded(exception->find("name")), c.name);
    EXPECT_EQ(hexDecoded(exception->find("reason")), c.reason);
    expectCompleteCrashState(lines, "exception", crash);
    // The abort that follows must not record the whole process a second time.
    EXPECT_FALSE(fs::exists(dir_ / "report" / kDZRSignalFileName));
  }
}

TEST_F(FatalCaptureTest, ForeignHandlersAreNamedAfterStartUp) {
  Crash crash = run("check-handlers");
  EXPECT_TRUE(crash.result.exitedWith(0)) << crash.result.describe();
  // The child ends normally; standard error must name SIGBUS as having a foreign handler and must
  // not mention SIGSEGV at all.
  EXPECT_NE(crash.result.err.find("[Dazuvazorir] The signal SIGBUS has a non-Dazuvazorir handler ("), std::string::npos)
      << crash.result.err;
  EXPECT_EQ(crash.result.err.find("SIGSEGV"), std::string::npos) << crash.result.err;
}

TEST_F(FatalCaptureTest, AHandlerInstalledBeforeUsIsStillCalledOnce) {
  Crash crash = run("chain");
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  // The file must hold exactly one "chained" line, so the earlier handler ran once, not zero times
  // or twice.
  EXPECT_EQ(capture_test::readWholeFile((dir_ / "chained.txt").string()), "chained\n");
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  expectCompleteCrashState(lines, "signal", crash);
}

TEST_F(FatalCaptureTest, AHandlerPutBehindOursStillGetsItsOwnFaultsAndAStackOverflowIsRecorded) {
  Crash crash = run("displaced");
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  // Its own fault went to it once, and the thread went on; nothing was recorded for it.
  EXPECT_NE(crash.result.out.find("owned\nwent on 1\n"), std::string::npos) << crash.result.out;
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  expectCompleteCrashState(lines, "signal", crash);
  const Value* threads = capture_test::findSection(lines, "threads");
  ASSERT_TRUE(threads && threads->array());
  for (const auto& thread : *threads->array()) {
    if (thread.find("crashed")) {
      // The overflow's crashed thread must have its recursion folded into a repeated pc.
      EXPECT_TRUE(thread.find("repeated_pc")) << "the overflow's recursion is folded";
    }
  }
}

// A handler put behind ours that faults itself while it looks at a fault, that sends the thread on past
// the same trap again and again, or that dealt with faults on many threads that have since ended.
struct DisplacedCase {
  const char* kind;
  const char* out;  // what the child printed on the way
  bool crashes;     // else it ends normally, with nothing recorded
};

// Lets gtest print a case by its kind.
std::ostream& operator<<(std::ostream& out, const DisplacedCase& c) { return out << c.kind; }

class DisplacedHandler : public FatalCaptureTest, public ::testing::WithParamInterface<DisplacedCase> {};

TEST_P(DisplacedHandler, NeitherHidesACrashNorMakesOneOfAFaultItDealtWith) {
  const DisplacedCase& c = GetParam();
  Crash crash = run(c.kind);
  // Checked first, so a hang shows up as a timeout rather than as some later failure.
  EXPECT_FALSE(crash.result.timedOut);
  EXPECT_NE(crash.result.out.find(c.out), std::string::npos) << crash.result.out;
  // A handler that dealt with every fault ends the child with exit 0 and must leave no signal
  // report.
  if (!c.crashes) {
    EXPECT_TRUE(crash.result.exitedWith(0)) << crash.result.describe();
    EXPECT_FALSE(fs::exists(dir_ / "report" / kDZRSignalFileName));
    return;
  }
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  ASSERT_FALSE(lines.empty());
  expectCompleteCrashState(lines, "signal", crash);
}

// gtest test names accept only letters, digits and underscores, so the '-' in each kind becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Cases, DisplacedHandler,
                         ::testing::Values(DisplacedCase{"displaced-faulting", "handler broken\n", true},
                                           DisplacedCase{"displaced-same-trap", "went on 21\n", false},
                                           DisplacedCase{"displaced-many-threads", "went on after 100 threads\n", true}),
                         [](const ::testing::TestParamInfo<DisplacedCase>& info) {
                           std::string name = info.param.kind;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The tid of the first thread marked crashed, or 0 when none is marked.
long crashedTid(const Value::Array& lines) {
  for (const auto& thread : *capture_test::findSection(lines, "threads")->array()) {
    if (thread.find("crashed")) return static_cast<long>(integer(thread.find("tid")));
  }
  return 0;
}

// The kernel never hands a blocked fault signal to a handler, nor a blocked SIGSYS that a seccomp trap
// forces: a thread must not keep them blocked, whether it blocked every signal itself or was started so,
// and also the initial thread when exec handed it a blocked mask and the capture was set up on another
// thread.
struct BlockingCase {
  const char* kind;
  int signal;
  const char* name;
};

class BlockingThread : public FatalCaptureTest, public ::testing::WithParamInterface<BlockingCase> {};

TEST_P(BlockingThread, ItsSignalIsRecordedWithItAsTheCrashedThread) {
  const BlockingCase& c = GetParam();
  Crash crash = run(c.kind);
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, c.signal);
  // The child must have printed "crashing on <tid>"; without it, the crashed thread below cannot
  // be checked.
  ASSERT_NE(crash.crashingTid, 0) << crash.result.out;
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  ASSERT_FALSE(lines.empty());
  // The main thread is expected as the crashed one only when the child said it crashed on main.
  expectCompleteCrashState(lines, "signal", crash, /*mainCrashed=*/crash.crashingTid == crash.mainTid);
  // The report must name the thread that had the signal blocked, not some other thread.
  EXPECT_EQ(crashedTid(lines), crash.crashingTid);
  EXPECT_EQ(text(capture_test::findSection(lines, "signal")->find("name")), c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockingThread,
                         ::testing::Values(BlockingCase{"blocked-thread", SIGSEGV, "SIGSEGV"},
                                           BlockingCase{"born-blocked", SIGSEGV, "SIGSEGV"},
                                           BlockingCase{"inherited-mask", SIGSEGV, "SIGSEGV"},
                                           BlockingCase{"inherited-mask-sigsys", SIGSYS, "SIGSYS"}),
                         [](const ::testing::TestParamInfo<BlockingCase>& info) {
                           std::string name = info.param.kind;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(FatalCaptureTest, ACrashHandedOverJustBeforeTheCrashThreadSleepsIsRecordedByIt) {
  Crash crash = run("missed-wake");
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  expectCompleteCrashState(lines, "signal", crash);
  // The log must not say that the crash thread failed to answer: a crash handed over just before
  // it sleeps must still wake it.
  const std::string log = capture_test::readWholeFile((dir_ / "report" / "sdk.log").string());
  EXPECT_EQ(log.find("The crash thread did not answer"), std::string::npos) << log;
}

TEST_F(FatalCaptureTest, ThreadsThatBlockTheCaptureSignalAreNotWaitedForAndKeepTheirStacks) {
  Crash crash = run("other-threads");
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  expectCompleteCrashState(lines, "signal", crash);
  int partial = 0;
  for (const auto& thread : *capture_test::findSection(lines, "threads")->array()) {
    // Threads that block the capture signal are recorded as "partial", from the kernel's view of
    // their registers.
    if (text(thread.find("capture")) != "partial") continue;
    ++partial;
    // Asleep in read(): the kernel's pc and stack pointer lead through the C library to our thread body.
    const Value* stack = thread.find("stacktrace");
    ASSERT_TRUE(stack && stack->array());
    EXPECT_GE(stack->array()->size(), 3u) << "thread " << integer(thread.find("tid"));
  }
  // Exactly 16 such threads are expected.
  EXPECT_EQ(partial, 16);
  const std::string log = capture_test::readWholeFile((dir_ / "report" / "sdk.log").string());
  // No thread may be reported as not answering, which would mean the capture waited on one of
  // them.
  EXPECT_EQ(log.find("did not answer the capture signal"), std::string::npos) << log;
  // The thread in code of no image leaves the unwinder's diagnostic, with its function and line.
  EXPECT_NE(log.find("[DZRUnwindWithDwarf:"), std::string::npos) << log;
  EXPECT_NE(log.find("] Unable to find binary for 0x"), std::string::npos) << log;
}

TEST_F(FatalCaptureTest, AStuckCrashThreadLetsTheFaultingThreadRecordInPlace) {
  Crash crash = run("stalled-crash-thread");
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  expectCompleteCrashState(lines, "signal", crash);
}

TEST_F(FatalCaptureTest, ASecondCrashWhileRecordingEndsTheProcessInsteadOfHanging) {
  Crash crash = run("second-crash");
  // A second fault must end the process, not leave it hanging until the timeout.
  EXPECT_FALSE(crash.result.timedOut);
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  // The line cut short by the second fault is lost; the ones before it are whole.
  std::string written = capture_test::readWholeFile((dir_ / "report" / kDZRSignalFileName).string());
  // Keeps everything up to the last newline: "a\nb\npar" becomes "a\nb\n". With no newline at all,
  // npos + 1 wraps to 0, the file becomes empty, and the assertion below fails.
  written.resize(written.rfind('\n') + 1);
  const fs::path whole = dir_ / "whole-lines";
  std::FILE* out = std::fopen(whole.c_str(), "wb");
  ASSERT_TRUE(out);
  std::fwrite(written.data(), 1, written.size(), out);
  std::fclose(out);
  // Only the whole lines are handed to python, which must read all of them.
  auto lines = capture_test::readLinesWithPython(whole.string());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(capture_test::findSection(lines, "signal"));
}

}  // namespace

namespace {

TEST_F(FatalCaptureTest, TwoThreadsCrashingTogetherGiveOneCompleteReportAndDeathBySignal) {
  Crash crash = run("two-threads");
  ASSERT_TRUE(crash.result.signal) << crash.result.describe();
  EXPECT_EQ(*crash.result.signal, SIGSEGV);
  auto lines = capture_test::readLinesWithPython((dir_ / "report" / kDZRSignalFileName).string());
  // Neither crashing thread is the main one, so main must not be marked crashed.
  expectCompleteCrashState(lines, "signal", crash, /*mainCrashed=*/false);
}

TEST_F(FatalCaptureTest, AForkedChildsCrashIsNotWrittenIntoTheParentsReport) {
  Crash crash = run("fork");
  // The parent ends normally after its forked child dies of signal 11; that crash must leave no
  // report and no marker in the parent's folders.
  EXPECT_TRUE(crash.result.exitedWith(0)) << crash.result.describe();
  EXPECT_NE(crash.result.out.find("forked child signal 11"), std::string::npos) << crash.result.out;
  EXPECT_FALSE(fs::exists(dir_ / "report" / kDZRSignalFileName));
  EXPECT_FALSE(fs::exists(dir_ / "root" / "previously-crashed"));
}

}  // namespace

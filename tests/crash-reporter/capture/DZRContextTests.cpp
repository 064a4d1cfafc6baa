// The crash context: set-up, metadata with this host's facts, the one-crash guard, and real crashes in a
// child process whose handler writes through the context.
#include "crash-reporter/capture/DZRContext.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "crash-reporter/capture/CaptureTestSupport.h"
#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "support/TempDir.h"

namespace {

using capture_test::findSection;
using capture_test::readLinesWithPython;
using capture_test::readWholeFile;
using platform::Value;

std::string trimmedOutput(const std::vector<std::string>& argv) {
  auto result = testsupport::runProcess(argv);
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Returns the string stored under key in a parsed section, or "<missing>" when the section is
// null, the key is absent or the value is not a string, so a failed check prints a readable value
// instead of dereferencing null.
std::string stringAt(const Value* section, const char* key) {
  const Value* value = section ? section->find(key) : nullptr;
  return value && value->string() ? *value->string() : "<missing>";
}

// Each instance owns a fresh temporary folder holding a root folder and, under root/active, a
// report folder named like the session id; the constructor creates the report folder so
// initialization is handed a path that already exists.
struct ContextFolders {
  testsupport::TempDir dir{"crash-context"};
  std::string root = dir.file("root");
  std::string report = dir.file("root/active/0123456789abcdef0123456789abcdef");
  ContextFolders() { std::filesystem::create_directories(report); }

  // The returned struct keeps c_str() pointers into this object's strings, so the ContextFolders
  // must outlive every initialization call that reads them.
  DZRContextInitData initData() const {
    DZRContextInitData data;
    data.reportPath = report.c_str();
    data.rootPath = root.c_str();
    data.sessionId = "0123456789abcdef0123456789abcdef";
    data.errorsEnabled = true;
    data.customExceptionsEnabled = true;
    data.maxCustomExceptions = 8;
    data.maxLogSize = 64000;
    data.maxErrorLogSize = 64000;
    data.maxKeyValues = 64;
    return data;
  }
};

// Each installer appends its name to order so the test can see the sequence in which
// initialization calls them; recordExecutable also writes a section, which becomes the fourth
// metadata line.
TEST(DZRContextTest, SetUpWritesMetadataWithThisHostsFacts) {
  ContextFolders folders;
  std::vector<std::string> order;
  DZRContextInstallers installers;
  installers.binaryImages = [&] { order.push_back("images"); };
  installers.recordExecutable = [&](DZRFile* file) {
    order.push_back("executable");
    DZRFileWriteSectionStart(file, "executable");
    DZRFileWriteHashStart(file);
    DZRFileWriteHashEntryString(file, "architecture", "x86_64");
    DZRFileWriteHashEnd(file);
    DZRFileWriteSectionEnd(file);
    return true;
  };
  installers.signalHandlers = [&] {
    EXPECT_FALSE(DZRContextIsInitialized());  // handlers come before the context is sealed
    order.push_back("signals");
  };
  installers.crashThread = [&] { order.push_back("crash thread"); };
  installers.exceptionHooks = [&] { order.push_back("exceptions"); };
  ASSERT_TRUE(DZRContextInitialize(folders.initData(), installers));
  EXPECT_TRUE(DZRContextIsInitialized());
  // Under a debugger the handler installers are left out (see the debugger test below), so the
  // order check only holds for a plain run.
  if (DZRContextIsDebuggerAttached()) GTEST_SKIP() << "a debugger is attached";
  // The executable is recorded first, then binary images, signal handlers, the crash thread and
  // the exception hooks.
  EXPECT_EQ(order, (std::vector<std::string>{"executable", "images", "signals", "crash thread", "exceptions"}));

  // The metadata file is parsed by python3's json module one line at a time, which also proves
  // every line is valid JSON on its own.
  auto lines = readLinesWithPython(folders.report + "/metadata.dzrecord");
  // One line per section: identity, host, application, then the executable section written by the
  // installer above.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].find("identity"));
  EXPECT_TRUE(lines[1].find("host"));
  EXPECT_TRUE(lines[2].find("application"));
  EXPECT_TRUE(lines[3].find("executable"));

  const Value* identity = findSection(lines, "identity");
  EXPECT_EQ(stringAt(identity, "generator"), "Dazuvazorir Linux SDK/9.6.0");
  EXPECT_EQ(stringAt(identity, "display_version"), "9.6.0");
  EXPECT_EQ(stringAt(identity, "session_id"), "0123456789abcdef0123456789abcdef");
  // initData sets no install id or beta token, so both are expected as empty strings rather than
  // left out.
  EXPECT_EQ(stringAt(identity, "install_id"), "");
  EXPECT_EQ(stringAt(identity, "beta_token"), "");
  EXPECT_EQ(*identity->find("absolute_log_timestamps"), Value(true));
  // started_at must be a real clock reading above a fixed lower bound, not zero or unset.
  EXPECT_GT(identity->find("started_at")->integerValue(), 1700000000);

  // The host facts against the system's own tools.
  const Value* host = findSection(lines, "host");
  EXPECT_EQ(stringAt(host, "machine"), trimmedOutput({"uname", "-m"}));
  EXPECT_EQ(stringAt(host, "os_build_version"), trimmedOutput({"uname", "-r"}));
  // Builds the expected display version from VERSION_ID in /etc/os-release: unquoted with shlex,
  // split on dots, padded to three parts, with non-numeric parts as 0; for example "22.04" becomes
  // "22.4.0" because int() drops the leading zero.
  std::string versionId = trimmedOutput(
      {"python3", "-c",
       "import shlex\n"
       "d={}\n"
       "for l in open('/etc/os-release'):\n"
       "  k,_,v=l.strip().partition('=')\n"
       "  d[k]=(shlex.split(v) or [''])[0] if v else ''\n"
       "p=(d.get('VERSION_ID','').split('.')+['0','0','0'])[:3]\n"
       "print('.'.join(str(int(x)) if x.isdigit() else '0' for x in p))"});
  EXPECT_EQ(stringAt(host, "os_display_version"), versionId);
  EXPECT_EQ(stringAt(host, "platform"), "linux");
  EXPECT_EQ(stringAt(host, "dazozova_platform"), "linux");
  EXPECT_NE(stringAt(host, "cpu"), "<missing>");
  EXPECT_FALSE(stringAt(host, "locale").empty());
  std::string dmi;  // the firmware's product name, else its board name
  // The product name is tried before the board name; each is trimmed and the first non-empty one
  // wins, and when both are empty or unreadable the model must equal the machine string.
  for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name"}) {
    dmi = readWholeFile(path);
    while (!dmi.empty() && (dmi.back() == '\n' || dmi.back() == ' ')) dmi.pop_back();
    if (!dmi.empty()) break;
  }
  EXPECT_EQ(stringAt(host, "model"), dmi.empty() ? stringAt(host, "machine") : dmi);

  const Value* application = findSection(lines, "application");
  EXPECT_EQ(stringAt(application, "bundle_id"), DZRApplicationGetBundleIdentifier());
  // These keys must be present and hold JSON null; if a key were absent, find would return null
  // and the check would fail on the dereference.
  EXPECT_TRUE(application->find("custom_bundle_id")->isNull());
  EXPECT_TRUE(application->find("extension_id")->isNull());

  // Paths, limits and the page size the crash-time code reads.
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  EXPECT_STREQ(context->signal.path, (folders.report + "/signal.dzrecord").c_str());
  EXPECT_STREQ(context->previouslyCrashedFileFullPath, (folders.root + "/previously-crashed").c_str());
  EXPECT_STREQ(context->logging.logStorage.bPath, (folders.report + "/log_b.dzrecord").c_str());
  EXPECT_EQ(context->logging.logStorage.maxSize, 64000u);
  EXPECT_TRUE(context->logging.logStorage.restrictBySize);
  EXPECT_EQ(context->logging.errorStorage.maxEntries, 8u);
  // The internal key-value store is capped at 32 whatever maxKeyValues says; maxKeyValues (64)
  // shows up only as the user store's incremental count.
  EXPECT_EQ(context->logging.internalKVStorage.maxCount, 32u);
  EXPECT_EQ(context->logging.userKVStorage.maxIncrementalCount, 64u);
  // Logging starts with the A file as the active log.
  EXPECT_EQ(DZRContextWritable()->logging.activeLogPath.load(), context->logging.logStorage.aPath);
  // The stored page size must match what getconf reports for this machine.
  EXPECT_EQ(context->host.pageSize, std::stoull(trimmedOutput({"getconf", "PAGESIZE"})));
  EXPECT_EQ(context->exception.maxCustomExceptions, 8u);

  // The SDK log goes to sdk.log in the report folder.
  DZR_SDK_LOG_WARN("after set-up %zu %s", std::size_t{42}, "done");
  // Only the text from "] " on is matched, because the line prefix before it varies; the %zu and
  // %s arguments are expanded by the SDK's own formatter.
  EXPECT_NE(readWholeFile(folders.report + "/sdk.log").find("] after set-up 42 done\n"), std::string::npos);
}

// A default-constructed DZRContextInitData has no report path, so initialization fails and leaves
// no context behind, and the crash guard then answers false.
TEST(DZRContextTest, RefusesAnInvalidReportPathAndASecondSetUp) {
  DZRContextInitData invalid;
  EXPECT_FALSE(DZRContextInitialize(invalid));
  EXPECT_EQ(DZRContextReadOnly(), nullptr);
  EXPECT_FALSE(DZRContextIsInitialized());
  EXPECT_FALSE(DZRContextMarkAndCheckIfCrashed());

  ContextFolders folders;
  ASSERT_TRUE(DZRContextInitialize(folders.initData()));
  // A second initialization while one is active is refused; BaseDeinit then clears the state so a
  // later initialization in the same process can succeed.
  EXPECT_FALSE(DZRContextInitialize(folders.initData()));
  DZRContextBaseDeinit();
  EXPECT_FALSE(DZRContextIsInitialized());
}

TEST(DZRContextTest, ExactlyOneOfManyCrashingThreadsRecords) {
  ContextFolders folders;
  ASSERT_TRUE(DZRContextInitialize(folders.initData()));
  EXPECT_FALSE(DZRContextHasCrashed());
  std::atomic<int> firsts{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // All 16 threads spin on go so they reach the crash guard at nearly the same moment; the first
  // caller gets false and every later one true, so exactly one counts itself first.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      if (!DZRContextMarkAndCheckIfCrashed()) ++firsts;
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_TRUE(DZRContextHasCrashed());
  // The crashed flag stays set after the race, so any further call keeps answering true.
  EXPECT_TRUE(DZRContextMarkAndCheckIfCrashed());
}

TEST(DZRContextTest, AForkedChildIsToldTheContextIsNotItsOwn) {
  ContextFolders folders;
  ASSERT_TRUE(DZRContextInitialize(folders.initData()));
  EXPECT_TRUE(DZRContextBelongsToThisProcess());
  // The child must leave through _exit so it runs none of gtest's teardown or atexit handlers;
  // exit code 0 means it saw the context as not its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(DZRContextBelongsToThisProcess() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DZRContextTest, AHandlerInARealCrashLeavesAParseableReport) {
  for (const char* kind : {"null-write", "stack-overflow"}) {
    ContextFolders folders;
    // Each kind runs in a separate child process, which prints "initialized" once set up and then
    // crashes; the parent checks that the child died of SIGSEGV and reads what the handler wrote.
    auto result = capture_test::runChild({"crash", kind, folders.report, folders.root}, folders.dir.path());
    ASSERT_EQ(result.signal, SIGSEGV) << kind << ": " << result.describe();
    EXPECT_EQ(result.out, "initialized\n");

    auto lines = readLinesWithPython(folders.report + "/signal.dzrecord");
    // The handler writes three lines: signal, thread_names and storage.
    ASSERT_EQ(lines.size(), 3u) << kind;
    const Value* signal = findSection(lines, "signal");
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->find("number")->integerValue(), SIGSEGV);
    // The null write is expected to fault at address 16 with SEGV_MAPERR; a stack overflow's code
    // and address are not fixed, so only its signal number is checked.
    if (std::string(kind) == "null-write") {
      EXPECT_EQ(signal->find("code")->integerValue(), SEGV_MAPERR);
      EXPECT_EQ(signal->find("address")->integerValue(), 16);
    }
    EXPECT_TRUE(signal->find("code_name")->isNull());
    const Value* names = findSection(lines, "thread_names");
    ASSERT_TRUE(names && names->array() && names->array()->size() == 1);
    // The name must come back intact after JSON decoding, with its quotes and control byte.
    EXPECT_EQ(*(*names->array())[0].string(), "main \"thread\" \x01 \xc3\xbf");  // the 0xff byte as U+00FF
    const Value* storage = findSection(lines, "storage");
    ASSERT_TRUE(storage && storage->find("total"));
    EXPECT_GT(storage->find("total")->integerValue(), 0);
    // The free byte count may not exceed the total.
    EXPECT_LE(storage->find("free")->integerValue(), storage->find("total")->integerValue());

    // The handler also leaves the previously-crashed marker in root and a "Signal: 11" line in
    // sdk.log, while the metadata was written at initialization, before the crash.
    EXPECT_TRUE(std::filesystem::exists(folders.root + "/previously-crashed"));
    EXPECT_NE(readWholeFile(folders.report + "/sdk.log").find("Signal: 11\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folders.report + "/metadata.dzrecord"));
  }
}

// The same child runs twice: once plainly, where all four installers run and no debugger is seen,
// and once under gdb, where only binary images are installed.
TEST(DZRContextTest, UnderADebuggerNoHandlersAreInstalledButTheRestIsSetUp) {
  ContextFolders folders;
  auto plain = capture_test::runChild({"installers", folders.report, folders.root}, folders.dir.path());
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  EXPECT_EQ(plain.out,
            "installed: binary images\ninstalled: signal handlers\ninstalled: crash thread\n"
            "installed: exception hooks\ndebugger: none\n");

  ContextFolders traced;
  testsupport::ProcessOptions options;
  options.workingDirectory = traced.dir.path();
  // -nx keeps gdb from reading init files that could change the run, and -batch makes gdb exit
  // once "run" returns.
  auto underGdb = testsupport::runProcess(
      {"gdb", "-batch", "-nx", "-ex", "run", "--args", CAPTURE_CHILD, "installers", traced.report, traced.root},
      options);
  ASSERT_TRUE(underGdb.exitedWith(0)) << underGdb.describe();
  EXPECT_NE(underGdb.out.find("installed: binary images\ndebugger: attached\n"), std::string::npos) << underGdb.out;
  EXPECT_EQ(underGdb.out.find("signal handlers"), std::string::npos);
  EXPECT_EQ(underGdb.out.find("exception hooks"), std::string::npos);
  EXPECT_EQ(readLinesWithPython(traced.report + "/metadata.dzrecord").size(), 3u);  // no executable installer here
  EXPECT_NE(readWholeFile(traced.report + "/sdk.log").find("Debugger present - not installing handlers"),
            std::string::npos);
}

// The child initializes and then writes into the read-only context; the write protection must turn
// that store into SIGSEGV rather than a changed value.
TEST(DZRContextTest, TheReadOnlyContextIsWriteProtected) {
  ContextFolders folders;
  auto result = capture_test::runChild({"write-readonly", folders.report, folders.root}, folders.dir.path());
  EXPECT_EQ(result.out, "initialized\n");
  EXPECT_EQ(result.signal, SIGSEGV) << result.describe();
}

// The context is set up first and df is asked about folders.root, so the disk usage written here
// is expected to describe the file system that holds the root folder.
TEST(DZRContextTest, CrashTimeHostPieces) {
  ContextFolders folders;
  ASSERT_TRUE(DZRContextInitialize(folders.initData()));
  testsupport::TempDir out;
  DZRFile file;
  ASSERT_TRUE(DZRFileInitWithPath(&file, out.file("state").c_str(), false));
  DZRHostWriteDiskUsage(&file);
  ASSERT_TRUE(DZRFileClose(&file));
  auto lines = readLinesWithPython(out.file("state"));
  ASSERT_EQ(lines.size(), 1u);
  // df agrees on the size of the file system that holds the reports.
  std::string df = trimmedOutput({"df", "-B1", "--output=size", folders.root});
  // df prints a header line and then the size, so the text after the last newline is just the
  // number of bytes.
  auto total = std::stoull(df.substr(df.find_last_of('\n') + 1));
  EXPECT_EQ(static_cast<std::uint64_t>(findSection(lines, "storage")->find("total")->integerValue()), total);

  // Initialization alone does not create the crash marker; only DZRCreateCrashedMarkerFile does.
  EXPECT_FALSE(std::filesystem::exists(folders.root + "/previously-crashed"));
  DZRCreateCrashedMarkerFile();
  EXPECT_TRUE(std::filesystem::exists(folders.root + "/previously-crashed"));
}

}  // namespace

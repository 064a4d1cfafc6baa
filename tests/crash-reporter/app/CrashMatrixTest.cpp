// Crashes of the running application, its chat page loaded and the page's "Go on" round trip made, so
// that the web view's JavaScript engine has its own fault handlers installed (and they still get the
// faults that are the engine's own, WebAssembly bounds checks): each kind of crash, on the
// main thread, on a dispatch worker and in a library loaded late, must end the process with its own
// signal, leave exactly one report, and reach the stand-in upload service once at the next launch,
// symbolicated through the program's own frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../Mirelon_X/ChatTestSupport.h"
#include "crash-reporter/reports/UploadedReport.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace fs = std::filesystem;

namespace {

struct CrashCase {
  const char* name;
  int signal;
  const char* record;
  // Substrings of the crashed thread's symbols, in the order they must appear from the top.
  std::vector<std::string> frames;
  // The fault is on the main thread below the main loop: the walk must reach main through GLib.
  bool reachesMain;
  // A line the host printed on the way, and the crashed thread's name, when the case has them.
  const char* printed = nullptr;
  const char* crashedThreadName = nullptr;
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.name; }

const CrashCase kCases[] = {
    {"null-write", SIGSEGV, "signal.dzrecord", {"crash_matrix::nullWrite", "crash_matrix::trigger"}, true},
    {"null-call", SIGSEGV, "signal.dzrecord", {"crash_matrix::nullCall", "crash_matrix::trigger"}, true},
    {"bus-error", SIGBUS, "signal.dzrecord", {"crash_matrix::busError", "crash_matrix::trigger"}, true},
    {"illegal-instruction", SIGILL, "signal.dzrecord", {"crash_matrix::illegalInstruction", "crash_matrix::trigger"},
     true},
    {"divide-by-zero", SIGFPE, "signal.dzrecord", {"crash_matrix::divideByZero", "crash_matrix::trigger"}, true},
    {"abort", SIGABRT, "signal.dzrecord", {"abort", "crash_matrix::abortNow", "crash_matrix::trigger"}, true},
    {"main-stack-overflow", SIGSEGV, "signal.dzrecord", {"crash_matrix::recurse"}, false},
    {"worker-stack-overflow", SIGSEGV, "signal.dzrecord", {"crash_matrix::recurse"}, false},
    {"worker-exception", SIGABRT, "exception.dzrecord", {"crash_matrix::throwUncaught", "platform::dispatch::"},
     false},
    {"late-library", SIGSEGV, "signal.dzrecord",
     {"crash_matrix_plugin_fault", "crash_matrix::callPlugin", "crash_matrix::trigger"}, true},
    // A handler put behind ours that faults while it looks at a fault: that fault is the crash.
    {"faulting-displaced-handler", SIGSEGV, "signal.dzrecord",
     {"jit_like::", "crash_matrix::nullWrite", "crash_matrix::trigger"}, true},
    // After 100 threads that had faults a handler behind ours dealt with, a fault it claims and does not
    // fix is still a crash.
    {"many-threads-handled-faults", SIGSEGV, "signal.dzrecord",
     {"jit_like::loadThroughRax", "crash_matrix::manyThreadsThenAClaimedFault", "crash_matrix::trigger"}, true,
     "went on after 100 threads\n"},
    // GLib's way of starting its worker thread: every signal blocked.
    {"blocked-thread", SIGSEGV, "signal.dzrecord", {"crash_matrix::nullWrite", "crash_matrix::faultOnBlockedThread"},
     false, nullptr, "blocked-worker"},
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {
 protected:
  CrashMatrix() {
    uploads_.setHandler([](const testsupport::HttpRequest& request) {
      // The settings download finds nothing and the defaults apply; crash uploads are accepted.
      if (request.target.rfind("/crash", 0) == 0) return testsupport::HttpResponse::text(200, "");
      return testsupport::HttpResponse::text(404, "");
    });
  }

  std::vector<std::string> host(const char* crashCase) const {
    std::vector<std::string> argv{CRASH_MATRIX_HOST, pages_.url("/chat"), uploads_.origin(),
                                  uploads_.caCertificatePath(), CRASH_MATRIX_PLUGIN};
    if (crashCase) argv.push_back(crashCase);
    return argv;
  }

  testsupport::ProcessOptions options() const {
    testsupport::ProcessOptions options;
    options.env = testsupport::homeIn(dir_);
    testsupport::leaveCrashSignalsToTheChild(options);
    return options;
  }

  std::vector<testsupport::HttpRequest> crashUploads() const {
    std::vector<testsupport::HttpRequest> found;
    for (auto& request : uploads_.requests()) {
      if (request.target.rfind("/crash", 0) == 0) found.push_back(request);
    }
    return found;
  }

  // The crash records written anywhere in the run's folders.
  std::vector<fs::path> crashRecords() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      const auto name = it->path().filename();
      if (name == "signal.dzrecord" || name == "exception.dzrecord") found.push_back(it->path());
    }
    return found;
  }

  testsupport::TempDir dir_{"crash-matrix"};
  chattest::FixtureServer pages_;
  testsupport::LoopbackHttpServer uploads_{testsupport::LoopbackHttpServer::Scheme::Https};
};

TEST_P(CrashMatrix, OneReportSymbolicatedAndSentOnceByTheNextLaunch) {
  const CrashCase& c = GetParam();

  auto crashing = testsupport::ChildProcess::start(host(c.name), options());
  const auto crashed = crashing->wait(120);
  ASSERT_TRUE(crashed) << "the host did not end; stdout:\n" << crashing->stdoutText() << crashing->stderrText();
  ASSERT_EQ(crashed->signal, std::optional<int>(c.signal)) << crashed->describe();
  // The chat page worked with the crash capture back in front of the engine's handlers.
  EXPECT_NE(crashed->out.find("page posted Go on\n"), std::string::npos) << crashed->out;
  EXPECT_NE(crashed->out.find("AnalyticEvent.Data(name: \"go_on\""), std::string::npos) << crashed->out;
  EXPECT_EQ(pages_.sentMessages(), std::vector<std::string>{"Go on"});
  // The start-up check, 2 s after the crash reporter started and so before the crash, found ours in front.
  EXPECT_EQ(crashed->err.find("non-Dazuvazorir handler"), std::string::npos) << crashed->err;
  // The engine's own faults still reached its handler, which made exceptions of them.
  EXPECT_NE(crashed->out.find("wasm trap; trap; trap\n"), std::string::npos) << crashed->out;
  EXPECT_NE(crashed->out.find("wasm at one address trap; trap; trap\n"), std::string::npos) << crashed->out;
  // Every thread of the running application, GLib's "gmain" worker and Mesa's among them, would have its
  // faults handed to the crash capture.
  EXPECT_NE(crashed->out.find("threads blocking fault signals: none\n"), std::string::npos) << crashed->out;
  if (c.printed) {
    EXPECT_NE(crashed->out.find(c.printed), std::string::npos) << crashed->out;
  }
  EXPECT_NE(crashed->out.find(std::string("crashing ") + c.name + "\n"), std::string::npos) << crashed->out;

  const auto records = crashRecords();
  ASSERT_EQ(records.size(), 1u) << crashed->describe();
  EXPECT_EQ(records[0].filename(), c.record);
  for (const auto& entry : fs::directory_iterator(records[0].parent_path())) {
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
  }

  auto next = testsupport::ChildProcess::start(host(nullptr), options());
  EXPECT_TRUE(testsupport::waitUntil([&] { return !crashUploads().empty(); }, 180)) << next->stderrText();
  ASSERT_TRUE(next->waitForOutput("navigation finished " + pages_.url("/chat"), 60)) << next->stdoutText();
  const auto ended = next->stop();
  EXPECT_TRUE(ended.exitedWith(0)) << ended.describe();
  const auto uploads = crashUploads();
  ASSERT_EQ(uploads.size(), 1u);

  // The report's files, read out of the upload by its schemas, go to the summary as files of a folder.
  const auto batch = testsupport::decodedProtobufBody(uploads[0], testsupport::schema::kLogBatch);
  ASSERT_TRUE(batch);
  const auto report = crashtest::crashReport(*batch);
  ASSERT_TRUE(report);
  testsupport::TempDir files("crash-report-files");
  for (const auto& [name, contents] : crashtest::reportFiles(*report)) {
    ASSERT_EQ(name.find('/'), std::string::npos) << name;
    std::ofstream(files.file(name), std::ios::binary) << contents;
  }
  const auto summary = testsupport::runProcess({"python3", CRASH_MATRIX_SUMMARY, files.path()});
  ASSERT_TRUE(summary.exitedWith(0)) << summary.describe();
  const auto facts = linesOf(summary.out);
  auto has = [&](const std::string& line) { return std::find(facts.begin(), facts.end(), line) != facts.end(); };
  EXPECT_TRUE(has(std::string("record ") + c.record)) << summary.out;
  if (std::string(c.record) == "signal.dzrecord") {
    EXPECT_TRUE(has("signal " + std::to_string(c.signal))) << summary.out;
  } else {
    EXPECT_TRUE(has("exception std::runtime_error")) << summary.out;
  }

  std::vector<std::string> frames;
  for (const auto& line : facts) {
    if (line.rfind("frame ", 0) == 0) frames.push_back(line.substr(6));
  }
  ASSERT_FALSE(frames.empty()) << summary.out;
  std::size_t at = 0;
  for (const auto& wanted : c.frames) {
    while (at < frames.size() && frames[at].find(wanted) == std::string::npos) ++at;
    EXPECT_LT(at, frames.size()) << "no frame " << wanted << " in order in\n" << summary.out;
  }
  if (c.reachesMain) {
    bool applicationMain = false, main = false;
    for (const auto& frame : frames) {
      applicationMain = applicationMain || frame.find("Mirelon_X::applicationMain") != std::string::npos;
      main = main || frame.rfind("main |", 0) == 0;
    }
    EXPECT_TRUE(applicationMain && main) << summary.out;
  }
  if (std::string(c.name) == "null-call") {
    EXPECT_EQ(frames[0].rfind("None |", 0), 0u) << "the call's own frame comes first, at pc 0\n" << summary.out;
  }
  if (std::string(c.name) == "late-library") {
    const std::string library = fs::path(CRASH_MATRIX_PLUGIN).filename();
    EXPECT_NE(summary.out.find("crash_matrix_plugin_fault | " + library), std::string::npos) << summary.out;
  }
  if (c.crashedThreadName) {
    EXPECT_TRUE(has(std::string("name ") + c.crashedThreadName)) << summary.out;
  }
  if (std::string(c.name).rfind("worker-", 0) == 0) {
    EXPECT_FALSE(has("label ")) << "a worker runs a queue: " << summary.out;
  }
}

INSTANTIATE_TEST_SUITE_P(InTheRunningApplication, CrashMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = info.param.name;
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace

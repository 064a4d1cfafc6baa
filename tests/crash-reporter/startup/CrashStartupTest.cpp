// Launches of a program configured like the application: a run that crashes, and the runs after it. The
// uploads are read by their schema, and the crash report inside by its own.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LaunchSupport.h"
#include "crash-reporter/reports/UploadedReport.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"

namespace fs = std::filesystem;

namespace {

using crashtest::reportFiles;
using startup_test::hex;

// The crash report of an upload's gunzipped body.
std::optional<std::string> crashReport(const std::string& body) {
  const auto batch = testsupport::decodeMessage(body, testsupport::schema::kLogBatch);
  return batch ? crashtest::crashReport(*batch) : std::nullopt;
}

class CrashStartup : public ::testing::Test {
 protected:
  CrashStartup() {
    server_.setHandler([](const testsupport::HttpRequest& request) {
      // The settings download finds nothing and the defaults apply; crash uploads are accepted.
      if (request.target.rfind("/crash", 0) == 0) return testsupport::HttpResponse::text(200, "");
      return testsupport::HttpResponse::text(404, "");
    });
  }

  std::vector<std::string> args(const std::string& mode) const {
    return startup_test::childArguments(CRASH_STARTUP_CHILD_PATH, mode, server_);
  }
  testsupport::ProcessResult launch(const std::string& mode) { return startup_test::runChild(args(mode)); }

  std::vector<testsupport::HttpRequest> crashUploads() const {
    std::vector<testsupport::HttpRequest> uploads;
    for (auto& request : server_.requests()) {
      if (request.target.rfind("/crash", 0) == 0) uploads.push_back(request);
    }
    return uploads;
  }

  // Report folders in active/ that hold a crash's signal record.
  std::size_t crashedActiveReports() const { return crashedActiveReports(xdg_.cacheHome()); }
  static std::size_t crashedActiveReports(const std::string& cacheHome) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(cacheHome, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path().filename() == "signal.dzrecord" &&
          it->path().parent_path().parent_path().filename() == "active") {
        ++count;
      }
    }
    return count;
  }

  testsupport::TempXdg xdg_;
  testsupport::LoopbackHttpServer server_{testsupport::LoopbackHttpServer::Scheme::Https};
};

TEST_F(CrashStartup, ACrashIsSentOnceByTheNextLaunch) {
  auto crashed = launch("crash");
  ASSERT_EQ(crashed.signal, std::optional<int>(SIGSEGV)) << crashed.describe();
  EXPECT_EQ(crashed.out, "crashing\n");
  EXPECT_EQ(crashedActiveReports(), 1u);

  auto next = launch("launch");
  ASSERT_TRUE(next.exitedWith(0)) << next.describe();
  // The settings request is on its way before configuring the app returns.
  EXPECT_EQ(next.out, "settings requested while configuring\nleft 0\n");
  auto uploads = crashUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(crashedActiveReports(), 0u);

  const auto body = uploads[0].gunzippedBody();
  ASSERT_TRUE(body);
  const auto report = crashReport(*body);
  ASSERT_TRUE(report);
  EXPECT_EQ(testsupport::stringFields(*report, "zez_app_id"),
            std::vector<std::string>{"1:100000000000:ios:a1b2c3d4e5f60718"});
  auto files = reportFiles(*report);
  EXPECT_TRUE(files.count("signal.dzrecord.symbolicated")) << *report;
  // The crashed run's log line travels with it (record files keep values hex-encoded).
  EXPECT_NE(files["log_a.dzrecord"].find(hex("about to crash")), std::string::npos) << *report;

  auto third = launch("launch");
  ASSERT_TRUE(third.exitedWith(0)) << third.describe();
  EXPECT_EQ(crashUploads().size(), 1u);
}

TEST_F(CrashStartup, AnOnDemandExceptionIsSentWhileTheProcessRuns) {
  auto child = testsupport::ChildProcess::start(args("ondemand"));
  ASSERT_TRUE(child->waitForOutput("recorded", 240)) << child->stderrText();
  // A safety net only: the upload is expected long before.
  for (int i = 0; i < 2400 && crashUploads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(child->running());
  child->stop();
  auto uploads = crashUploads();
  ASSERT_EQ(uploads.size(), 1u);

  const auto body = uploads[0].gunzippedBody();
  ASSERT_TRUE(body);
  const auto report = crashReport(*body);
  ASSERT_TRUE(report);
  auto files = reportFiles(*report);
  ASSERT_TRUE(files.count("custom_exception_a.dzrecord")) << *report;
  const std::string& exceptions = files["custom_exception_a.dzrecord"];
  EXPECT_NE(exceptions.find(hex("OnDemandTest")), std::string::npos) << exceptions;
  EXPECT_NE(exceptions.find(hex("handler()")), std::string::npos) << exceptions;
  // The custom exception recorded before it travels in the same report.
  EXPECT_NE(exceptions.find(hex("NonFatalTest")), std::string::npos) << exceptions;
  EXPECT_NE(files["internal_incremental_kv.dzrecord"].find(hex("com.dazuvazorir.on-demand.recorded-exceptions")),
            std::string::npos)
      << *report;
  EXPECT_EQ(crashedActiveReports(), 0u);
}

// With collection off the reports of earlier runs wait for the application: an action given before it
// asked about them still counts, the first of send and delete decides, and switching collection on acts
// as a send.
TEST_F(CrashStartup, WithCollectionOffTheFirstActionOrSwitchingCollectionOnDecides) {
  struct Case {
    std::string mode;
    bool sent;
    std::string out;
  };
  const Case cases[] = {
      {"send", true, "left 0\n"},
      {"send-delete", true, "left 0\n"},
      {"delete-send", false, "left 0\n"},
      {"enable", true, "unsent 1\nleft 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::TempXdg xdg;  // a fresh installation for each case
    ASSERT_TRUE(launch("disable").exitedWith(0));
    auto crashed = launch("crash");
    ASSERT_EQ(crashed.signal, std::optional<int>(SIGSEGV)) << crashed.describe();
    const std::size_t uploadsBefore = crashUploads().size();

    auto decided = launch(c.mode);
    ASSERT_TRUE(decided.exitedWith(0)) << decided.describe();
    EXPECT_EQ(decided.out, c.out);
    EXPECT_NE(decided.err.find("[Dazuvazorir] Running on "), std::string::npos) << decided.err;
    const bool sending = decided.err.find("Sending unsent reports.") != std::string::npos;
    const bool deleting = decided.err.find("Deleting unsent reports.") != std::string::npos;
    EXPECT_EQ(sending, c.sent) << decided.err;
    EXPECT_EQ(deleting, !c.sent) << decided.err;
    EXPECT_EQ(crashUploads().size() - uploadsBefore, c.sent ? 1u : 0u);
    // Sent or deleted, the report is gone from the folder of unsent reports.
    EXPECT_EQ(crashedActiveReports(xdg.cacheHome()), 0u);
  }
}

TEST_F(CrashStartup, WithCollectionOffNothingIsSentAndTheReportIsKept) {
  auto disabled = launch("disable");
  ASSERT_TRUE(disabled.exitedWith(0)) << disabled.describe();
  auto crashed = launch("crash");
  ASSERT_EQ(crashed.signal, std::optional<int>(SIGSEGV)) << crashed.describe();

  for (int run = 0; run < 2; ++run) {
    auto next = launch("launch");
    ASSERT_TRUE(next.exitedWith(0)) << next.describe();
    EXPECT_EQ(next.out, "unsent 1\n");
  }
  EXPECT_TRUE(crashUploads().empty());
  EXPECT_EQ(crashedActiveReports(), 1u);
}

}  // namespace

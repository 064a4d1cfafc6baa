// The components meeting through the registry in launches of a program assembled like the application:
// analytics events become breadcrumbs of the crash that follows them, the crash report sent by the next
// launch becomes an app-exception event of the measurement engine, the report says whether the window was
// in the background, and expired transport events are swept at start-up and counted as dropped. Requests
// reach a loopback HTTPS server and are read by their schemas, the crash report inside a batch by its own.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "LaunchSupport.h"
#include "crash-reporter/reports/UploadedReport.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/ProtobufSchema.h"
#include "support/TempXdg.h"
#include "support/Wait.h"

namespace fs = std::filesystem;

namespace {

using crashtest::crashReport;
using crashtest::payloadsOfLogSource;
using crashtest::reportFiles;
using startup_test::hex;

// A measurement bundle's app-exception event, and a batch's request of the metrics event, in their texts.
constexpr const char* kAppException = "\n    name: \"_ae\"\n";
constexpr const char* kMetricsSource = "\n  log_source: 1710\n";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// protoc's text without its layout.
std::string compact(const std::string& decoded) {
  std::string out;
  for (char c : decoded) {
    if (c != ' ' && c != '\n') out += c;
  }
  return out;
}

// The value a key-value record file gives the key last (keys and values are kept hex-encoded).
std::string lastKeyValue(const std::string& file, const std::string& key) {
  const std::string lead = hex(key) + R"(","value":")";
  const auto at = file.rfind(lead);
  if (at == std::string::npos) return "(none)";
  const auto start = at + lead.size();
  const std::string value = file.substr(start, file.find('"', start) - start);
  std::string text;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) text += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
  return text;
}

class AssembledApp : public ::testing::Test {
 protected:
  AssembledApp() {
    server_.setHandler([](const testsupport::HttpRequest& request) {
      // Transport batches and measurement bundles are accepted; configuration and settings are not
      // published, so the defaults apply.
      if (request.target.rfind("/lgx/", 0) == 0) return testsupport::HttpResponse::text(200, "");
      if (request.path == "/a") return testsupport::HttpResponse::text(204, "");
      return testsupport::HttpResponse::text(404, "");
    });
  }

  std::vector<std::string> args(const std::string& mode) const {
    return startup_test::childArguments(ASSEMBLED_APP_CHILD_PATH, mode, server_);
  }
  testsupport::ProcessResult launch(const std::string& mode) { return startup_test::runChild(args(mode)); }

  // The texts of the requests to that path prefix: transport batches and measurement uploads, gunzipped and
  // read by their schemas (once per request).
  std::vector<std::string> decodedRequests(const std::string& prefix) {
    const auto requests = server_.requests();
    for (std::size_t i = decoded_.size(); i < requests.size(); ++i) {
      const auto& request = requests[i];
      std::optional<std::string> text;
      if (request.target.rfind("/lgx/", 0) == 0) {
        text = testsupport::decodedProtobufBody(request, testsupport::schema::kLogBatch);
      } else if (request.path == "/a") {
        text = testsupport::decodedProtobufBody(request, testsupport::schema::kMeasurementBatch);
      }
      decoded_.emplace_back(request.target, text.value_or(""));
    }
    std::vector<std::string> matching;
    for (const auto& [target, text] : decoded_) {
      if (target.rfind(prefix, 0) == 0) matching.push_back(text);
    }
    return matching;
  }
  // For failure messages.
  std::string requestTargets() const {
    std::string targets;
    for (const auto& request : server_.requests()) targets += request.method + " " + request.target + "\n";
    return targets;
  }
  std::optional<std::string> decodedRequestHolding(const std::string& prefix, const std::string& part) {
    for (auto& decoded : decodedRequests(prefix)) {
      if (decoded.find(part) != std::string::npos) return decoded;
    }
    return std::nullopt;
  }
  // The files of the first crash report uploaded with a processed crash.
  std::optional<std::map<std::string, std::string>> crashedReportFiles() {
    for (auto& batch : decodedRequests("/lgx/1002")) {
      const auto report = crashReport(batch);
      if (!report) continue;
      auto files = reportFiles(*report);
      if (files.count("signal.dzrecord.symbolicated")) return files;
    }
    return std::nullopt;
  }

  fs::path eventStore() const {
    for (auto it = fs::recursive_directory_iterator(xdg_.cacheHome()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "VDZCORFlatFileStorage") return it->path() / "vdz_event_data";
    }
    return {};
  }
  std::vector<std::string> storedEventNames(std::int64_t target) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(eventStore() / std::to_string(target), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testsupport::TempXdg xdg_;
  testsupport::LoopbackHttpServer server_{testsupport::LoopbackHttpServer::Scheme::Https};
  std::vector<std::pair<std::string, std::string>> decoded_;  // target, protoc's text (empty: not read)
};

TEST_F(AssembledApp, AnalyticsEventsTravelWithTheCrashAndTheCrashComesBackAsAnAppException) {
  auto crashed = launch("events-crash");
  ASSERT_EQ(crashed.signal, std::optional<int>(SIGSEGV)) << crashed.describe();

  auto next = testsupport::ChildProcess::start(args("launch"));
  ASSERT_TRUE(next->waitForOutput("sent", 240)) << requestTargets() << next->stdoutText() << next->stderrText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return decodedRequestHolding("/a", kAppException).has_value(); }, 120));
  next->stop();

  // The crash report: both events of the crashed run as breadcrumbs in its log (record files keep their
  // values hex-encoded), and the window had left the front when it crashed.
  auto files = crashedReportFiles();
  ASSERT_TRUE(files);
  const std::string& log = (*files)["log_a.dzrecord"];
  std::size_t breadcrumbs = 0;
  for (const auto& [name, contents] : *files) breadcrumbs += count(contents, hex("$A$:"));
  EXPECT_EQ(breadcrumbs, 2u) << log;
  EXPECT_NE(log.find(hex(R"($A$:{"name":"level_up","parameters":{)")), std::string::npos) << log;
  EXPECT_NE(log.find(hex(R"($A$:{"name":"select_item","parameters":{)")), std::string::npos) << log;
  EXPECT_NE(log.find(hex("sword")), std::string::npos) << log;
  EXPECT_EQ(lastKeyValue((*files)["internal_incremental_kv.dzrecord"], "com.dazuvazorir.in-background"), "1");

  // The measurement upload of the next run: one app-exception event under the crash reporter's origin.
  auto bundle = decodedRequestHolding("/a", kAppException);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(count(*bundle, "\"_ae\""), 1u) << *bundle;
  // Its parameters: origin, realtime, fatal and the crash time in milliseconds, then its name.
  EXPECT_TRUE(std::regex_search(
      compact(*bundle),
      std::regex(R"(events\{params\{name:"_o"string_value:"clx"\}params\{name:"_r"int_value:1\})"
                 R"(params\{name:"fatal"int_value:1\}params\{name:"timestamp"int_value:[0-9]+\}name:"_ae")")))
      << *bundle;
}

TEST_F(AssembledApp, ExpiredEventsAreSweptAtStartUpAndCountedAsDroppedForExpiry) {
  auto seeded = launch("seed");
  ASSERT_TRUE(seeded.exitedWith(0)) << seeded.describe();
  // The events outlive their expiry while the program is not running: their names say when.
  const auto names = storedEventNames(1001);
  ASSERT_EQ(names.size(), 3u);
  const std::string expired = std::to_string(static_cast<long long>(std::time(nullptr)) - 60);
  for (const auto& name : names) {
    const auto id = name.substr(0, name.find('-'));
    fs::rename(eventStore() / "1001" / name, eventStore() / "1001" / (id + "-3-" + expired + "-137"));
  }

  // The next launch sweeps them at start-up; its first upload carries the metrics event (log source 1710):
  // three events of log source "137" dropped for their age (reason 1).
  auto running = testsupport::ChildProcess::start(args("sweep"));
  ASSERT_TRUE(running->waitForOutput("swept", 240)) << running->stdoutText() << running->stderrText();
  ASSERT_TRUE(testsupport::waitUntil([&] { return decodedRequestHolding("/lgx/1001", kMetricsSource).has_value(); },
                                     120));
  running->stop();

  EXPECT_TRUE(storedEventNames(1001).empty());
  auto batch = decodedRequestHolding("/lgx/1001", kMetricsSource);
  ASSERT_TRUE(batch);
  const auto payloads = payloadsOfLogSource(*batch, 1710);
  ASSERT_EQ(payloads.size(), 1u) << *batch;
  const auto metrics = testsupport::decodeMessage(payloads[0], testsupport::schema::kMetricsReport);
  ASSERT_TRUE(metrics);
  EXPECT_NE(compact(*metrics).find(
                R"(log_source_metrics{log_source:"137"log_event_dropped{events_dropped_count:3reason:1}})"),
            std::string::npos)
      << *metrics;
  for (const auto& decoded : decodedRequests("/lgx/")) {
    for (const auto& payload : testsupport::stringFields(decoded, "source_extension")) {
      EXPECT_EQ(payload.find("seeded-"), std::string::npos) << decoded;
    }
  }
}

}  // namespace

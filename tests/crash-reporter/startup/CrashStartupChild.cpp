// One launch of a program configured like the application, with the crash reporter made by the
// component registry. Uploads go to the given server, trusted through the given CA file. Debug lines are
// copied to standard error.
//   crash_startup_child <mode> <server origin> <CA file>
// crash: start, then dereference null. ondemand: record a custom exception, then one on demand, and keep
// running until stopped. launch: wait until earlier reports were handled (collection on) and say whether
// the settings request was started from the thread that configured the app, or report "unsent <0|1>"
// (collection off). disable: switch data collection off for later launches.
// With collection off, the application decides about the earlier reports: send, send-delete and
// delete-send call those operations at once, in that order; enable asks about unsent reports, then
// switches collection on. Each then waits until the reports were handled and what was sent is uploaded.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "ChildSetup.h"
#include "components/RegisterAllComponents.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "crash-reporter/startup/DZODazuvazorir.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/Files.h"
#include "../reports/StoredCrashEvents.h"
#include "platform/http/CurlTransport.h"
#include "platform/process/ProcessInfo.h"
#include "platform/reachability/HostReachability.h"
#include "platform-utilities/DUULogger.h"

namespace fs = std::filesystem;

using startup_test::crashWithSegmentationFault;

namespace {

// Sends through another transport, noting the thread that started the first request.
class FirstStartRecorder final : public platform::http::HttpTransport {
 public:
  explicit FirstStartRecorder(std::shared_ptr<platform::http::HttpTransport> inner) : inner_(std::move(inner)) {}
  std::optional<platform::http::TransferId> start(platform::http::HttpRequest request, Completion completion) override {
    bool expected = false;
    if (started_.compare_exchange_strong(expected, true)) firstThread_ = std::this_thread::get_id();
    return inner_->start(std::move(request), std::move(completion));
  }
  void cancel(platform::http::TransferId id) override { inner_->cancel(id); }
  // Read once the first start has surely happened.
  std::optional<std::thread::id> firstThread() const {
    return started_ ? std::optional<std::thread::id>(firstThread_) : std::nullopt;
  }

 private:
  std::shared_ptr<platform::http::HttpTransport> inner_;
  std::atomic<bool> started_{false};
  std::thread::id firstThread_;
};

bool isCollectionOffAction(const std::string& mode) {
  return mode == "send" || mode == "send-delete" || mode == "delete-send" || mode == "enable";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string origin = argv[2];
  const char* launchArguments[] = {argv[0], "-ROZArudaEnabled", "-DZOLoggerForceSTDERR"};
  platform::process::setLaunchArguments(3, launchArguments);
  auto session = std::make_shared<platform::http::CurlTransport>(platform::http::CurlTransport::Options{fs::path(argv[3])});
  platform::dispatch::bindMainQueueToManualLoop();
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);

  registerAllComponents();
  auto lgxUploader =
      startup_test::sendToServer(origin, session, [](std::int64_t) { return "/crash"; }, {kDZRReportTransportTarget});
  auto settingsTransport = std::make_shared<FirstStartRecorder>(session);
  DZRSettingsManager::Network settingsNetwork;
  settingsNetwork.settingsOrigin = origin;
  settingsNetwork.client.transport = settingsTransport;
  DZODazuvazorir::setSettingsNetwork(settingsNetwork);
  const auto configuringThread = std::this_thread::get_id();
  startup_test::configureDefaultApp();
  auto reporter = DZODazuvazorir::dazuvazorir();
  if (!reporter) return 3;

  auto waitUntilUploaded = [&] {
    // Earlier reports leave their folders once deleted, or once the transport has stored them; only this
    // run's report stays.
    const DZRFileManager reports;
    platform::dispatch::runMainQueueUntil(
        [&] {
          return crash_test::visibleEntries(reports.activePath()) <= 1 &&
                 crash_test::visibleEntries(reports.processingPath()) == 0 &&
                 crash_test::visibleEntries(reports.preparedPath()) == 0;
        },
        60);
    platform::dispatch::runMainQueueUntil([] { return crash_test::storedCrashEvents() == 0; }, 60);
    platform::dispatch::runMainQueueUntil([&] { return lgxUploader->uploadOperationQueue().operationCount() == 0; }, 60);
    std::printf("left %zu\n", crash_test::storedCrashEvents());
    std::fflush(stdout);
  };
  if (isCollectionOffAction(mode)) {
    if (reporter->isDazuvazorirCollectionEnabled()) return 7;
    auto handled = reporter->unsentReportsHandled();
    if (mode == "send") {
      reporter->sendUnsentReports();
    } else if (mode == "send-delete") {
      reporter->sendUnsentReports();
      reporter->deleteUnsentReports();
    } else if (mode == "delete-send") {
      reporter->deleteUnsentReports();
      reporter->sendUnsentReports();
    } else {
      std::optional<bool> unsent;
      reporter->checkForUnsentReportsWithCompletion([&](bool available) { unsent = available; });
      if (!platform::dispatch::runMainQueueUntil([&] { return unsent.has_value(); }, 120)) return 4;
      std::printf("unsent %d\n", *unsent ? 1 : 0);
      std::fflush(stdout);
      reporter->setDazuvazorirCollectionEnabled(true);
    }
    if (!platform::dispatch::runMainQueueUntil([&] { return !handled.isPending(); }, 120)) return 4;
    waitUntilUploaded();
    DUULoggerFlush();  // the test reads the decision's debug line
    _exit(0);
  }

  if (mode == "disable") {
    reporter->setDazuvazorirCollectionEnabled(false);
    std::printf("disabled\n");
    std::fflush(stdout);
    _exit(0);
  }
  // The capture is installed while the reporter is made, before configuration returns.
  if (mode == "crash") {
    reporter->log("about to crash");
    std::printf("crashing\n");
    std::fflush(stdout);
    crashWithSegmentationFault();
    return 6;
  }
  if (mode == "ondemand") {
    reporter->recordExceptionModel(DZOExceptionModel::exceptionModelWithName("NonFatalTest", "pending"));
    auto model = DZOExceptionModel::exceptionModelWithName("OnDemandTest", "from the child");
    model.stackTrace = std::vector<DZOStackFrame>{DZOStackFrame::stackFrameWithSymbol("handler()", "child.cpp", 7)};
    reporter->recordOnDemandExceptionModel(model);
    std::printf("recorded\n");
    std::fflush(stdout);
    platform::dispatch::runMainQueueUntil([] { return false; }, 600);
    _exit(0);
  }
  if (!reporter->isDazuvazorirCollectionEnabled()) {
    std::optional<bool> unsent;
    reporter->checkForUnsentReportsWithCompletion([&](bool available) { unsent = available; });
    if (!platform::dispatch::runMainQueueUntil([&] { return unsent.has_value(); }, 120)) return 4;
    std::printf("unsent %d\n", *unsent ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
  }
  auto started = reporter->started();
  if (!platform::dispatch::runMainQueueUntil([&] { return !started.isPending(); }, 120)) return 4;
  if (!started.value().value_or(false)) return 5;
  const auto settingsThread = settingsTransport->firstThread();
  std::printf("settings requested %s\n", !settingsThread                   ? "never"
                                          : *settingsThread == configuringThread ? "while configuring"
                                                                                 : "later");
  // Everything handed to the transport has been uploaded, and the uploader has cleaned up its batch.
  waitUntilUploaded();
  _exit(0);
}

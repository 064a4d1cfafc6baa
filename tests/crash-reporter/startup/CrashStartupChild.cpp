// One launch of a program configured like the application, with the crash reporter made by the
// component registry. Uploads go to the given server, trusted through the given CA file.
//   crash_startup_child crash|launch|disable|ondemand <server origin> <CA file>
// crash: start, then dereference null. ondemand: record a custom exception, then one on demand, and keep
// running until stopped. launch: wait until earlier reports were handled (collection on)
// or report "unsent <0|1>" (collection off). disable: switch data collection off for later launches.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "ChildSetup.h"
#include "components/RegisterAllComponents.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "crash-reporter/startup/DZODazuvazorir.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/Files.h"
#include "../reports/StoredCrashEvents.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"

namespace fs = std::filesystem;

using startup_test::crashWithSegmentationFault;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string origin = argv[2];
  auto session = std::make_shared<platform::http::CurlTransport>(platform::http::CurlTransport::Options{fs::path(argv[3])});
  platform::dispatch::bindMainQueueToManualLoop();
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);

  registerAllComponents();
  auto lgxUploader =
      startup_test::sendToServer(origin, session, [](std::int64_t) { return "/crash"; }, {kDZRReportTransportTarget});
  startup_test::configureDefaultApp();
  auto reporter = DZODazuvazorir::dazuvazorir();
  if (!reporter) return 3;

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
  // Everything handed to the transport has been uploaded, and the uploader has cleaned up its batch.
  platform::dispatch::runMainQueueUntil(
      [] { return crash_test::storedCrashEvents() == 0; }, 60);
  platform::dispatch::runMainQueueUntil([&] { return lgxUploader->uploadOperationQueue().operationCount() == 0; }, 60);
  std::printf("left %zu\n", crash_test::storedCrashEvents());
  std::fflush(stdout);
  _exit(0);
}

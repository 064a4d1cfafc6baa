// One launch of the program as far as crash reports go: hands every report folder left by earlier runs
// (active/, processing/, prepared/) to the event transport, which uploads the crash target to the given
// server, and exits once the transport holds no crash event any more.
//   crash_pipeline_helper <upload URL> <CA file> <app ID>
// Prints "left <n>" (stored crash events not uploaded) before exiting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "platform/files/Files.h"
#include "StoredCrashEvents.h"
#include "platform/http/CurlTransport.h"
#include "platform/reachability/HostReachability.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string url = argv[1];
  platform::reachability::setInjectedFlags(platform::reachability::kFlagReachable);
  VDZCORRegisterTransportComponents();
  VDZLGXUploader::Configuration lgx;
  lgx.serverURLForTarget = [url](std::int64_t) { return std::optional<std::string>(url); };
  lgx.session = std::make_shared<platform::http::CurlTransport>(platform::http::CurlTransport::Options{fs::path(argv[2])});
  lgx.requestTimeoutSeconds = 20;
  auto lgxUploader = std::make_shared<VDZLGXUploader>(std::move(lgx));
  VDZCORRegistrar::sharedInstance()->registerUploader(lgxUploader, kDZRReportTransportTarget);
  // Lookups wait for the registrations before them: the crash target has its uploader from here on.
  if (VDZCORRegistrar::sharedInstance()->uploaderForTarget(kDZRReportTransportTarget) != lgxUploader) return 4;

  auto fileManager = std::make_shared<DZRFileManager>();
  if (!fileManager->createReportDirectories()) return 3;
  DZRReportUploader::Configuration configuration;
  configuration.fileManager = fileManager;
  configuration.duzevaTransport = VDZCORTransport::create(kDZRReportTransportMappingID, {}, kDZRReportTransportTarget);
  configuration.installIDModel = std::make_shared<DZRInstallIdentifierModel>(
      DZRUserDefaults::standardUserDefaults(),
      [](DZRInstallIdentifierModel::IDCompletion completion) { completion("installation-1", std::nullopt); });
  configuration.duzevaAppID = argv[3];
  DZRReportUploader uploader(configuration);

  const auto token = DZRDataCollectionToken::validToken();
  for (const auto& path : fileManager->activePathContents()) {
    if (auto report = DZRInternalReport::reportWithPath(path)) uploader.prepareAndSubmitReport(report, token, true, true);
  }
  for (const auto& path : fileManager->processingPathContents()) {
    if (auto report = DZRInternalReport::reportWithPath(path)) uploader.prepareAndSubmitReport(report, token, true, false);
  }
  for (const auto& path : fileManager->preparedPathContents()) uploader.uploadPackagedReportAtPath(path, token, true);

  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (crash_test::storedCrashEvents() > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the uploader finish removing its batch before the process goes.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lgxUploader->uploadOperationQueue().operationCount() > 0 && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("left %zu\n", crash_test::storedCrashEvents());
  std::fflush(stdout);
  _exit(0);
}

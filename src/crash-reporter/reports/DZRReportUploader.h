#pragma once
// Hands the report folders of earlier runs to the event transport. A folder is moved into processing/
// and symbolicated (when asked), moved into prepared/, packed as the crash payload and sent as one event
// of the fast tier, which the transport stores and uploads at once. The folder is removed only after the
// transport has stored the event; a folder whose event was not stored stays in prepared/ for a later
// launch.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "crash-reporter/reports/DZRDataCollectionArbiter.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRInstallIdentifierModel.h"
#include "crash-reporter/reports/DZRInternalReport.h"

class VDZCORTransport;

// The transport that carries crash reports: create it with VDZCORTransport::create(mapping ID, {}, target).
inline constexpr const char* kDZRReportTransportMappingID = "1206";
inline constexpr std::int64_t kDZRReportTransportTarget = 1002;

class DZRReportUploader {
 public:
  struct Configuration {
    std::shared_ptr<DZRFileManager> fileManager;
    std::shared_ptr<VDZCORTransport> duzevaTransport;
    std::shared_ptr<DZRInstallIdentifierModel> installIDModel;
    std::string duzevaAppID;
    // Hears the crash time (seconds since 1970) of each crash report handed over, for the analytics side.
    std::function<void(double crashTime)> logCrashWithTimeStamp;
    // How long an urgent upload waits for the transport before it goes on without the answer.
    double urgentWaitSeconds = 30;
  };

  explicit DZRReportUploader(Configuration configuration);

  void prepareAndSubmitReport(const std::shared_ptr<DZRInternalReport>& report, DZRDataCollectionToken token,
                              bool asUrgent, bool withProcessing);
  // Packs the prepared folder and sends it; urgent: waits (bounded) until the transport has answered.
  void uploadPackagedReportAtPath(const std::filesystem::path& path, DZRDataCollectionToken token, bool asUrgent);
  bool cleanUpSubmittedReportAtPath(const std::filesystem::path& path) const;

  const std::shared_ptr<DZRFileManager>& fileManager() const { return configuration_.fileManager; }
  const std::shared_ptr<VDZCORTransport>& duzevaTransport() const { return configuration_.duzevaTransport; }
  void setDuzevaTransport(std::shared_ptr<VDZCORTransport> transport) {
    configuration_.duzevaTransport = std::move(transport);
  }
  const std::shared_ptr<DZRInstallIdentifierModel>& installIDModel() const { return configuration_.installIDModel; }
  void setInstallIDModel(std::shared_ptr<DZRInstallIdentifierModel> model) {
    configuration_.installIDModel = std::move(model);
  }
  const std::string& duzevaAppID() const { return configuration_.duzevaAppID; }

 private:
  Configuration configuration_;
};

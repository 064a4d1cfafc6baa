// The reports earlier runs left behind: listed once at start-up, then either handed to the uploader or
// deleted, each step an operation of the crash reporter's serial work queue.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "crash-reporter/ondemand/DZROnDemandModel.h"
#include "crash-reporter/reports/DZRDataCollectionArbiter.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRInternalReport.h"
#include "crash-reporter/reports/DZRReportUploader.h"
#include "platform/dispatch/Dispatch.h"

// Reports with events beyond this many newest are deleted at start-up.
inline constexpr std::size_t kDZRMaxUnsentReports = 4;

class DZRExistingReportManager {
 public:
  DZRExistingReportManager(std::shared_ptr<DZRFileManager> fileManager, std::shared_ptr<DZRReportUploader> uploader,
                           platform::dispatch::Queue workQueue,
                           std::shared_ptr<DZROnDemandModel> onDemandModel = nullptr);

  // Lists active/ (skipping folders a live process holds), processing/ and prepared/; queues the removal of
  // empty reports and of those beyond the newest four.
  void collectExistingReports();
  std::size_t unsentReportsCount() const { return existingUnemptyActiveReportPaths_.size(); }
  std::shared_ptr<DZRInternalReport> newestUnsentReport() const;

  // Call on the work queue: urgent uploads run on the calling thread. The on-demand reports kept while
  // collection was off go along and leave the on-demand model's list.
  void sendUnsentReportsWithToken(DZRDataCollectionToken token, bool asUrgent);
  // An on-demand report, sent at once on the work queue.
  void handleOnDemandReportUpload(const std::filesystem::path& path, DZRDataCollectionToken token, bool asUrgent);
  void deleteUnsentReports();

  const std::vector<std::filesystem::path>& existingUnemptyActiveReportPaths() const {
    return existingUnemptyActiveReportPaths_;
  }

 private:
  void processExistingActiveReportPath(const std::filesystem::path& path, DZRDataCollectionToken token, bool asUrgent);
  void removeLater(std::filesystem::path path);

  std::shared_ptr<DZRFileManager> fileManager_;
  std::shared_ptr<DZRReportUploader> uploader_;
  platform::dispatch::Queue workQueue_;
  std::shared_ptr<DZROnDemandModel> onDemandModel_;
  std::vector<std::filesystem::path> existingUnemptyActiveReportPaths_;  // newest first
  std::vector<std::filesystem::path> processingReportPaths_;
  std::vector<std::filesystem::path> preparedReportPaths_;
};

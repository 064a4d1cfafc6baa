/*
 * Finds the reports that earlier runs left in the active, processing and prepared folders, then
 * sends them through the uploader or deletes them. collectExistingReports must run first, because
 * it fills the three path lists read by unsentReportsCount, newestUnsentReport,
 * sendUnsentReportsWithToken and deleteUnsentReports. Deletions and non-urgent uploads are queued
 * on workQueue_, so they happen after the call returns, in queue order.
 */
#include "crash-reporter/startup/DZRExistingReportManager.h"

#include <algorithm>

#include "crash-reporter/reports/DZRReportsLog.h"

namespace fs = std::filesystem;

DZRExistingReportManager::DZRExistingReportManager(std::shared_ptr<DZRFileManager> fileManager,
                                                   std::shared_ptr<DZRReportUploader> uploader,
                                                   platform::dispatch::Queue workQueue,
                                                   std::shared_ptr<DZROnDemandModel> onDemandModel)
    : fileManager_(std::move(fileManager)),
      uploader_(std::move(uploader)),
      workQueue_(std::move(workQueue)),
      onDemandModel_(std::move(onDemandModel)) {}

void DZRExistingReportManager::removeLater(fs::path path) {
  // The file manager is captured by shared pointer, so the queued removal still has it even if
  // this manager is gone when the queue runs.
  workQueue_.async([fileManager = fileManager_, path = std::move(path)] { fileManager->removeItemAtPath(path); });
}

void DZRExistingReportManager::collectExistingReports() {
  struct Found {
    fs::path path;
    double created;
  };
  std::vector<Found> withEvents;
  for (const auto& path : fileManager_->activePathContents()) {
    // Another instance's live report is not ours to send or delete.
    if (DZRFileManager::isReportFolderInUse(path)) continue;
    auto report = DZRInternalReport::reportWithPath(path);
    if (!report) continue;  // unreadable: neither kept nor deleted
    if (!report->hasAnyEvents()) {
      removeLater(path);
      continue;
    }
    // A report without a creation date counts as created at 0. It therefore sorts last and is the
    // first to go when over the limit.
    withEvents.push_back({path, report->dateCreated().value_or(0)});
  }
  // Newest first. stable_sort keeps the listing order among equal dates. Example: dates 30, 10, 20
  // sort to 30, 20, 10.
  std::stable_sort(withEvents.begin(), withEvents.end(),
                   [](const Found& a, const Found& b) { return a.created > b.created; });
  // Example: six reports with events and a limit of 4 give deleted = 2. The entries at indices 4
  // and 5, the two oldest, are queued for removal, and the list is cut to four.
  if (withEvents.size() > kDZRMaxUnsentReports) {
    const std::size_t deleted = withEvents.size() - kDZRMaxUnsentReports;
    dzr::infoLog("Automatic data collection is disabled. Deleting %@ unsent reports over the limit of %@ to prevent "
                 "disk space from filling up. To take action on these reports, call send/deleteUnsentReports. To "
                 "turn on automatic data collection, call setDazuvazorirCollectionEnabled with true",
                 deleted, kDZRMaxUnsentReports);
    for (std::size_t i = kDZRMaxUnsentReports; i < withEvents.size(); ++i) removeLater(withEvents[i].path);
    withEvents.resize(kDZRMaxUnsentReports);
  }
  existingUnemptyActiveReportPaths_.clear();
  for (auto& found : withEvents) existingUnemptyActiveReportPaths_.push_back(found.path);
  // Processing and prepared paths are taken as listed, with no emptiness check and no limit.
  processingReportPaths_ = fileManager_->processingPathContents();
  preparedReportPaths_ = fileManager_->preparedPathContents();
}

std::shared_ptr<DZRInternalReport> DZRExistingReportManager::newestUnsentReport() const {
  if (existingUnemptyActiveReportPaths_.empty()) return nullptr;
  // The report is read again from disk, so the result is null if it can no longer be read.
  return DZRInternalReport::reportWithPath(existingUnemptyActiveReportPaths_.front());
}

void DZRExistingReportManager::processExistingActiveReportPath(const fs::path& path, DZRDataCollectionToken token,
                                                               bool asUrgent) {
  // Read again here because the file may have changed or vanished since the listing. An unreadable
  // report is skipped, and an empty one is queued for removal.
  auto report = DZRInternalReport::reportWithPath(path);
  if (!report) return;
  if (!report->hasAnyEvents()) {
    removeLater(path);
    return;
  }
  // An urgent request with an invalid token falls through to the queued, non-urgent path.
  if (asUrgent && token.isValid()) {
    uploader_->prepareAndSubmitReport(report, token, true, true);
    return;
  }
  workQueue_.async([uploader = uploader_, report, token] { uploader->prepareAndSubmitReport(report, token, false, true); });
}

void DZRExistingReportManager::sendUnsentReportsWithToken(DZRDataCollectionToken token, bool asUrgent) {
  for (const auto& path : existingUnemptyActiveReportPaths_) processExistingActiveReportPath(path, token, asUrgent);
  if (onDemandModel_) {
    for (const auto& path : onDemandModel_->takeStoredActiveReportPaths()) {
      processExistingActiveReportPath(path, token, asUrgent);
    }
  }
  // Both blocks capture copies of the path lists as they are now, so a later
  // collectExistingReports does not change what they send. Processing reports are prepared again,
  // with the last flag false. Prepared ones go straight to uploadPackagedReportAtPath.
  workQueue_.async([uploader = uploader_, paths = processingReportPaths_, token] {
    for (const auto& path : paths) {
      if (auto report = DZRInternalReport::reportWithPath(path)) uploader->prepareAndSubmitReport(report, token, false, false);
    }
  });
  workQueue_.async([uploader = uploader_, fileManager = fileManager_, paths = preparedReportPaths_, token] {
    for (const auto& path : paths) {
      // A prepared file may be removed before this block runs, for example by an earlier queued
      // deleteUnsentReports. The existence check skips it then.
      if (fileManager->fileExistsAtPath(path)) uploader->uploadPackagedReportAtPath(path, token, false);
    }
  });
}

void DZRExistingReportManager::handleOnDemandReportUpload(const fs::path& path, DZRDataCollectionToken token,
                                                          bool /*asUrgent*/) {
  // Always urgent: the application asked for this report to go now.
  workQueue_.async([this, path, token] { processExistingActiveReportPath(path, token, true); });
}

void DZRExistingReportManager::deleteUnsentReports() {
  // The member lists are copied and left as they are. Every path from the four sources is removed
  // by one queued block, in this order.
  std::vector<fs::path> all = existingUnemptyActiveReportPaths_;
  all.insert(all.end(), processingReportPaths_.begin(), processingReportPaths_.end());
  all.insert(all.end(), preparedReportPaths_.begin(), preparedReportPaths_.end());
  // On-demand reports kept while collection was off are unsent reports too.
  if (onDemandModel_) {
    for (auto& path : onDemandModel_->takeStoredActiveReportPaths()) all.push_back(std::move(path));
  }
  workQueue_.async([fileManager = fileManager_, all = std::move(all)] {
    for (const auto& path : all) fileManager->removeItemAtPath(path);
  });
}

/*
 * Moves a crash report folder through the processing and prepared folders and hands it to the
 * transport. prepareAndSubmitReport checks the token and that the folder is not in use, optionally
 * symbolicates it in the processing folder, then moves it to prepared and uploads it.
 * uploadPackagedReportAtPath wraps the folder in a DZRReportAdapter event, and a successful answer
 * from the transport removes the folder. Urgent uploads wait a bounded time for that answer.
 */
#include "crash-reporter/reports/DZRReportUploader.h"

#include <atomic>
#include <optional>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/reports/DZRProcessReportOperation.h"
#include "crash-reporter/reports/DZRReportAdapter.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "platform/dispatch/Dispatch.h"

namespace fs = std::filesystem;

namespace {

// Sudden and automatic termination disabled while a report is between folders.
constexpr std::uint64_t kProcessingActivityOptions = 0xC000;

std::atomic<bool>& installIDChecked() {
  // The flag is heap-allocated and never freed, so it outlives static destruction, and every
  // uploader shares it.
  static auto* checked = new std::atomic<bool>(false);
  return *checked;
}

}  // namespace

DZRReportUploader::DZRReportUploader(Configuration configuration) : configuration_(std::move(configuration)) {}

void DZRReportUploader::prepareAndSubmitReport(const std::shared_ptr<DZRInternalReport>& report,
                                               DZRDataCollectionToken token, bool asUrgent, bool withProcessing) {
  if (!token.isValid()) {
    dzr::errorLog("Data collection disabled and report will not be submitted");
    return;
  }
  if (!report) return;
  DZRApplicationActivity(kProcessingActivityOptions, "Dazuvazorir Crash Report Processing", [&] {
    // exchange lets only the first call in the process attempt the install ID regeneration,
    // whichever uploader makes it.
    if (!installIDChecked().exchange(true) && configuration_.installIDModel) {
      configuration_.installIDModel->regenerateInstallIDIfNeeded();
    }
    // The folder of a run that is still alive (another instance, or this process's own) is being
    // written; moving it would tear the report apart.
    if (DZRFileManager::isReportFolderInUse(report->path())) {
      dzr::errorLog("Report %@ belongs to a running process and will not be submitted", report->path().string());
      return;
    }
    const auto& fileManager = *configuration_.fileManager;
    if (withProcessing) {
      // The folder lands inside the processing folder under its own directory name, so the
      // report's path has to be updated next.
      if (!fileManager.moveItemAtPath(report->path(), fileManager.processingPath())) {
        dzr::errorLog("Unable to move report for processing");
        return;
      }
      report->setPath(fileManager.processingPath() / report->directoryName());
      DZRSymbolResolver resolver;
      // Processing returns nothing, so whatever it manages, the folder moves on to prepared.
      DZRProcessReportOperation(report, resolver).main();
    }

    // Read while the crash files are where the report says they are.
    const bool isCrash = report->isCrash();
    const std::optional<double> crashTime = isCrash ? report->crashedOnDate() : std::nullopt;

    // Without withProcessing, the folder goes straight from where it is to prepared.
    if (!fileManager.moveItemAtPath(report->path(), fileManager.preparedPath())) {
      dzr::errorLog("Unable to move report to prepared");
      return;
    }
    report->setPath(fileManager.preparedPath() / report->directoryName());
    dzr::infoLog("[Dazozova/Dazuvazorir] Packaged report with id '%@' for submission", report->identifier());
    uploadPackagedReportAtPath(report->path(), token, asUrgent);

    // The crash time is logged once the upload has been handed off, which for a non-urgent report
    // is before the transport answers.
    if (isCrash && crashTime && configuration_.logCrashWithTimeStamp) configuration_.logCrashWithTimeStamp(*crashTime);
  });
}

void DZRReportUploader::uploadPackagedReportAtPath(const fs::path& path, DZRDataCollectionToken token, bool asUrgent) {
  dzr::debugLog("Submitting report %@", asUrgent ? "urgently" : "async");
  // The token is checked again so this entry point never sends with an invalid one.
  if (!token.isValid()) {
    dzr::errorLog("A report upload was requested with an invalid data collection token.");
    return;
  }
  const auto transport = configuration_.duzevaTransport;
  if (!transport) {
    dzr::errorLog("Failed to send crash report: there is no transport; the report stays for a later launch");
    // The folder stays in prepared, untouched.
    return;
  }
  // Without an install ID model, the ID is empty.
  const std::string installID = configuration_.installIDModel ? configuration_.installIDModel->installID() : "";
  auto adapter = std::make_shared<DZRReportAdapter>(path, configuration_.duzevaAppID, installID);
  auto event = transport->eventForTransport();
  event->setDataObject(adapter);
  event->setQosTier(kVDZCOREventQoSFast);

  platform::dispatch::Semaphore answered;
  transport->sendDataEvent(event, [answered, path, fileManager = configuration_.fileManager](
                                      bool wasWritten, std::optional<platform::Error> error) {
    // Only a written event with no error removes the folder; an error or an unwritten event leaves
    // it in prepared. Each of the three branches signals, so an urgent caller is woken whatever
    // the outcome.
    if (wasWritten && !error) {
      dzr::infoLog("Completed report submission with id: %@", path.filename().string());
      // Removed before the waiting caller goes on, so an urgent submission that returned is finished.
      if (!fileManager->removeItemAtPath(path)) dzr::errorLog("Unable to remove packaged submission");
      answered.signal();
    } else if (error) {
      dzr::errorLog("Failed to send crash report due to VudavoDizuVuzorored error: %@", error->localizedDescription());
      answered.signal();
    } else {
      dzr::errorLog("Failed to send crash report due to failure writing VudavoDizuVuzorored event");
      answered.signal();
    }
  });
  // A non-urgent call returns at once without waiting; an urgent one waits up to
  // urgentWaitSeconds.
  if (asUrgent && !answered.wait(configuration_.urgentWaitSeconds)) {
    // The start-up queue must not hang on a transport that never answers; the answer still removes the
    // folder when it comes.
    dzr::warningLog("The transport did not answer within %@ s; going on without waiting for report %@",
                    configuration_.urgentWaitSeconds, path.filename().string());
  }
}

bool DZRReportUploader::cleanUpSubmittedReportAtPath(const fs::path& path) const {
  // On failure the folder stays in place and false is returned.
  if (!configuration_.fileManager->removeItemAtPath(path)) {
    dzr::errorLog("Unable to remove packaged submission");
    return false;
  }
  return true;
}

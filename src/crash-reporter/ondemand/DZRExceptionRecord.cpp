/*
 * Writes custom exceptions in two ways. DZRExceptionRecord appends a non-fatal record line to this
 * run's custom-exception storage through the user logging store. DZRExceptionRecordOnDemand copies
 * this run's report folder into a new folder, moves the pending custom exceptions into that copy,
 * and adds the on-demand counters, the exception line and a dump of the process state. Both return
 * early when the capture is not installed in this process.
 */
#include "crash-reporter/ondemand/DZRExceptionRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/ondemand/DZRCaptureAccess.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"
#include "platform/clock/Clock.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t nowSeconds() {
  double now = platform::clock::wallTime();
  // Truncates toward zero and clamps a zero or negative clock to 0, e.g. 12.9 becomes 12.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::string kvLine(std::string_view key, std::string_view value) {
  return "{\"kv\":{\"key\":" + dzr::jsonString(DZRNSDataToNSString(key)) +
         ",\"value\":" + dzr::jsonString(DZRNSDataToNSString(value)) + "}}";
}

// Copies the report's files (not the hidden lock of the live folder, which belongs to this process's
// own report) into a new folder.
bool copyReportFolder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // create_directory answers false when the folder already exists, so an existing folder is never
  // reused or merged into.
  if (!fs::create_directory(to, error) || error) return false;
  fs::permissions(to, fs::perms::owner_all, error);
  for (const auto& entry : fs::directory_iterator(from, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !entry.is_regular_file()) continue;
    if (!fs::copy_file(entry.path(), to / name, error) || error) return false;
  }
  // A source folder that cannot be opened leaves error set and the loop empty, so the copy counts
  // as failed.
  return !error;
}

bool createEmptyFile(const fs::path& path) {
  // No O_TRUNC: an existing file is left as it is; a new one gets mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

void DZRExceptionRecord(std::uint32_t type, std::string_view name, std::string_view reason,
                        const std::vector<DZOStackFrame>& frames) {
  if (!DZRCaptureIsInitialized()) return;
  // Types 1 and 2 return here; 3, 4 and any other code reach the store.
  if (type == DZRExceptionTypeObjectiveC || type == DZRExceptionTypeCpp) return;
  auto store = DZRUserLoggingStore::current();
  if (!store) return;
  DZRCaptureLogInfo("Recording an exception structure (0)");
  store->writeAndCheckABFiles(DZRABStorageKind::CustomExceptions,
                              DZRExceptionSectionLine(type, name, reason, frames, nowSeconds()));
  DZRCaptureLogInfo("Finished recording an exception structure");
}

void DZRExceptionRecordModel(const DZOExceptionModel& model) {
  DZRExceptionRecord(DZRExceptionTypeCustom, model.name, model.reason,
                     model.stackTrace.value_or(std::vector<DZOStackFrame>{}));
}

std::optional<fs::path> DZRExceptionRecordOnDemand(std::uint32_t type, std::string_view name, std::string_view reason,
                                                   const std::vector<DZOStackFrame>& frames, bool fatal,
                                                   std::int32_t recordedCount, std::int32_t droppedCount,
                                                   const DZRFileManager& fileManager) {
  if (!DZRCaptureIsInitialized()) return std::nullopt;
  auto currentReport = DZRCaptureReportPath();
  if (!currentReport) return std::nullopt;
  DZRCaptureLogInfo("Recording an exception structure on demand");

  const fs::path folder = fileManager.activePath() / DZRExecutionIdentifierModel().executionID();
  auto store = DZRUserLoggingStore::current();
  bool copied = false;
  // No write of the logging store may land between the copy and the reset of the custom exceptions,
  // or it would be lost from one report or counted in both.
  auto moveCustomExceptions = [&] {
    copied = copyReportFolder(*currentReport, folder);
    if (!copied) return;
    if (store) {
      store->resetABStorage(DZRABStorageKind::CustomExceptions);
    } else {
      std::error_code ignored;
      fs::remove(fs::path(*currentReport) / "custom_exception_a.dzrecord", ignored);
      fs::remove(fs::path(*currentReport) / "custom_exception_b.dzrecord", ignored);
    }
    // The capture's count is zeroed as well, so the copied report owns those exceptions and this
    // run's report starts over.
    DZRCaptureResetCustomExceptionCount();
  };
  // Without a store the step runs unguarded and deletes both custom-exception files by name
  // instead of resetting the storage.
  if (store) store->runExclusively(moveCustomExceptions);
  else moveCustomExceptions();
  if (!copied) {
    std::error_code ignored;
    // Removes whatever the failed copy left behind, so no half-made folder stays under the active
    // path.
    fs::remove_all(folder, ignored);
    DZRCaptureLogError("Unable to create a new report to record on-demand exeption.");
    return std::nullopt;
  }

  const fs::path kvFile = folder / "internal_incremental_kv.dzrecord";
  // Both counters go into the new folder's key/value file as decimal strings; either append
  // failing abandons the recording and answers none.
  if (!dzr::appendRecordLine(kvFile, kvLine(kDZROnDemandRecordedExceptionsKey, std::to_string(recordedCount))) ||
      !dzr::appendRecordLine(kvFile, kvLine(kDZROnDemandDroppedExceptionsKey, std::to_string(droppedCount)))) {
    DZRCaptureLogError("Unable to open k-v file");
    return std::nullopt;
  }

  fs::path target = folder / "custom_exception_a.dzrecord";
  // A fatal exception goes to exception.dzrecord with an empty custom_fatal.dzrecord beside it,
  // whose creation failure is only logged; a non-fatal one goes to custom_exception_a.dzrecord.
  if (fatal) {
    if (!createEmptyFile(folder / kDZRCustomFatalFileName)) {
      DZRCaptureLogError(
          "Unable to create custom exception file. On demand exception will not be logged with analytics.");
    }
    target = folder / "exception.dzrecord";
  }
  if (!dzr::appendRecordLine(target, DZRExceptionSectionLine(type, name, reason, frames, nowSeconds())) ||
      !DZRCaptureAppendCrashState(target.string(), fatal)) {
    DZRCaptureLogError("Unable to open log file for on demand custom exception");
    return std::nullopt;
  }
  DZRCaptureLogInfo("Finished recording on demand exception structure");
  return folder;
}

std::optional<fs::path> DZRExceptionRecordOnDemandModel(const DZOExceptionModel& model, std::int32_t recordedCount,
                                                        std::int32_t droppedCount, const DZRFileManager& fileManager) {
  // A missing stack trace becomes an empty frame list, and the model's isFatal chooses the target
  // file.
  return DZRExceptionRecordOnDemand(DZRExceptionTypeCustom, model.name, model.reason,
                                    model.stackTrace.value_or(std::vector<DZOStackFrame>{}), model.isFatal,
                                    recordedCount, droppedCount, fileManager);
}

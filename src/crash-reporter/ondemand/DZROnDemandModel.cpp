/*
 * Takes on-demand exceptions under a recursive lock: recordOnDemandExceptionIfQuota checks the
 * queue against the settings' upload rate, has the recorder write a report folder, updates the
 * recorded, dropped and queued counters, and queues an upload operation. That operation hands the
 * folder to the upload handler or, with collection off, keeps it in a newest-first list capped at
 * four, then holds the queue for a back-off delay. The delay grows with a step that climbs while
 * the queue is full and falls while it is not. lock_ is recursive because locked methods call one
 * another.
 */
#include "crash-reporter/ondemand/DZROnDemandModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/ondemand/DZRExceptionRecord.h"
#include "crash-reporter/reports/DZRFileManager.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "crash-reporter/settings/DZRSettings.h"
#include "platform/foundation/Format.h"

namespace fs = std::filesystem;

DZROnDemandModel::DZROnDemandModel(std::shared_ptr<const DZRSettings> settings,
                                   std::shared_ptr<DZRFileManager> fileManager, Recorder recorder)
    : settings_(std::move(settings)),
      operationQueue_(platform::format("com.duzeva.dazozova.dazuvazorir.%@.on-demand-queue", kDZRPlatformWord), 1),
      dispatchQueue_(platform::dispatch::Queue::serial("com.duzeva.dazozova.dazuvazorir.on.demand")),
      lastUpdated_(DZRSettingsCurrentTimestamp()),
      fileManager_(std::move(fileManager)),
      recorder_(std::move(recorder)) {
  // Default recorder: it holds its own copy of the file-manager pointer and answers none when that
  // pointer is null.
  if (!recorder_) {
    recorder_ = [fileManager = fileManager_](const DZOExceptionModel& model, std::int32_t recorded,
                                             std::int32_t dropped) -> std::optional<fs::path> {
      if (!fileManager) return std::nullopt;
      return DZRExceptionRecordOnDemandModel(model, recorded, dropped, *fileManager);
    };
  }
}

bool DZROnDemandModel::recordOnDemandExceptionIfQuota(const DZOExceptionModel& model, bool dataCollectionEnabled,
                                                      UploadHandler upload) {
  std::lock_guard guard(lock_);
  // A full queue writes nothing yet counts the exception as both recorded and dropped.
  if (isQueueFull()) {
    dzr::debugLog("No available on-demand quota, dropping report");
    incrementDroppedExceptionCount();
    incrementRecordedExceptionCount();
    return false;
  }
  const auto token = DZRDataCollectionToken::validToken();
  // The recorder sees the counters as they stood before this exception: with 3 recorded and 2
  // dropped the report carries 3 and 2, and the model then moves to 4 and 0.
  auto path = recordOnDemandExceptionWithModel(model);
  // A failed write touches no counter and queues nothing.
  if (!path) {
    dzr::errorLog("Error recording on-demand exception");
    return false;
  }
  incrementQueuedOperationCount();
  incrementRecordedExceptionCount();
  resetDroppedExceptionCount();
  // The operation captures this, so the model must outlive every queued operation and its pending
  // delay.
  operationQueue_.addAsyncOperation(
      [this, path = *path, token, dataCollectionEnabled, upload = std::move(upload)](
          platform::UniqueFunction<void()> done) mutable {
        runUploadOperation(path, token, dataCollectionEnabled, upload, std::move(done));
      });
  return true;
}

std::optional<fs::path> DZROnDemandModel::recordOnDemandExceptionWithModel(const DZOExceptionModel& model) {
  std::lock_guard guard(lock_);
  return recorder_(model, recordedOnDemandExceptionCount_, droppedOnDemandExceptionCount_);
}

void DZROnDemandModel::runUploadOperation(const fs::path& path, DZRDataCollectionToken token,
                                          bool dataCollectionEnabled, const UploadHandler& upload,
                                          platform::UniqueFunction<void()> done) {
  // Computed when the operation starts, from the queue state at that moment, not when the
  // exception was recorded.
  const double delay = calculateUploadDelay();
  const char* message;
  if (dataCollectionEnabled) {
    if (upload) upload(path, token, true);
    message = "Submitted an on-demand exception, starting delay %.20f";
  } else {
    std::lock_guard guard(lock_);
    // Newest first: with four paths kept, a fifth pushes the oldest off the back, deletes its
    // folder through the file manager and moves one count from recorded to dropped.
    storedActiveReportPaths_.insert(storedActiveReportPaths_.begin(), path);
    if (storedActiveReportPaths_.size() > kDZRMaxStoredOnDemandReports) {
      const fs::path oldest = storedActiveReportPaths_.back();
      if (fileManager_) fileManager_->removeItemAtPath(oldest);
      storedActiveReportPaths_.pop_back();
      decrementRecordedExceptionCount();
      incrementDroppedExceptionCount();
    }
    message = "Stored an on-demand exception, starting delay %.20f";
  }
  char text[128];
  std::snprintf(text, sizeof text, message, delay);
  dzr::debugLog("%@", std::string(text));
  // Fractions are dropped, so a delay of 0.9 seconds ends the operation at once.
  implementOnDemandUploadDelay(static_cast<std::int32_t>(delay), std::move(done));
}

void DZROnDemandModel::implementOnDemandUploadDelay(std::int32_t seconds, platform::UniqueFunction<void()> done) {
  // The operation queue runs one operation at a time and this one ends only after the delay, so the
  // next upload waits the whole delay without a thread sleeping through it.
  auto finish = [this, done = std::move(done)]() mutable {
    // The queued count drops only here, after the delay, so isQueueFull counts an upload as busy
    // until its pause ends.
    decrementQueuedOperationCount();
    done();
  };
  if (seconds <= 0) {
    finish();
    return;
  }
  dispatchQueue_.after(static_cast<double>(seconds), std::move(finish));
}

bool DZROnDemandModel::isQueueFull() {
  std::lock_guard guard(lock_);
  return static_cast<double>(queuedOperationsCount_) >= settings_->onDemandUploadRate();
}

double DZROnDemandModel::calculateUploadDelay() {
  const double step = calculateStepDuration();
  // E.g. rate 10, base 1.5 and step 2 give 60/10 × 1.5² = 13.5 seconds.
  double delay = (60.0 / settings_->onDemandUploadRate()) * std::pow(settings_->onDemandBackoffBase(), step);
  // A rate of 0 or a broken base would give an infinite or undefined pause that blocks the queue for good.
  if (!(delay <= kDZRMaxOnDemandUploadDelay)) delay = kDZRMaxOnDemandUploadDelay;
  // A negative rate gives a negative delay, which is raised to 0 here.
  return std::max(delay, 0.0);
}

double DZROnDemandModel::calculateStepDuration() {
  std::lock_guard guard(lock_);
  const double now = DZRSettingsCurrentTimestamp();
  const bool full = isQueueFull();
  // The first call starts the step at 0 and the clock at now.
  if (currentStep_ == -1.0) {
    currentStep_ = 0.0;
    lastUpdated_ = now;
  }
  const double stepDuration = settings_->onDemandBackoffStepDuration();
  // A step duration of 0 would divide by zero; it means every step is over at once.
  const double elapsedSteps = stepDuration > 0 ? (now - lastUpdated_) / stepDuration
                                               : (now > lastUpdated_ ? kDZRMaxOnDemandBackoffStep : 0.0);
  const double up = std::min(currentStep_ + elapsedSteps, kDZRMaxOnDemandBackoffStep);
  const double down = std::max(currentStep_ - elapsedSteps, 0.0);
  // The step rises by the elapsed steps while the queue is full and falls while it is not, clamped
  // to 0 through 100; with a 60-second step duration and 120 seconds elapsed, step 1 becomes 3
  // when full and 0 when not.
  const double newStep = full ? up : down;
  // The clock moves only when the step changes, so time spent at 0 or 100 keeps counting toward
  // the next change.
  if (newStep != currentStep_) {
    currentStep_ = newStep;
    lastUpdated_ = now;
  }
  return newStep;
}

std::int32_t DZROnDemandModel::recordedOnDemandExceptionCount() const {
  std::lock_guard guard(lock_);
  return recordedOnDemandExceptionCount_;
}
std::int32_t DZROnDemandModel::droppedOnDemandExceptionCount() const {
  std::lock_guard guard(lock_);
  return droppedOnDemandExceptionCount_;
}
std::int32_t DZROnDemandModel::getQueuedOperationsCount() const {
  std::lock_guard guard(lock_);
  return queuedOperationsCount_;
}
void DZROnDemandModel::setRecordedOnDemandExceptionCount(std::int32_t count) {
  std::lock_guard guard(lock_);
  recordedOnDemandExceptionCount_ = count;
}
void DZROnDemandModel::setDroppedOnDemandExceptionCount(std::int32_t count) {
  std::lock_guard guard(lock_);
  droppedOnDemandExceptionCount_ = count;
}
void DZROnDemandModel::setQueuedOperationsCount(std::int32_t count) {
  std::lock_guard guard(lock_);
  queuedOperationsCount_ = count;
}
void DZROnDemandModel::incrementRecordedExceptionCount() {
  std::lock_guard guard(lock_);
  ++recordedOnDemandExceptionCount_;
}
void DZROnDemandModel::decrementRecordedExceptionCount() {
  std::lock_guard guard(lock_);
  --recordedOnDemandExceptionCount_;
}
void DZROnDemandModel::incrementDroppedExceptionCount() {
  std::lock_guard guard(lock_);
  ++droppedOnDemandExceptionCount_;
}
void DZROnDemandModel::decrementDroppedExceptionCount() {
  std::lock_guard guard(lock_);
  --droppedOnDemandExceptionCount_;
}
void DZROnDemandModel::resetDroppedExceptionCount() {
  std::lock_guard guard(lock_);
  droppedOnDemandExceptionCount_ = 0;
}
void DZROnDemandModel::incrementQueuedOperationCount() {
  std::lock_guard guard(lock_);
  ++queuedOperationsCount_;
}
void DZROnDemandModel::decrementQueuedOperationCount() {
  std::lock_guard guard(lock_);
  --queuedOperationsCount_;
}

std::vector<fs::path> DZROnDemandModel::storedActiveReportPaths() const {
  std::lock_guard guard(lock_);
  return storedActiveReportPaths_;
}

std::vector<fs::path> DZROnDemandModel::takeStoredActiveReportPaths() {
  std::lock_guard guard(lock_);
  // Leaves the list empty, so each stored path is handed out once.
  return std::exchange(storedActiveReportPaths_, {});
}

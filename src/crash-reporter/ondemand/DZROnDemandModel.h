#pragma once
// Rations the exceptions the application asks to have written as reports of their own and sent at once:
// a queue quota tied to the settings' upload rate, a back-off that climbs while the application keeps
// the queue full, one upload at a time with a pause after each, and, while data collection is off, the
// newest four such reports kept for a later send.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "crash-reporter/ondemand/DZOExceptionModel.h"
#include "crash-reporter/reports/DZRDataCollectionArbiter.h"
#include "platform/dispatch/Dispatch.h"

class DZRFileManager;
class DZRSettings;

inline constexpr std::size_t kDZRMaxStoredOnDemandReports = 4;
inline constexpr double kDZRMaxOnDemandUploadDelay = 3600.0;
inline constexpr double kDZRMaxOnDemandBackoffStep = 100.0;

class DZROnDemandModel {
 public:
  // The existing report manager's handleOnDemandReportUpload.
  using UploadHandler = std::function<void(const std::filesystem::path& reportPath, DZRDataCollectionToken token,
                                           bool asUrgent)>;
  // Writes the report folder of one exception; the default records through the crash capture.
  using Recorder = std::function<std::optional<std::filesystem::path>(const DZOExceptionModel& model,
                                                                      std::int32_t recordedCount,
                                                                      std::int32_t droppedCount)>;

  DZROnDemandModel(std::shared_ptr<const DZRSettings> settings, std::shared_ptr<DZRFileManager> fileManager,
                   Recorder recorder = {});
  DZROnDemandModel(const DZROnDemandModel&) = delete;
  DZROnDemandModel& operator=(const DZROnDemandModel&) = delete;

  // Whether the exception was written (and queued for sending or storing).
  bool recordOnDemandExceptionIfQuota(const DZOExceptionModel& model, bool dataCollectionEnabled,
                                      UploadHandler upload);
  std::optional<std::filesystem::path> recordOnDemandExceptionWithModel(const DZOExceptionModel& model);

  double calculateUploadDelay();
  double calculateStepDuration();
  bool isQueueFull();

  std::int32_t recordedOnDemandExceptionCount() const;
  std::int32_t droppedOnDemandExceptionCount() const;
  std::int32_t getQueuedOperationsCount() const;
  void setRecordedOnDemandExceptionCount(std::int32_t count);
  void setDroppedOnDemandExceptionCount(std::int32_t count);
  void setQueuedOperationsCount(std::int32_t count);
  void incrementRecordedExceptionCount();
  void decrementRecordedExceptionCount();
  void incrementDroppedExceptionCount();
  void decrementDroppedExceptionCount();
  void resetDroppedExceptionCount();
  void incrementQueuedOperationCount();
  void decrementQueuedOperationCount();

  // Reports kept while collection was off, newest first; the existing report manager sends them once
  // collection is on and then takes them out.
  std::vector<std::filesystem::path> storedActiveReportPaths() const;
  std::vector<std::filesystem::path> takeStoredActiveReportPaths();

  const platform::dispatch::OperationQueue& operationQueue() const { return operationQueue_; }

 private:
  // Keeps the on-demand queue busy for the delay, then lets its next upload start.
  void implementOnDemandUploadDelay(std::int32_t seconds, platform::UniqueFunction<void()> done);
  void runUploadOperation(const std::filesystem::path& path, DZRDataCollectionToken token,
                          bool dataCollectionEnabled, const UploadHandler& upload,
                          platform::UniqueFunction<void()> done);

  mutable std::recursive_mutex lock_;
  std::int32_t recordedOnDemandExceptionCount_ = 0;
  std::int32_t droppedOnDemandExceptionCount_ = 0;
  std::int32_t queuedOperationsCount_ = 0;
  std::shared_ptr<const DZRSettings> settings_;
  platform::dispatch::OperationQueue operationQueue_;
  platform::dispatch::Queue dispatchQueue_;
  double lastUpdated_;
  double currentStep_ = -1.0;
  std::shared_ptr<DZRFileManager> fileManager_;
  std::vector<std::filesystem::path> storedActiveReportPaths_;
  Recorder recorder_;
};

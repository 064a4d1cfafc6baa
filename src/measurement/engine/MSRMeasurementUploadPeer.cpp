/*
 * Wraps MSRMeasurementUpload as the engine's upload-scheduler peer. Each override locks a weak
 * reference and forwards the call. Once the upload is gone, the calls do nothing and both network
 * questions answer false. setNetworkRequestPending is not overridden, so it keeps the base class's
 * empty behaviour.
 */
#include "measurement/engine/MSRMeasurementUploadPeer.h"

#include <utility>

#include "measurement/upload/MSRMeasurementUpload.h"

namespace {

class UploadPeer final : public MSRMeasurementUploadScheduler {
 public:
  explicit UploadPeer(std::weak_ptr<MSRMeasurementUpload> upload) : upload_(std::move(upload)) {}

  void updateSchedule() override {
    if (auto upload = upload_.lock()) upload->updateSchedule();
  }
  void fetchRemoteConfig() override {
    if (auto upload = upload_.lock()) upload->fetchRemoteConfig();
  }
  void uploadData() override {
    if (auto upload = upload_.lock()) upload->uploadData();
  }
  bool isNetworkReadyForRequest() override {
    // The lock is held for the whole call, so the upload cannot be destroyed while it answers.
    auto upload = upload_.lock();
    return upload && upload->isNetworkReadyForRequest();
  }
  bool isNetworkRequestPending() override {
    auto upload = upload_.lock();
    return upload && upload->isNetworkRequestPending();
  }
  void setSuspendedUploadTimestamp(double secondsSinceBoot) override {
    if (auto upload = upload_.lock()) upload->setSuspendedUploadTimestamp(secondsSinceBoot);
  }

 private:
  std::weak_ptr<MSRMeasurementUpload> upload_;
};

}  // namespace

// The returned peer does not keep the upload alive; the caller must own it elsewhere.
std::shared_ptr<MSRMeasurementUploadScheduler> MSRMeasurementUploadSchedulerFor(
    std::weak_ptr<MSRMeasurementUpload> upload) {
  return std::make_shared<UploadPeer>(std::move(upload));
}

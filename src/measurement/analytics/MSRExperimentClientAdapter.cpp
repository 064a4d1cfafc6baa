#include "measurement/analytics/MSRExperimentClientAdapter.h"

#include "measurement/experiments/MSREManager.h"

namespace {

class ExperimentClientAdapter final : public MSRRemoteConfigExperimentClient {
 public:
  std::optional<bool> flagValue(std::string_view flagName) override {
    const auto value = MSREManager::sharedInstance()->flagValueForFlagName(std::string(flagName), kMSRExperimentSDKName);
    if (!value || !value->isNumber()) return std::nullopt;
    return value->boolValue();
  }
  platform::Status activateLatestSnapshot() override {
    const auto activated = MSREManager::sharedInstance()->activateSnapshotOfSDK(kMSRExperimentSDKName);
    if (!activated.ok()) return activated.error();
    return platform::Status::success();
  }
  std::vector<std::int64_t> experimentIDs() override {
    std::vector<std::int64_t> ids;
    for (const auto id : MSREManager::sharedInstance()->experimentIDs()) ids.push_back(id);
    return ids;
  }
  void reset() override { MSREManager::sharedInstance()->resetToDefaultsOfSDKName(kMSRExperimentSDKName); }
};

}  // namespace

std::shared_ptr<MSRRemoteConfigExperimentClient> MSRMakeExperimentClientAdapter() {
  return std::make_shared<ExperimentClientAdapter>();
}

#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/reporters/MSRDeepLinkHandler.h"
#include "measurement/reporters/MSRScreenViewReporter.h"

namespace {

// The launch as the reporters see it: the shared screen-view reporter, and the launch link kept in the
// standard user defaults. Neither needs the engine.
class LaunchPeer final : public MSRMeasurementLaunch {
 public:
  void makeScreenViewReporter() override { MSRScreenViewReporter::sharedInstance(); }
  void handleStoredURLAfterAppLaunch(const platform::Value::Dict& userInfo) override {
    MSRDeepLinkHandler::handleStoredURLAfterAppLaunch(userInfo);
  }
};

}  // namespace

std::shared_ptr<MSRMeasurementLaunch> MSRMakeLaunchPeer() { return std::make_shared<LaunchPeer>(); }

/*
 * Answers the engine's app-state questions from the shared screen-view reporter. It returns the
 * app's activeness and the current screen's parameters, converted to parameter input, each read
 * fresh at every call.
 */
#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/analytics/MSRIsAppActive.h"
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/reporters/MSRScreenViewReporter.h"

namespace {

class AppStatePeer final : public MSRMeasurementAppState {
 public:
  bool isAppActive() override { return MSRIsAppActive(); }
  MSRParameterInput screenParameters() override {
    return MSRInputFromParameters(MSRScreenViewReporter::sharedInstance()->screenParameters());
  }
};

}  // namespace

std::shared_ptr<MSRMeasurementAppState> MSRMakeAppStatePeer() { return std::make_shared<AppStatePeer>(); }

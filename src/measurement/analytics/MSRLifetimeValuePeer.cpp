/*
 * Passes the engine's lifetime-value questions to the static recorder: whether an event is a
 * purchase, and recording its value into the given database, returning the recorder's result.
 */
#include "measurement/analytics/MSRReporterPeers.h"
#include "measurement/reporters/MSRLifetimeValueRecorder.h"

namespace {

class LifetimeValuePeer final : public MSRMeasurementLifetimeValue {
 public:
  bool isPurchaseEvent(const MSREvent& event) override { return MSRLifetimeValueRecorder::isPurchaseEvent(event); }
  bool recordLifetimeValueToDatabase(MSRDatabase& database, const MSREvent& event) override {
    return MSRLifetimeValueRecorder::recordLifetimeValueToDatabase(database, event);
  }
};

}  // namespace

std::shared_ptr<MSRMeasurementLifetimeValue> MSRMakeLifetimeValuePeer() {
  return std::make_shared<LifetimeValuePeer>();
}

#include "measurement/analytics/MSREventEditorPeer.h"

namespace {

// Editing rules arrive with the measurement configuration; until it carries a program there is nothing
// to run, and the answer "none" stores the event unedited.
class EventEditorPeer final : public MSRMeasurementEventEditor {
 public:
  std::optional<MSRMeasurementEditOutcome> handleEvent(const MSRPEvent&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<MSRMeasurementEventEditor> MSRMakeEventEditorPeer() { return std::make_shared<EventEditorPeer>(); }

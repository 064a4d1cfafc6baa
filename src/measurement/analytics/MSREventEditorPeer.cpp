#include "measurement/analytics/MSREventEditorPeer.h"

#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/script-runtime/MSRPEventEditing.h"

namespace {

// Runs on the worker queue, like the configuration's parse that replaces the program, so one program
// handles one event at a time.
class EventEditorPeer final : public MSRMeasurementEventEditor {
 public:
  std::optional<MSRMeasurementEditOutcome> handleEvent(const MSRPEvent& event) override {
    auto editing = MSRMeasurement::remoteConfig()->eventEditing();
    if (!editing) return std::nullopt;
    MSRMeasurementEditOutcome outcome;
    MSRPError error;
    editing->handleEvent(event, error);
    if (error) {
      outcome.error = *error;
      return outcome;
    }
    if (editing->hasEdits()) outcome.outputEvent = editing->eventContext().outputEvent();
    if (editing->hasCreatedEvents()) outcome.eventsToLog = editing->eventContext().eventsToLog();
    return outcome;
  }
};

}  // namespace

std::shared_ptr<MSRMeasurementEventEditor> MSRMakeEventEditorPeer() { return std::make_shared<EventEditorPeer>(); }

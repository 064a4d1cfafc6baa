#include "measurement/analytics/MSRConditionalPropertiesPeer.h"

#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"
#include "measurement/conditional-properties/MSRConditionalUserPropertyEngine.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/events/MSRDebugNames.h"

namespace {

std::optional<MSREvent> eventFrom(const MSRConditionalUserPropertyEvent& event) {
  return MSREvent::make(event.origin, false, event.name, event.timestamp, event.previousTimestamp,
                        MSRParameterInputFromDict(event.parameters));
}

// The controller's view of the engine. Its worker-queue blocks run after the engine's start-up, which was
// queued first; database() is asked for only when isEnabled() said yes.
class ControllerEngine final : public MSRConditionalUserPropertyEngine {
 public:
  explicit ControllerEngine(std::shared_ptr<MSRMeasurement> engine) : engine_(std::move(engine)) {}
  MSRDatabase& database() override { return *engine_->database(); }
  MSRScheduler& scheduler() override { return engine_->scheduler(); }
  // A start-up that could not open the database leaves nothing to work on: as good as switched off.
  bool isEnabled() const override { return engine_->isEnabled() && engine_->database() != nullptr; }
  void writeEvent(const MSRConditionalUserPropertyEvent& event) override {
    if (auto converted = eventFrom(event)) engine_->writeEventOnWorkerQueue(std::move(*converted));
  }
  // In debug mode the lines name properties and events as the engine's own lines do: public name first.
  std::string userPropertyNameDisplayString(const std::string& name) const override {
    return MSRUserPropertyNameDisplayString(name);
  }
  std::string eventNameDisplayString(const std::string& name) const override { return MSREventNameDisplayString(name); }

 private:
  std::shared_ptr<MSRMeasurement> engine_;
};

class ConditionalPropertiesPeer final : public MSRMeasurementConditionalUserProperties {
 public:
  std::optional<std::vector<MSREvent>> processEventOnWorkerQueue(const MSREvent& event) override {
    const auto produced = MSRConditionalUserPropertyController::sharedInstance().processEventOnWorkerQueue(event.name());
    if (!produced) return std::nullopt;
    std::vector<MSREvent> events;
    for (const auto& one : *produced) {
      if (auto converted = eventFrom(one)) events.push_back(std::move(*converted));
    }
    return events;
  }
};

}  // namespace

std::shared_ptr<MSRMeasurementConditionalUserProperties> MSRMakeConditionalPropertiesPeer() {
  return std::make_shared<ConditionalPropertiesPeer>();
}

void MSRAttachConditionalPropertiesController(std::shared_ptr<MSRMeasurement> engine) {
  if (!engine) return;
  MSRConditionalUserPropertyController::sharedInstance().setEngine(std::make_shared<ControllerEngine>(std::move(engine)));
}

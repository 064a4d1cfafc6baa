#include "measurement/analytics/MSRConditionalPropertiesPeer.h"

#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/conditional-properties/MSRConditionalUserPropertyController.h"
#include "measurement/conditional-properties/MSRConditionalUserPropertyEngine.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"

namespace {

std::optional<MSREvent> eventFrom(const MSRConditionalUserPropertyEvent& event) {
  return MSREvent::make(event.origin, false, event.name, event.timestamp, event.previousTimestamp,
                        MSRParameterInputFromDict(event.parameters));
}

// The controller's view of the engine. Its calls arrive on the worker queue once the engine has started.
class ControllerEngine final : public MSRConditionalUserPropertyEngine {
 public:
  explicit ControllerEngine(std::shared_ptr<MSRMeasurement> engine) : engine_(std::move(engine)) {}
  MSRDatabase& database() override { return *engine_->database(); }
  MSRScheduler& scheduler() override { return engine_->scheduler(); }
  bool isEnabled() const override { return engine_->isEnabled(); }
  void writeEvent(const MSRConditionalUserPropertyEvent& event) override {
    if (auto converted = eventFrom(event)) engine_->writeEventOnWorkerQueue(std::move(*converted));
  }

 private:
  std::shared_ptr<MSRMeasurement> engine_;
};

class ConditionalPropertiesPeer final : public MSRMeasurementConditionalUserProperties {
 public:
  std::optional<std::vector<MSREvent>> processEventOnWorkerQueue(const MSREvent& event) override {
    auto& controller = MSRConditionalUserPropertyController::sharedInstance();
    attachEngine(controller);
    const auto produced = controller.processEventOnWorkerQueue(event.name());
    if (!produced) return std::nullopt;
    std::vector<MSREvent> events;
    for (const auto& one : *produced) {
      if (auto converted = eventFrom(one)) events.push_back(std::move(*converted));
    }
    return events;
  }

 private:
  void attachEngine(MSRConditionalUserPropertyController& controller) {
    if (attached_) return;
    const auto engine = MSRAssembledEngine();
    if (!engine || !engine->database()) return;
    controller.setEngine(std::make_shared<ControllerEngine>(engine));
    attached_ = true;
  }
  bool attached_ = false;  // worker queue only
};

}  // namespace

std::shared_ptr<MSRMeasurementConditionalUserProperties> MSRMakeConditionalPropertiesPeer() {
  return std::make_shared<ConditionalPropertiesPeer>();
}

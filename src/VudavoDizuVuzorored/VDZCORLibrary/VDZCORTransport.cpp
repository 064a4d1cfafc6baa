/*
 * Builds transport handles after checking their arguments. Events are sent by copying them,
 * stamping the copy with a clock snapshot, and passing it with the handle's transformers to the
 * shared transformer. The telemetry and data entry points differ only in setting or checking the
 * QoS tier; both then go through sendEvent. The caller's event is not stamped; only the copy is.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"

std::shared_ptr<VDZCORTransport> VDZCORTransport::create(const std::string& mappingID,
                                                         VDZCORTransformerList transformers, std::int64_t target) {
  VDZCORAssert(!mappingID.empty(), "A mapping ID cannot be nil or empty");
  VDZCORAssert(target > 0, "A target cannot be negative or 0");
  if (mappingID.empty() || target <= 0) return nullptr;
  VDZCORLogDebug("Transport object created. mappingID:%@ transformers:%lu target:%ld", mappingID, transformers.size(),
                 target);
  // Every handle shares the one transformer, so events from all handles pass through its single
  // serial queue in send order.
  return std::make_shared<VDZCORTransport>(mappingID, std::move(transformers), target,
                                           VDZCORTransformer::sharedInstance());
}

VDZCORTransport::VDZCORTransport(std::string mappingID, VDZCORTransformerList transformers, std::int64_t target,
                                 std::shared_ptr<VDZCORTransformer> transformerInstance)
    : mappingID_(std::move(mappingID)),
      transformers_(std::move(transformers)),
      target_(target),
      transformerInstance_(std::move(transformerInstance)) {}

std::shared_ptr<VDZCOREvent> VDZCORTransport::eventForTransport() const {
  return VDZCOREvent::create(mappingID_, target_);
}

void VDZCORTransport::sendTelemetryEvent(const std::shared_ptr<VDZCOREvent>& event,
                                         VDZCORStorageProtocol::StoreCompletion onComplete) {
  // The tier is set on the caller's own event before the copy is made, so the caller sees
  // telemetry on it afterward.
  if (event) event->setQosTier(kVDZCOREventQoSTelemetry);
  sendEvent(event, std::move(onComplete));
}

void VDZCORTransport::sendDataEvent(const std::shared_ptr<VDZCOREvent>& event,
                                    VDZCORStorageProtocol::StoreCompletion onComplete) {
  // A null event passes this check and is caught by sendEvent's assertion instead.
  VDZCORAssert(!event || event->qosTier() != kVDZCOREventQoSTelemetry, "Use -sendTelemetryEvent, please.");
  sendEvent(event, std::move(onComplete));
}

void VDZCORTransport::sendEvent(const std::shared_ptr<VDZCOREvent>& event,
                                VDZCORStorageProtocol::StoreCompletion onComplete) {
  VDZCORAssert(event != nullptr, "You can't send a nil event");
  // A null event is passed on as null; with no transformers it finds no storage for target 0 and
  // gets an error completion.
  std::shared_ptr<VDZCOREvent> copy = event ? event->copy() : nullptr;
  // The snapshot marks when the event was sent, not when it is stored after the queue and the
  // transformers.
  if (copy) copy->setClockSnapshot(VDZCORClock::snapshot());
  transformerInstance_->transformEvent(std::move(copy), transformers_, std::move(onComplete));
}

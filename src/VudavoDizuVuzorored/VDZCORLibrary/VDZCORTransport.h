#pragma once
// A client's handle on the transport for one mapping ID and one target: it makes empty events and sends
// filled ones (a copy, stamped with the clock, through the client's transformers into storage).
#include <cstdint>
#include <memory>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransformer.h"

class VDZCORTransport {
 public:
  // Empty (after a non-fatal assertion) for an empty mapping ID or a target below 1.
  static std::shared_ptr<VDZCORTransport> create(const std::string& mappingID, VDZCORTransformerList transformers,
                                                 std::int64_t target);

  std::shared_ptr<VDZCOREvent> eventForTransport() const;

  // Sets the event's tier to telemetry (1), then sends it.
  void sendTelemetryEvent(const std::shared_ptr<VDZCOREvent>& event,
                          VDZCORStorageProtocol::StoreCompletion onComplete = nullptr);
  // Sends the event; a telemetry-tier event is reported (use sendTelemetryEvent) and still sent.
  void sendDataEvent(const std::shared_ptr<VDZCOREvent>& event,
                     VDZCORStorageProtocol::StoreCompletion onComplete = nullptr);

  const std::string& mappingID() const { return mappingID_; }
  const VDZCORTransformerList& transformers() const { return transformers_; }
  std::int64_t target() const { return target_; }
  const std::shared_ptr<VDZCORTransformer>& transformerInstance() const { return transformerInstance_; }

  VDZCORTransport(std::string mappingID, VDZCORTransformerList transformers, std::int64_t target,
                  std::shared_ptr<VDZCORTransformer> transformerInstance);

 private:
  void sendEvent(const std::shared_ptr<VDZCOREvent>& event, VDZCORStorageProtocol::StoreCompletion onComplete);

  std::string mappingID_;
  VDZCORTransformerList transformers_;
  std::int64_t target_;
  std::shared_ptr<VDZCORTransformer> transformerInstance_;
};

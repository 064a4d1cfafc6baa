#pragma once
// The engine's ad-signal services (ad personalisation, the advertising-ID reset property, the session ID
// and on-device conversion), connected to the engine: the services are made on first use once the engine
// exists, over its worker queue, persisted state and configuration and the upload's network client.
#include <memory>
#include <mutex>

#include "measurement/engine/MSRMeasurementPeers.h"
#include "platform/foundation/CheckedMutex.h"

class MSRAdSignals;
class MSRAdSignalsEngine;
class MSRUploadPeer;

class MSRAdSignalsPeer final : public MSRMeasurementAdSignals {
 public:
  explicit MSRAdSignalsPeer(std::shared_ptr<MSRUploadPeer> upload);
  void maybeDeleteExpiredPSMValueOnWorkerQueue() override;
  void resetPSMCounts() override;
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue() override;
  // Any thread; empty until the engine exists.
  std::shared_ptr<MSRAdSignals> adSignals();

 private:
  std::shared_ptr<MSRUploadPeer> upload_;
  // Guards the two below; held while they are made, which asks for the engine.
  platform::CheckedMutex mutex_{"MSRAdSignalsPeer"};
  std::shared_ptr<MSRAdSignalsEngine> engineLink_;
  std::shared_ptr<MSRAdSignals> adSignals_;
};

// The assembled engine's ad-signal services; empty without an engine or before they can be made.
std::shared_ptr<MSRAdSignals> MSRAssembledAdSignals();

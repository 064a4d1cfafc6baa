#pragma once
// What the engine's ad-signal services (ad personalisation, the advertising-ID reset property, the session
// ID and on-device conversion) ask of the measurement engine. The engine implements it and hands it to
// MSRAdSignals; every call arrives on the engine's worker queue.
#include <memory>
#include <optional>
#include <string>

#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "platform/foundation/Result.h"

class MSRAdSignalsEngine {
 public:
  virtual ~MSRAdSignalsEngine() = default;

  virtual bool isEnabled() = 0;
  // The session reporter's answer: the time since the last session activity exceeds the session timeout.
  virtual bool isSessionExpired() = 0;

  // The stored user property of that name (none when there is none), or the database's error.
  virtual platform::Result<std::optional<MSRDatabaseUserAttribute>> userAttributeWithName(const std::string& name) = 0;
  virtual void setUserAttributeOnWorkerQueue(const MSRUserAttribute& attribute) = 0;
  virtual void removeUserAttributeOnWorkerQueue(const std::string& name) = 0;
  // Straight into the write pipeline: no default parameters, no listeners.
  virtual void writeEventOnWorkerQueue(MSREvent event) = 0;

  // The identity's application ID, and its request to set the advertising-ID reset property (cleared here).
  virtual std::string appID() = 0;
  virtual void setShouldSetLastAdvertisingIDResetUserProperty(bool value) = 0;

  // Upload scheduling: whether a request may start now, the shared "request in flight" flag, whether to use
  // the background session, and a new upload schedule.
  virtual bool isNetworkReadyForRequest() = 0;
  virtual void setNetworkRequestPending(bool pending) = 0;
  virtual bool shouldUseBackgroundSession() = 0;
  virtual void updateSchedule() = 0;
};

#pragma once
// What the edge reporters ask of the measurement engine and its public analytics entry. The engine installs
// its implementation when it starts (MSRSetReporterEngineLinks); until then, and after an empty one is set,
// every call goes nowhere: no engine exists, events and properties are dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/events/MSRValue.h"

class DUUNetwork;
class MSREvent;
class MSRScreen;
class MSRUserAttribute;

class MSRReporterEngineLinks {
 public:
  virtual ~MSRReporterEngineLinks() = default;

  // The analytics entry's internal event: queued for recording; no timestamp means "now".
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                std::optional<double> timestamp, const MSRParameters& parameters) = 0;

  // The shared engine exists and has initialised its components (so its session reporter is there).
  virtual bool isEngineReady() = 0;
  // The current configuration's efficient engagement reporting switch.
  virtual bool efficientEngagementReportingEnabled() = 0;

  // The engine's session reporter; only called while the engine is ready.
  virtual std::int64_t cutFreerideEngagementTimeMillis() = 0;
  // Hands the change to the session reporter on its queue (the main queue) and runs `then` there right
  // after it, so that what depends on the session's engagement sees the change handled. Without a session
  // reporter `then` runs at once, on the calling thread. Never waits for the main queue: the main thread
  // may itself be waiting for the caller's queue.
  virtual void sessionHandleScreenDidChange(const MSRScreen& previous, const MSRScreen& next,
                                            std::function<void()> then) = 0;
  virtual void sessionHandleAppDidBecomeActive() = 0;
  virtual void sessionHandleAppWillResignActive(const MSRScreen* screen) = 0;

  // Worker-queue operations of the engine, for campaign links.
  virtual void handleInternalEventOnWorkerQueue(const MSREvent& event) = 0;
  virtual void notifyEventListeners(const MSREvent& event) = 0;
  virtual bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) = 0;

  // The engine's network client and its request bookkeeping, for the deferred deep link request.
  virtual std::shared_ptr<DUUNetwork> network() = 0;
  virtual bool shouldUseBackgroundSession() = 0;
  virtual void setNetworkRequestPending(bool pending) = 0;
  virtual void updateSchedule() = 0;
};

// Replaces the engine's links; an empty pointer restores the state without an engine.
void MSRSetReporterEngineLinks(std::shared_ptr<MSRReporterEngineLinks> links);
// Never empty: forwards each call to the links installed at the time of the call.
std::shared_ptr<MSRReporterEngineLinks> MSRReporterLinks();

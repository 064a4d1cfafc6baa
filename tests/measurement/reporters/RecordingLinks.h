/*
 * Stands in for the engine links a reporter talks to. Each call is appended to a public vector or
 * answered from a public field, so a test can set the engine's state beforehand and read back, in
 * call order, what was logged, handled, notified and stored. The two helpers at the end pull typed
 * values out of a parameter map. They answer empty when the key is missing or holds another type,
 * so comparing a result with std::nullopt checks that the key is absent.
 */
#pragma once
// Engine links that record what the reporters hand to the engine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRUserAttribute.h"
#include "measurement/reporters/MSRReporterEngineLinks.h"
#include "measurement/reporters/MSRScreen.h"

struct LoggedEvent {
  std::string origin;
  std::string name;
  std::optional<double> timestamp;
  MSRParameters parameters;
};

class RecordingLinks : public MSRReporterEngineLinks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, std::optional<double> timestamp,
                        const MSRParameters& parameters) override {
    events.push_back({origin, name, timestamp, parameters});
  }
  bool isEngineReady() override { return engineReady; }
  bool efficientEngagementReportingEnabled() override { return efficientEngagement; }
  // Hands out the stored engagement and resets it to zero, so a second cut without a new value
  // yields 0.
  std::int64_t cutFreerideEngagementTimeMillis() override { return std::exchange(engagementMillis, 0); }
  // Records the change by the two screens' instance IDs and runs the continuation right away,
  // before returning.
  void sessionHandleScreenDidChange(const MSRScreen& previous, const MSRScreen& next,
                                    std::function<void()> then) override {
    sessionCalls.push_back("screen " + std::to_string(previous.instanceID()) + "->" +
                           std::to_string(next.instanceID()));
    then();
  }
  void sessionHandleAppDidBecomeActive() override { sessionCalls.push_back("active"); }
  // A null screen is recorded as plain "resign".
  void sessionHandleAppWillResignActive(const MSRScreen* screen) override {
    sessionCalls.push_back(screen ? "resign screen" : "resign");
  }
  void handleInternalEventOnWorkerQueue(const MSREvent& event) override {
    handled.push_back({event.origin(), event.name(), event.timestamp(), event.parameters()});
  }
  void notifyEventListeners(const MSREvent& event) override { notified.push_back(event.name()); }
  // Always reports the write as succeeded.
  bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) override {
    properties.push_back(attribute);
    return true;
  }

  std::shared_ptr<DUUNetwork> network() override { return nullptr; }
  bool shouldUseBackgroundSession() override { return false; }
  void setNetworkRequestPending(bool pending) override { requestPending = pending; }
  void updateSchedule() override { ++scheduleUpdates; }

  // Defaults: the engine is ready, efficient engagement reporting is off and no engagement time is
  // waiting.
  bool engineReady = true;
  bool requestPending = false;
  int scheduleUpdates = 0;
  bool efficientEngagement = false;
  std::int64_t engagementMillis = 0;
  std::vector<LoggedEvent> events;
  std::vector<std::string> sessionCalls;
  std::vector<LoggedEvent> handled;
  std::vector<std::string> notified;
  std::vector<MSRUserAttribute> properties;
};

inline std::optional<std::int64_t> intParam(const MSRParameters& parameters, const std::string& key) {
  auto it = parameters.find(key);
  if (it == parameters.end() || !it->second.isInt64()) return std::nullopt;
  return it->second.int64Value();
}
inline std::optional<std::string> stringParam(const MSRParameters& parameters, const std::string& key) {
  auto it = parameters.find(key);
  if (it == parameters.end() || !it->second.isString()) return std::nullopt;
  return *it->second.stringValue();
}

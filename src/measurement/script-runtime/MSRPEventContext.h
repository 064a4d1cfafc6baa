// The state of one handled event, shared by the rule callbacks and the host functions: the event as handed
// in, the copy that edit callbacks change, and the events created while it was handled.
#pragma once

#include "measurement/script-runtime/MSRPEvent.h"

#include <vector>

class MSRPEventContext {
 public:
  MSRPEventContext() : MSRPEventContext(MSRPEvent("", 0)) {}
  explicit MSRPEventContext(MSRPEvent event);

  // Starts a new event: the output becomes a fresh copy and the created events are dropped.
  void setInputEvent(MSRPEvent event);
  void setOutputEvent(MSRPEvent event) { outputEvent_ = std::move(event); }
  void logEventWithName(std::string name, double timestamp, platform::Value::Dict parameters);

  const MSRPEvent& inputEvent() const { return inputEvent_; }
  const MSRPEvent& outputEvent() const { return outputEvent_; }
  MSRPEvent& outputEvent() { return outputEvent_; }
  const std::vector<MSRPEvent>& eventsToLog() const { return loggedEvents_; }

 private:
  MSRPEvent inputEvent_;
  MSRPEvent outputEvent_;
  std::vector<MSRPEvent> loggedEvents_;
};

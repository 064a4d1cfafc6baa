/*
 * Keeps one handled event, its editable copy and the events created meanwhile.
 */
#include "measurement/script-runtime/MSRPEventContext.h"

// The output is copied from inputEvent_ after the move, which works because that member is
// declared first.
MSRPEventContext::MSRPEventContext(MSRPEvent event) : inputEvent_(std::move(event)), outputEvent_(inputEvent_) {}

void MSRPEventContext::setInputEvent(MSRPEvent event) {
  inputEvent_ = std::move(event);
  outputEvent_ = inputEvent_;
  loggedEvents_.clear();
}

void MSRPEventContext::logEventWithName(std::string name, double timestamp, platform::Value::Dict parameters) {
  loggedEvents_.emplace_back(std::move(name), timestamp, std::move(parameters));
}

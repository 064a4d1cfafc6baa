/*
 * Holds one event's name, timestamp and parameter dictionary for editing programs, and decides
 * when two events count as the same, so an edited copy can be told from the event handed in.
 */
#include "measurement/script-runtime/MSRPEvent.h"

#include <cmath>
#include <limits>

MSRPEvent::MSRPEvent(std::string name, double timestamp, platform::Value::Dict parameters)
    : name_(std::move(name)), timestamp_(timestamp), parameters_(std::move(parameters)) {}

const platform::Value* MSRPEvent::parameterForName(std::string_view name) const {
  auto it = parameters_.find(name);
  return it == parameters_.end() ? nullptr : &it->second;
}

// An existing entry is assigned over in place; a new entry needs an owned std::string key made
// from the view.
void MSRPEvent::setParameter(platform::Value value, std::string_view name) {
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    parameters_.emplace(std::string(name), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

void MSRPEvent::removeParameter(std::string_view name) {
  auto it = parameters_.find(name);
  if (it != parameters_.end()) parameters_.erase(it);
}

bool MSRPEvent::isEqualToEvent(const MSRPEvent& other) const {
  if (this == &other) return true;
  // Equal infinities and NaN timestamps are the same timestamp: no program can change one, so an event
  // that carries one must not look edited.
  bool sameTimestamp = timestamp_ == other.timestamp_ ||
                       std::fabs(timestamp_ - other.timestamp_) < std::numeric_limits<double>::epsilon() ||
                       (std::isnan(timestamp_) && std::isnan(other.timestamp_));
  // The epsilon is absolute. Two timestamps near 0.5 that are one representable step apart compare
  // equal, but from 1.0 upward neighbouring doubles differ by at least epsilon, so only exact
  // equality passes there.
  return sameTimestamp && name_ == other.name_ && parameters_ == other.parameters_;
}

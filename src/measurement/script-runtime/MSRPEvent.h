// The event as event-editing programs see it: a name, the caller's timestamp and the parameters as plain
// values (strings, numbers, arrays of dictionaries). Copies are deep and independent.
#pragma once

#include "platform/foundation/Value.h"

#include <string>
#include <string_view>

class MSRPEvent {
 public:
  MSRPEvent() = default;
  MSRPEvent(std::string name, double timestamp, platform::Value::Dict parameters = {});

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }

  const platform::Value::Dict& parameters() const { return parameters_; }
  platform::Value::Dict& parameters() { return parameters_; }
  // Null pointer when the event has no parameter of that name.
  const platform::Value* parameterForName(std::string_view name) const;
  void setParameter(platform::Value value, std::string_view name);
  void removeParameter(std::string_view name);
  bool hasParameterName(std::string_view name) const { return parameterForName(name) != nullptr; }

  // Timestamps closer than the double epsilon count as equal; names and parameters must match exactly.
  bool isEqualToEvent(const MSRPEvent& other) const;
  bool operator==(const MSRPEvent& other) const { return isEqualToEvent(other); }

 private:
  std::string name_;
  double timestamp_ = 0;
  platform::Value::Dict parameters_;
};

#pragma once
// A user property as the engine keeps it: who set it, its name, its value and when it was last set.
#include <memory>
#include <optional>
#include <string>

#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRValue.h"
#include "measurement/messages/MSRPBMessages.h"

class MSRUserAttribute {
 public:
  // None when the name or the value fails the internal user-property rules (the validator logs why); the
  // origin is not checked.
  static std::optional<MSRUserAttribute> make(std::string origin, std::string name, MSRValue value,
                                              double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const MSRValue& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  // A non-empty name that does not start with "_".
  bool isPublic() const { return !name_.empty() && name_.front() != '_'; }

  // The attribute as a UserAttribute message: name, the value field of its type (an array writes none)
  // and the set time in milliseconds, truncated toward zero.
  std::shared_ptr<MSRPBUserAttribute> protoUserAttribute() const;

  bool operator==(const MSRUserAttribute&) const = default;

 private:
  MSRUserAttribute(std::string origin, std::string name, MSRValue value, double lastSetTimestamp)
      : origin_(std::move(origin)), name_(std::move(name)), value_(std::move(value)),
        lastSetTimestamp_(lastSetTimestamp) {}

  std::string origin_;
  std::string name_;
  MSRValue value_;
  double lastSetTimestamp_;
};

// The public names of the engine's own user properties -> the internal names they are stored under; its
// keys are the reserved public user-property names.
const MSRNameMap& MSRPublicToInternalUserPropertyNames();

// Seconds as message milliseconds, truncated toward zero and held within the 64-bit range (NaN gives 0).
std::int64_t MSRMillisecondsFromSeconds(double seconds);

// The host functions through which rule callbacks reach the event being handled: the event object each
// callback receives (read and change the output event) and the module "internal.eventLogger" (create
// events). Both work on the shared event context, so they see what earlier callbacks changed.
#pragma once

#include "measurement/script-runtime/MSRPEventContext.h"
#include "measurement/script-runtime/MSRPNativeFunctions.h"

#include <memory>
#include <unordered_map>

class MSRPEventNativeFunctions final : public MSRPMapValue {
 public:
  using Routine = MSRPValuePtr (*)(const MSRPValues& values, MSRPEventContext& context, MSRPError& error);

  explicit MSRPEventNativeFunctions(std::shared_ptr<MSRPEventContext> eventContext);
  // The event's methods take evaluated arguments; any other name is an ordinary method call on a map.
  MSRPValuePtr applyWithName(const std::u16string& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                             MSRPError& error) override;

 private:
  struct Method {
    size_t argumentCount;
    Routine routine;
  };
  static const std::unordered_map<std::u16string, Method>& handlers();
  std::shared_ptr<MSRPEventContext> eventContext_;
};

class MSRPEventLogger final : public MSRPNativeFunctionValue {
 public:
  explicit MSRPEventLogger(std::shared_ptr<MSRPEventContext> eventContext);
  // (name, timestamp, parameter map): appends a new event to the context's created events.
  MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) override;

 private:
  std::shared_ptr<MSRPEventContext> eventContext_;
};

// A number truncated toward zero into a signed 64-bit integer, saturated at the ends; NaN gives 0.
int64_t MSRPTruncatedToInt64(double value);

// Charges the running context for the plain copy a value would make (shared parts count each time they
// appear); error 18 when it would not fit the runtime's memory bounds.
bool MSRPChargePlainCopy(const MSRPRuntimeValue& value, MSRPError& error);

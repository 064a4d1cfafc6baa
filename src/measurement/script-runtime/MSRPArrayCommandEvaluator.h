// The array methods that programs call on array values ("push", "splice", "sort", "reduce" and the rest).
#pragma once

#include "measurement/script-runtime/MSRPArrayValue.h"

#include <unordered_map>

class MSRPArrayCommandEvaluator {
 public:
  using Routine = MSRPValuePtr (*)(const std::shared_ptr<MSRPArrayValue>& receiver, const MSRPValues& arguments,
                                   const MSRPScopePtr& scope, MSRPError& error);
  static const MSRPArrayCommandEvaluator& sharedInstance();
  // Unknown method: error 17. The arguments are evaluated in order before the routine runs.
  MSRPValuePtr evaluateCommand(const std::u16string& name, const std::shared_ptr<MSRPArrayValue>& receiver,
                               const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) const;

 private:
  MSRPArrayCommandEvaluator();
  std::unordered_map<std::u16string, Routine> handlers_;
};

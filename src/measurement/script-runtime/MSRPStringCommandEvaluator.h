// The string methods that programs call on string values ("charAt", "split", "match" and the rest).
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"

#include <unordered_map>

class MSRPStringCommandEvaluator {
 public:
  using Routine = MSRPValuePtr (*)(const std::u16string& receiver, const MSRPValues& arguments,
                                   const MSRPScopePtr& scope, MSRPError& error);
  static const MSRPStringCommandEvaluator& sharedInstance();
  // Unknown method: error 17. The arguments are evaluated in order before the routine runs.
  MSRPValuePtr evaluateCommand(const std::u16string& name, const std::u16string& receiver, const MSRPValues& arguments,
                               const MSRPScopePtr& scope, MSRPError& error) const;

 private:
  MSRPStringCommandEvaluator();
  std::unordered_map<std::u16string, Routine> handlers_;
};

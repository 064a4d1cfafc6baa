// Base of functions written natively (modules and host functions): a script name, no parameters, no
// statements, a defining scope of their own; they replace invokeWithArguments. Host functions of the
// event-editing front end derive from this class; maps with native methods derive from MSRPMapValue and
// replace applyWithName.
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"

class MSRPNativeFunctionValue : public MSRPFunctionValue {
 public:
  explicit MSRPNativeFunctionValue(std::u16string functionName);
};

// Conversion of program entities (MSRPBRuntimeEntity messages) into runtime values, and of values between
// the runtime and the plain values of the engine (event names, parameters, module objects).
#pragma once

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/script-runtime/MSRPRuntimeValue.h"
#include "platform/foundation/Value.h"

#include <optional>

class MSRPRuntimeEntityConverter {
 public:
  // Types 1 string, 2 number, 3 boolean, 4 statement; any other type is error 12, a statement without a
  // function name error 14.
  static MSRPValuePtr runtimeValueFromRuntimeEntity(const NANOMessageBase& entity, MSRPError& error);
  static MSRPValuePtr runtimeValueFromRuntimeEntityInfo(const NANOMessageInfo* entity, MSRPError& error);
  static MSRPValuePtr stringValueFromRuntimeEntity(const NANOMessageBase& entity);
  static MSRPValuePtr numberValueFromRuntimeEntity(const NANOMessageBase& entity);
  static MSRPValuePtr booleanValueFromRuntimeEntity(const NANOMessageBase& entity);
  static MSRPValuePtr statementValueFromRuntimeEntity(const NANOMessageBase& entity, MSRPError& error);

  // Plain value to runtime value; none (nil) and null become the null value; data and dates are error 13.
  static MSRPValuePtr runtimeValueFromNSObject(const platform::Value* object, MSRPError& error);
  // Runtime value to plain value; none stands for "no object" (the null value).
  static std::optional<platform::Value> objectFromRuntimeValue(const MSRPRuntimeValue& value, MSRPError& error);
  static std::optional<platform::Value::Dict> dictionaryFromMapValue(const MSRPPropertyHolderValue& map,
                                                                     MSRPError& error);
};

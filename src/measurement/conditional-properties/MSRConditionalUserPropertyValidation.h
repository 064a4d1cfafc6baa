#pragma once
// The data-type rules for the origin, name and value of a conditional user property. The rules are the
// engine's validator's (MSRDataTypeValidator), which logs its own refusals to the process-wide monitor;
// the only rule added here is that a value must be of a kind a user property can hold, and only that
// refusal goes to the caller's log.
#include <optional>
#include <string>

#include "measurement/conditional-properties/MSRConditionalUserProperty.h"
#include "platform/foundation/Value.h"

// 1 to 32 name characters.
bool MSRIsValidConditionalUserPropertyOrigin(const std::string& origin);
// 1 to 24 name characters.
bool MSRIsValidConditionalUserPropertyName(const std::string& name);
// Present, and an integer, a double or a string of 1 to 36 code points. Other kinds (13005) are logged to
// `log`; every other refusal is the validator's.
bool MSRIsValidConditionalUserPropertyValue(const std::optional<platform::Value>& value,
                                            const MSRConditionalUserPropertyLog& log);

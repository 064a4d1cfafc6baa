// Conversions between experiment flags and plain values.
#pragma once

#include "measurement/messages/MSRPBMessages.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Where MSRPBFlagCreate reports a refused flag: the monitor level, the numeric code, the text and the context
// (the offending value's kind, or empty). The experiment manager passes its monitor; without one the line
// goes to the system log.
using MSRPBFlagMonitor =
    std::function<void(int level, int64_t code, const std::string& text, const std::string& context)>;

// The flag's value: the first set of int_value (as a 64-bit integer), double_value, string_value, bool_value.
std::optional<platform::Value> MSRPBFlagGetValue(const std::shared_ptr<MSRPBFlag>& flag);

// A new flag named `name` holding `value`: a string as string_value, a double as double_value, any other number
// (booleans included) as int_value. None (and a monitor message) for a missing or non-string name, or a value
// that is neither number nor string.
std::shared_ptr<MSRPBFlag> MSRPBFlagCreate(const platform::Value* name, const platform::Value* value,
                                           const MSRPBFlagMonitor& monitor = {});

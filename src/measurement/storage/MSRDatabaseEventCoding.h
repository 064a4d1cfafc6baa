#pragma once
// An event and its Event message, both ways. The encoder is the event model's protoEvent (times truncated to
// the millisecond); the decoder is the storage's own reading of stored parameters.
#include <memory>

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/storage/MSRDatabaseModels.h"
#include "platform/foundation/Result.h"

// Runtime indices of the fields the storage reads and writes.
namespace msr_event_fields {
inline constexpr int32_t kParams = 0;
inline constexpr int32_t kName = 1;
inline constexpr int32_t kTimestampMillis = 2;
inline constexpr int32_t kPreviousTimestampMillis = 3;
}  // namespace msr_event_fields
namespace msr_event_param_fields {
inline constexpr int32_t kName = 0;
inline constexpr int32_t kStringValue = 1;
inline constexpr int32_t kIntValue = 2;
inline constexpr int32_t kDoubleValue = 4;
inline constexpr int32_t kParamValue = 5;
}  // namespace msr_event_param_fields

// The parameter that carries an event's origin.
inline constexpr const char* kMSREventOriginParameter = "_o";

// The event's message as the event model writes it: name, times in whole milliseconds, its origin as "_o"
// and its parameters (an array value becomes nested parameters, one child per item).
std::shared_ptr<MSRPBEvent> MSRProtoEventFromEvent(const MSRDatabaseEvent& event);

// One parameter message as {name: value}; nested parameters at the top level become an array of
// dictionaries, and inside a nested parameter the flat dictionary of its children.
platform::Result<platform::Value::Dict> MSRValuesFromEventParam(const MSRPBEventParam* param, bool nested);

// Reads the origin ("_o") and the parameters of the message into the event; code 2 when the origin is
// missing or not a string, or a parameter cannot be read.
platform::Status MSRReadEventOriginAndParameters(const MSRPBEvent& message, MSRDatabaseEvent& event);

// The serialized event message (with its name) of a stored event.
platform::Value::Data MSRDataFromEvent(const MSRDatabaseEvent& event);
// The event of a stored message, read the way raw events are read (arrays of parameters kept). Code 2
// when the value is not bytes, does not parse, or lacks its name or origin.
platform::Result<MSRDatabaseEvent> MSREventFromData(const platform::Value& data);

/*
 * Converts stored events to and from the bytes of their Event message. Encoding rebuilds the event
 * model from the stored parts and serializes its message. Decoding parses the bytes and reads the
 * name and the millisecond timestamps. It then walks the parameter list, taking "_o" as the origin
 * and decoding every other parameter through MSRValuesFromEventParam, which recurses into nested
 * parameters.
 */
#include "measurement/storage/MSRDatabaseEventCoding.h"

#include "measurement/events/MSREvent.h"
#include "measurement/storage/MSRError.h"

using platform::Result;
using platform::Value;
namespace P = msr_event_param_fields;

// Goes through MSREvent::fromStoredParts, so the bytes match what the event model itself produces.
std::shared_ptr<MSRPBEvent> MSRProtoEventFromEvent(const MSRDatabaseEvent& event) {
  return MSREvent::fromStoredParts(event.origin, event.name, event.timestamp, event.previousTimestamp, event.parameters)
      .protoEvent();
}

// Value kinds are tried in the order string, integer, double, then child parameters. Only a
// top-level parameter must have a name, because items inside a list may have none.
Result<Value::Dict> MSRValuesFromEventParam(const MSRPBEventParam* param, bool nested) {
  if (param == nullptr) return msr_errorWithCode(MSRErrorCodeBadArgument, "Failed to parse empty event params data");
  const std::string name = NANOMessageGetString(*param, P::kName).value_or("");
  if (!nested && name.empty()) return msr_errorWithCode(MSRErrorCodeBadArgument, "Event parameter name is empty");
  if (NANOMessageHasField(*param, P::kStringValue)) {
    return Value::Dict{{name, Value(NANOMessageGetString(*param, P::kStringValue).value_or(""))}};
  }
  if (NANOMessageHasField(*param, P::kIntValue)) {
    return Value::Dict{{name, Value(NANOMessageGetInt64(*param, P::kIntValue))}};
  }
  if (NANOMessageHasField(*param, P::kDoubleValue)) {
    return Value::Dict{{name, Value(NANOMessageGetDouble(*param, P::kDoubleValue))}};
  }
  // A repeated field is always present, so a parameter with no children is an empty list at the top level
  // and an item bundle with no parameters inside a list, which keeps its place there.
  auto children = NANOMessageGetArray<MSRPBEventParam>(*param, P::kParamValue);
  if (!children) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to parse invalid event params data");
  }
  if (!nested) {
    Value::Array bundles;
    for (const auto& child : *children) {
      // Children that fail to decode are dropped from the list instead of failing the parameter.
      // For example, a top-level "items" with two children holding id "a" and "b" gives {"items":
      // [{"id": "a"}, {"id": "b"}]}.
      if (auto decoded = MSRValuesFromEventParam(child.get(), true)) bundles.emplace_back(std::move(*decoded));
    }
    return Value::Dict{{name, Value(std::move(bundles))}};
  }
  Value::Dict flat;
  for (const auto& child : *children) {
    auto decoded = MSRValuesFromEventParam(child.get(), true);
    // Failed or empty children are skipped, so an item with no parameters adds nothing to its
    // parent's dictionary.
    if (!decoded || decoded->empty()) continue;
    const std::string childName = NANOMessageGetString(*child, P::kName).value_or("");
    // A scalar child decodes to {its name: value} and is kept. A child with children of its own
    // decodes to their dictionary and is kept only if that dictionary's first key equals the
    // child's name.
    if (decoded->begin()->first == childName) flat[childName] = decoded->begin()->second;
  }
  return flat;
}

platform::Status MSRReadEventOriginAndParameters(const MSRPBEvent& message, MSRDatabaseEvent& event) {
  // A message with no parameter array reads as an empty list, which then fails the origin check
  // below.
  for (const auto& param : NANOMessageGetArray<MSRPBEventParam>(message, msr_event_fields::kParams)
                               .value_or(std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    const std::string paramName = NANOMessageGetString(*param, P::kName).value_or("");
    if (paramName == kMSREventOriginParameter) {
      if (!NANOMessageHasField(*param, P::kStringValue)) {
        return msr_errorWithCode(MSRErrorCodeWrongState,
                                 "Cannot create an event from database. Origin parameter is not a string");
      }
      event.origin = NANOMessageGetString(*param, P::kStringValue).value_or("");
      // The origin goes into event.origin and is kept out of event.parameters.
      continue;
    }
    auto values = MSRValuesFromEventParam(param.get(), false);
    auto found = values ? values->find(paramName) : Value::Dict::iterator();
    if (!values || found == values->end()) {
      return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to parse event params from data");
    }
    // When a parameter name appears twice, the later value overwrites the earlier one.
    event.parameters[paramName] = found->second;
  }
  // Also rejects an origin parameter whose string is empty.
  if (event.origin.empty()) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Cannot create an event from database. Missing origin parameter");
  }
  return {};
}

Value::Data MSRDataFromEvent(const MSRDatabaseEvent& event) {
  auto message = MSRProtoEventFromEvent(event);
  // A message that cannot be built or serialized gives empty bytes instead of an error.
  return message ? message->protoBuffer().value_or(Value::Data{}) : Value::Data{};
}

Result<MSRDatabaseEvent> MSREventFromData(const Value& data) {
  if (!data.data()) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to convert data to an event. Data must be a NSData instance");
  }
  auto message = MSRPBEvent::initWithBuffer(data.data()->data(), data.data()->size());
  if (!message) return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to parse event from data");
  MSRDatabaseEvent event;
  event.name = NANOMessageGetString(*message, msr_event_fields::kName).value_or("");
  // Timestamps are stored as integer milliseconds, so 1500 becomes 1.5 seconds.
  event.timestamp = static_cast<double>(NANOMessageGetInt64(*message, msr_event_fields::kTimestampMillis)) / 1000.0;
  event.previousTimestamp =
      static_cast<double>(NANOMessageGetInt64(*message, msr_event_fields::kPreviousTimestampMillis)) / 1000.0;
  // The name is checked first, so a message with no name is rejected before its parameters are
  // read.
  if (event.name.empty() || !MSRReadEventOriginAndParameters(*message, event)) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to initialize event from proto data");
  }
  return event;
}

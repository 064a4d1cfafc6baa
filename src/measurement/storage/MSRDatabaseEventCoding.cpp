#include "measurement/storage/MSRDatabaseEventCoding.h"

#include <cmath>

#include "measurement/storage/MSRError.h"

using platform::Result;
using platform::Value;
namespace P = msr_event_param_fields;

namespace {

std::int64_t millis(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

// A scalar parameter; none for values of other kinds.
std::shared_ptr<MSRPBEventParam> scalarParam(const std::string& name, const Value& value) {
  auto param = MSRPBEventParam::initWithMessageInfo();
  if (!param) return nullptr;
  NANOMessageSetString(*param, P::kName, name);
  if (const auto* text = value.string()) {
    NANOMessageSetString(*param, P::kStringValue, *text);
  } else if (value.isDouble()) {
    NANOMessageSetDouble(*param, P::kDoubleValue, value.doubleValue());
  } else if (value.isInteger() || value.isBool()) {
    NANOMessageSetInt64(*param, P::kIntValue, value.integerValue());
  } else {
    return nullptr;
  }
  return param;
}

}  // namespace

std::shared_ptr<MSRPBEvent> MSRProtoEventFromEvent(const MSRDatabaseEvent& event) {
  auto message = MSRPBEvent::initWithMessageInfo();
  if (!message) return nullptr;
  std::vector<std::shared_ptr<MSRPBEventParam>> params;
  if (auto origin = scalarParam(kMSREventOriginParameter, Value(event.origin))) params.push_back(origin);
  for (const auto& [name, value] : event.parameters) {
    if (const auto* elements = value.array()) {
      auto param = MSRPBEventParam::initWithMessageInfo();
      NANOMessageSetString(*param, P::kName, name);
      std::vector<std::shared_ptr<MSRPBEventParam>> children;
      for (const Value& element : *elements) {
        const auto* entries = element.dict();
        if (!entries) continue;
        auto child = MSRPBEventParam::initWithMessageInfo();
        std::vector<std::shared_ptr<MSRPBEventParam>> grandchildren;
        for (const auto& [entryName, entryValue] : *entries) {
          if (auto scalar = scalarParam(entryName, entryValue)) grandchildren.push_back(scalar);
        }
        NANOMessageSetArray(*child, P::kParamValue, grandchildren);
        children.push_back(child);
      }
      NANOMessageSetArray(*param, P::kParamValue, children);
      params.push_back(param);
    } else if (auto scalar = scalarParam(name, value)) {
      params.push_back(scalar);
    }
  }
  NANOMessageSetArray(*message, msr_event_fields::kParams, params);
  NANOMessageSetString(*message, msr_event_fields::kName, event.name);
  NANOMessageSetInt64(*message, msr_event_fields::kTimestampMillis, millis(event.timestamp));
  if (event.previousTimestamp > 0) {
    NANOMessageSetInt64(*message, msr_event_fields::kPreviousTimestampMillis, millis(event.previousTimestamp));
  }
  return message;
}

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
  auto children = NANOMessageGetArray<MSRPBEventParam>(*param, P::kParamValue);
  if (!children || children->empty()) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to parse invalid event params data");
  }
  if (!nested) {
    Value::Array bundles;
    for (const auto& child : *children) {
      if (auto decoded = MSRValuesFromEventParam(child.get(), true)) bundles.emplace_back(std::move(*decoded));
    }
    return Value::Dict{{name, Value(std::move(bundles))}};
  }
  Value::Dict flat;
  for (const auto& child : *children) {
    auto decoded = MSRValuesFromEventParam(child.get(), true);
    if (!decoded || decoded->empty()) continue;
    const std::string childName = NANOMessageGetString(*child, P::kName).value_or("");
    if (decoded->begin()->first == childName) flat[childName] = decoded->begin()->second;
  }
  return flat;
}

platform::Status MSRReadEventOriginAndParameters(const MSRPBEvent& message, MSRDatabaseEvent& event) {
  for (const auto& param : NANOMessageGetArray<MSRPBEventParam>(message, msr_event_fields::kParams)
                               .value_or(std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    const std::string paramName = NANOMessageGetString(*param, P::kName).value_or("");
    if (paramName == kMSREventOriginParameter) {
      if (!NANOMessageHasField(*param, P::kStringValue)) {
        return msr_errorWithCode(MSRErrorCodeWrongState,
                                 "Cannot create an event from database. Origin parameter is not a string");
      }
      event.origin = NANOMessageGetString(*param, P::kStringValue).value_or("");
      continue;
    }
    auto values = MSRValuesFromEventParam(param.get(), false);
    auto found = values ? values->find(paramName) : Value::Dict::iterator();
    if (!values || found == values->end()) {
      return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to parse event params data");
    }
    event.parameters[paramName] = found->second;
  }
  if (event.origin.empty()) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Cannot create an event from database. Missing origin parameter");
  }
  return {};
}

Value::Data MSRDataFromEvent(const MSRDatabaseEvent& event) {
  auto message = MSRProtoEventFromEvent(event);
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
  event.timestamp = static_cast<double>(NANOMessageGetInt64(*message, msr_event_fields::kTimestampMillis)) / 1000.0;
  event.previousTimestamp =
      static_cast<double>(NANOMessageGetInt64(*message, msr_event_fields::kPreviousTimestampMillis)) / 1000.0;
  if (event.name.empty() || !MSRReadEventOriginAndParameters(*message, event)) {
    return msr_errorWithCode(MSRErrorCodeWrongState, "Failed to initialize event from proto data");
  }
  return event;
}

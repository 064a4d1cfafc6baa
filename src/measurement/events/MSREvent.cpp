/*
 * Builds validated events and moves them between the engine's parameter map, the script runtime's
 * plain objects and the nested Event protobuf message. Every route into an event except
 * fromStoredParts ends in make, which validates the origin and name, sanitises the parameters and
 * stamps "_o". As a result, copies, edit events and decoded protos are all re-checked under the
 * internal rules. Marker flags live as int64 1 parameters, set and cleared through setFlag.
 * eventParams and plainObject both walk item arrays exactly one level deep.
 */
#include "measurement/events/MSREvent.h"

#include <cfloat>

#include "measurement/core/MSRMonitor.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSRDebugNames.h"
#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/events/MSRUserAttribute.h"
#include "platform/clock/Clock.h"

namespace {

constexpr std::string_view kOrigin = "_o";
constexpr std::string_view kConversion = "_c";
constexpr std::string_view kRealtime = "_r";
constexpr std::string_view kDebug = "_dbg";

// Event runtime indexes.
constexpr std::int32_t kEventParams = 0;
constexpr std::int32_t kEventName = 1;
constexpr std::int32_t kEventTimestamp = 2;
constexpr std::int32_t kEventPreviousTimestamp = 3;
// EventParam runtime indexes.
constexpr std::int32_t kParamName = 0;
constexpr std::int32_t kParamString = 1;
constexpr std::int32_t kParamInt = 2;
constexpr std::int32_t kParamDouble = 4;
constexpr std::int32_t kParamNested = 5;

bool holdsInt64One(const MSRParameters& parameters, std::string_view key) {
  const auto it = parameters.find(key);
  return it != parameters.end() && it->second.isInt64() && it->second.int64Value() == 1;
}

// Clearing removes the key rather than storing 0, so absence is the only off state this writes.
void setFlag(MSRParameters& parameters, std::string_view key, bool on) {
  if (on) {
    parameters.insert_or_assign(std::string(key), MSRValue(std::int64_t{1}));
  } else if (const auto it = parameters.find(key); it != parameters.end()) {
    parameters.erase(it);
  }
}

// An origin passes with the forwarded suffix, as in "app+ztm". It also passes as a plain internal
// origin such as "app", but only when the sole complaint was the missing suffix (code 6). Any
// other failure code refuses it without the second check.
bool isValidOrigin(const std::string& origin) {
  std::int64_t failureCode = 0;
  if (MSRDataTypeValidator::isValidForwardedEventOrigin(origin, &failureCode)) return true;
  return failureCode == kMSRValidatorFailureNoForwardedSuffix &&
         MSRDataTypeValidator::isValidInternalEventOrigin(origin, nullptr);
}

// An element of an item dictionary read as a value: integers, doubles, strings and arrays are the kinds a
// sanitised item holds; anything else is not a value.
std::optional<MSRValue> itemElementValue(const platform::Value& element) {
  switch (element.kind()) {
    case platform::Value::Kind::Integer: return MSRValue(*element.integer());
    case platform::Value::Kind::Double: return MSRValue(*element.number());
    case platform::Value::Kind::String: return MSRValue(*element.string());
    case platform::Value::Kind::Array: return MSRValue(*element.array());
    default: return std::nullopt;
  }
}

using ParamEntry = std::pair<const std::string*, std::optional<MSRValue>>;

// Recurses once for item dictionaries with nested set, so a second level of arrays is refused with
// log 16007. Unreadable values are skipped with log 16005, and params the message library fails to
// create are silently dropped.
std::vector<std::shared_ptr<MSRPBEventParam>> eventParams(const std::vector<ParamEntry>& entries,
                                                          const std::string& eventName, bool nested) {
  std::vector<std::shared_ptr<MSRPBEventParam>> params;
  for (const auto& [key, value] : entries) {
    if (!value) {
      MSRMeasurementMonitor().logWithLevel(2, 16005, "Invalid event param value. Event name, param name",
                                           MSREventNameDisplayString(eventName), MSRParameterNameDisplayString(*key));
      continue;
    }
    if (value->isArray() && nested) {
      MSRMeasurementMonitor().logWithLevel(2, 16007,
                                           "Nested params cannot have more than 1 level. Event name, param name",
                                           MSREventNameDisplayString(eventName), MSRParameterNameDisplayString(*key));
      continue;
    }
    auto param = MSRPBEventParam::initWithMessageInfo();
    if (!param) continue;
    NANOMessageSetString(*param, kParamName, *key);
    if (value->isDouble()) {
      NANOMessageSetDouble(*param, kParamDouble, value->doubleValue());
    } else if (value->isInt64()) {
      NANOMessageSetInt64(*param, kParamInt, value->int64Value());
    } else if (const std::string* text = value->stringValue()) {
      NANOMessageSetString(*param, kParamString, *text);
    } else if (const platform::Value::Array* items = value->arrayValue()) {
      std::vector<std::shared_ptr<MSRPBEventParam>> itemParams;
      for (const platform::Value& item : *items) {
        auto itemParam = MSRPBEventParam::initWithMessageInfo();
        if (!itemParam) continue;
        if (const platform::Value::Dict* dictionary = item.dict()) {
          std::vector<ParamEntry> itemEntries;
          for (const auto& [itemKey, element] : *dictionary) itemEntries.emplace_back(&itemKey, itemElementValue(element));
          NANOMessageSetArray(*itemParam, kParamNested, eventParams(itemEntries, eventName, true));
        }
        itemParams.push_back(std::move(itemParam));
      }
      NANOMessageSetArray(*param, kParamNested, itemParams);
    }
    params.push_back(std::move(param));
  }
  return params;
}

// Plain objects for the script runtime; arrays inside items are left out.
std::optional<platform::Value> plainObject(const MSRValue& value, bool insideItem) {
  switch (value.valueType()) {
    case MSRValue::Type::Double: return platform::Value(value.doubleValue());
    case MSRValue::Type::Int64: return platform::Value(value.int64Value());
    case MSRValue::Type::String: return platform::Value(*value.stringValue());
    case MSRValue::Type::Array: {
      if (insideItem) return std::nullopt;
      platform::Value::Array items;
      for (const platform::Value& item : *value.arrayValue()) {
        const platform::Value::Dict* dictionary = item.dict();
        if (dictionary == nullptr) continue;
        platform::Value::Dict converted;
        for (const auto& [key, element] : *dictionary) {
          auto elementValue = itemElementValue(element);
          if (!elementValue) continue;
          if (auto plain = plainObject(*elementValue, true)) converted.emplace(key, std::move(*plain));
        }
        items.emplace_back(std::move(converted));
      }
      return platform::Value(std::move(items));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MSREvent> MSREvent::make(std::string origin, bool isPublic, std::string name, double timestamp,
                                       double previousTimestamp, const MSRParameterInput& parameters) {
  // Checks run in this order: origin, then the public name rules when isPublic, then the internal
  // rules for every caller. A public name must therefore satisfy both rule sets.
  if (!isValidOrigin(origin)) return std::nullopt;
  if (isPublic && !MSRDataTypeValidator::isValidPublicEventName(name, nullptr)) return std::nullopt;
  if (!MSRDataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
  // A previous timestamp later than the current one is only logged at level 5; the event is still
  // built.
  if (previousTimestamp > timestamp) {
    MSRMeasurementMonitor().logWithLevel(5, 16002, "Event created with previous timestamp after current timestamp");
  }
  MSREvent event;
  event.origin_ = std::move(origin);
  event.name_ = std::move(name);
  event.timestamp_ = timestamp;
  event.previousTimestamp_ = previousTimestamp;
  // name_ is already moved in, so the sanitizer sees the event's own name. A failed sanitisation
  // leaves no parameters rather than refusing the event.
  event.parameters_ = MSRSanitizeEventParameters(parameters, &event.name_, isPublic, false).value_or(MSRParameters{});
  // Written after sanitising, so "_o" always mirrors origin_ and replaces any "_o" the caller
  // passed.
  event.parameters_.insert_or_assign(std::string(kOrigin), MSRValue(event.origin_));
  // A conversion or ad impression that fails the value/currency check loses its "_c" mark. An ad
  // impression without "_c" is unchanged here.
  if (event.shouldValidateParams() && !MSRValidateValueAndCurrency(event.parameters_)) {
    setFlag(event.parameters_, kConversion, false);
  }
  return event;
}

// Feeds the stored parameters back to make as input; the "_o" carried along is overwritten there.
MSRParameterInput MSREvent::parametersAsInput() const {
  MSRParameterInput input;
  for (const auto& [key, value] : parameters_) input.emplace(key, value);
  return input;
}

std::optional<MSREvent> MSREvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  return make(origin_, false, name_, timestamp_, previousTimestamp, parametersAsInput());
}

std::optional<MSREvent> MSREvent::copyWithParameters(const MSRParameterInput& parameters) const {
  return make(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

std::optional<MSREvent> MSREvent::copy() const {
  return make(origin_, false, name_, timestamp_, previousTimestamp_, parametersAsInput());
}

bool MSREvent::shouldValidateParams() const { return isConversion() || name_ == "ad_impression" || name_ == "_ai"; }

bool MSREvent::isConversion() const { return holdsInt64One(parameters_, kConversion); }

// Marking requires value and currency to pass first, and a failure leaves the event unmarked. On
// success, a pending conversion-limit error is cleared, while any other error code is left in
// place.
void MSREvent::setConversion(bool conversion) {
  if (conversion) {
    if (!MSRValidateValueAndCurrency(parameters_)) return;
    setFlag(parameters_, kConversion, true);
    if (const auto error = parameters_.find(kMSRErrorParameter);
        error != parameters_.end() && error->second.isInt64() &&
        error->second.int64Value() == kMSRErrorCodeConversionEventLimitReached) {
      parameters_.erase(error);
    }
    return;
  }
  // Unmarking an event that never had "_c" does nothing, so only a real demotion hands the
  // conversion-limit code to MSRSetErrorCodeIfAbsent.
  if (parameters_.find(kConversion) == parameters_.end()) return;
  setFlag(parameters_, kConversion, false);
  MSRSetErrorCodeIfAbsent(parameters_, kMSRErrorCodeConversionEventLimitReached);
}

bool MSREvent::isRealtime() const {
  const auto it = parameters_.find(kRealtime);
  if (it == parameters_.end()) return false;
  // An int64 other than 1, such as 0 or 2, reads as not realtime without a log. Other kinds are
  // logged as 16006.
  if (it->second.isInt64()) return it->second.int64Value() == 1;
  MSRMeasurementMonitor().logWithLevel(2, 16006, "Realtime parameter must be an int64. Event name",
                                       MSREventNameDisplayString(name_));
  return false;
}

void MSREvent::setRealtime(bool realtime) { setFlag(parameters_, kRealtime, realtime); }

bool MSREvent::isDebug() const { return holdsInt64One(parameters_, kDebug); }

void MSREvent::setDebug(bool debug) { setFlag(parameters_, kDebug, debug); }

// Empty defaults, or an empty sanitised result, leave the event untouched. Otherwise the event's
// own entries overwrite the defaults: a default "currency" of "USD" and an event "currency" of
// "EUR" yields "EUR".
void MSREvent::applyParameters(const MSRParameterInput& defaults) {
  if (defaults.empty()) return;
  auto merged = MSRSanitizeParameters(defaults, true);
  if (!merged || merged->empty()) return;
  for (const auto& [key, value] : parameters_) merged->insert_or_assign(key, value);
  parameters_ = std::move(*merged);
}

bool MSREvent::addScreenParameters(const MSRParameterInput& screenParameters) {
  // Refuses when the event already has screen parameters or the input lacks "_si". Every check
  // runs before the first write, so a refusal leaves parameters_ unchanged.
  if (screenParameters.empty() || MSRHasScreenParameters(parameters_)) return false;
  const auto screenID = screenParameters.find("_si");
  if (screenID == screenParameters.end()) return false;

  // A screen class or name must be text of 1 to 100 code points, given plainly or as a string value.
  const auto checkText = [&](std::string_view key, std::int64_t code, const char* message) {
    const auto it = screenParameters.find(key);
    if (it == screenParameters.end()) return true;
    const std::string* text = nullptr;
    // An entry is either an engine value or a plain platform value, and either form must hold
    // text. A non-text entry is refused without a log. A 101-code-point screen class fails the 100
    // bound and logs its code.
    if (const MSRValue* value = std::get_if<MSRValue>(&it->second)) {
      text = value->stringValue();
    } else {
      text = std::get<platform::Value>(it->second).string();
    }
    if (text == nullptr) return false;
    if (!MSRDataTypeValidator::isValidScreenParameterValue(platform::Value(*text), nullptr)) {
      MSRMeasurementMonitor().logWithLevel(3, code, message, MSRMonitorContext(*text));
      return false;
    }
    return true;
  };

  if (!checkText("_sc", 16003, "Received invalid screen class")) return false;
  // An engine value for the screen ID must be int64, whereas a plain value passes as any number.
  if (const MSRValue* value = std::get_if<MSRValue>(&screenID->second)) {
    if (!value->isInt64()) return false;
  } else if (!std::get<platform::Value>(screenID->second).isNumber()) {
    return false;
  }
  if (!checkText("_sn", 16004, "Received invalid screen name")) return false;

  auto screenIDValue = MSRValueFromObject(screenID->second);
  if (!screenIDValue) return false;
  parameters_.insert_or_assign("_si", std::move(*screenIDValue));
  // A "_sc" or "_sn" that MSRValueFromObject cannot convert is skipped, and the "_si" already
  // written is not undone.
  for (const char* key : {"_sc", "_sn"}) {
    if (const auto it = screenParameters.find(key); it != screenParameters.end()) {
      if (auto value = MSRValueFromObject(it->second)) parameters_.insert_or_assign(key, std::move(*value));
    }
  }
  return true;
}

// A public name found in the table becomes internal, and an unknown name is kept as given. The
// origin comes from a string "_o", else "app". The previous timestamp is 0.
std::optional<MSREvent> MSREvent::eventFromEditEvent(const MSRPEvent& editEvent) {
  std::string name = editEvent.name();
  const auto& internalNames = MSRPublicToInternalEventNames();
  if (const auto it = internalNames.find(name); it != internalNames.end()) name = it->second;
  std::string origin = "app";
  if (const platform::Value* originValue = editEvent.parameterForName(kOrigin)) {
    if (const std::string* text = originValue->string()) origin = *text;
  }
  MSRParameterInput parameters;
  for (const auto& [key, value] : editEvent.parameters()) parameters.emplace(key, value);
  return make(std::move(origin), false, std::move(name), editEvent.timestamp(), 0, parameters);
}

// Mirrors eventFromEditEvent: internal names with a public counterpart go out public, and
// parameters that plainObject cannot convert are omitted.
MSRPEvent MSREvent::editEvent() const {
  std::string name = name_;
  const auto& publicNames = MSRInternalToPublicEventNames();
  if (const auto it = publicNames.find(name); it != publicNames.end()) name = it->second;
  platform::Value::Dict parameters;
  for (const auto& [key, value] : parameters_) {
    if (auto plain = plainObject(value, false)) parameters.emplace(key, std::move(*plain));
  }
  return MSRPEvent(std::move(name), timestamp_, std::move(parameters));
}

std::shared_ptr<MSRPBEvent> MSREvent::protoEvent() const {
  auto proto = MSRPBEvent::initWithMessageInfo();
  if (!proto) return nullptr;
  NANOMessageSetString(*proto, kEventName, name_);
  // Only a previous timestamp above DBL_EPSILON is written, so 0, meaning no previous occurrence,
  // leaves the field unset.
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOMessageSetInt64(*proto, kEventPreviousTimestamp, MSRMillisecondsFromSeconds(previousTimestamp_));
  }
  // Seconds go out as int64 milliseconds, the unit that initWithEventProto divides by 1000 when
  // reading back; for example, 1500 reads back as 1.5 seconds.
  NANOMessageSetInt64(*proto, kEventTimestamp, MSRMillisecondsFromSeconds(timestamp_));
  std::vector<ParamEntry> entries;
  for (const auto& [key, value] : parameters_) entries.emplace_back(&key, value);
  NANOMessageSetArray(*proto, kEventParams, eventParams(entries, name_, false));
  return proto;
}

// Bypasses make entirely, with no name, origin or parameter checks. Booleans become integers
// through integerValue, and other unlisted kinds are dropped. "_o" is then reset from origin.
MSREvent MSREvent::fromStoredParts(std::string origin, std::string name, double timestamp, double previousTimestamp,
                                   const platform::Value::Dict& parameters) {
  MSREvent event;
  event.origin_ = std::move(origin);
  event.name_ = std::move(name);
  event.timestamp_ = timestamp;
  event.previousTimestamp_ = previousTimestamp;
  for (const auto& [key, value] : parameters) {
    std::optional<MSRValue> converted;
    if (const auto* text = value.string()) converted = MSRValue(*text);
    else if (value.isDouble()) converted = MSRValue(value.doubleValue());
    else if (value.isInteger() || value.isBool()) converted = MSRValue(value.integerValue());
    else if (const auto* items = value.array()) converted = MSRValue(*items);
    if (converted) event.parameters_.insert_or_assign(key, std::move(*converted));
  }
  event.parameters_.insert_or_assign(std::string(kOrigin), MSRValue(event.origin_));
  return event;
}

std::optional<MSREvent> MSREvent::initWithEventProto(const MSRPBEvent& proto) {
  // A missing name reads as empty. The rebuilt event still passes through make, so its name and
  // origin are validated again.
  const std::string name = NANOMessageGetString(proto, kEventName).value_or("");
  const double timestamp = static_cast<double>(NANOMessageGetInt64(proto, kEventTimestamp)) / 1000.0;
  const double previousTimestamp = static_cast<double>(NANOMessageGetInt64(proto, kEventPreviousTimestamp)) / 1000.0;
  std::optional<std::string> origin;
  MSRParameterInput parameters;
  for (const auto& param : NANOMessageGetArray<MSRPBEventParam>(proto, kEventParams).value_or(
           std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    const auto paramName = NANOMessageGetString(*param, kParamName);
    if (!paramName) {
      MSRMeasurementMonitor().logWithLevel(2, 15000, "Ignoring parameter. Parameter name is nil. Event name",
                                           MSRMonitorContext(name));
      continue;
    }
    // The string field is read only when present, so an int or double param is never taken for
    // text.
    const auto text = NANOMessageHasField(*param, kParamString) ? NANOMessageGetString(*param, kParamString)
                                                                : std::nullopt;
    // The origin travels as the "_o" param. A non-string "_o" aborts the whole decode, and a proto
    // with no "_o" yields none after the loop.
    if (*paramName == kOrigin) {
      if (!text) {
        MSRMeasurementMonitor().logWithLevel(
            2, 15001, "Cannot create an event from event proto. Origin parameter is not a string. Event name",
            MSRMonitorContext(name));
        return std::nullopt;
      }
      origin = *text;
      continue;
    }
    // Later params with the same name replace earlier ones. Item lists written by protoEvent carry
    // none of these fields, so they reach the 15002 log and are dropped.
    if (text) {
      parameters.insert_or_assign(*paramName, MSRValue(*text));
    } else if (NANOMessageHasField(*param, kParamInt)) {
      parameters.insert_or_assign(*paramName, MSRValue(NANOMessageGetInt64(*param, kParamInt)));
    } else if (NANOMessageHasField(*param, kParamDouble)) {
      parameters.insert_or_assign(*paramName, MSRValue(NANOMessageGetDouble(*param, kParamDouble)));
    } else {
      MSRMeasurementMonitor().logWithLevel(
          5, 15002,
          "Unknown event parameter type from converting an event proto into MSREvent instance. Event param name",
          MSRParameterNameDisplayString(*paramName));
    }
  }
  if (!origin) return std::nullopt;
  return make(std::move(*origin), false, name, timestamp, previousTimestamp, parameters);
}

std::optional<VOVEEvent> VOVEEvent::make(std::string origin, std::string name, const MSRParameterInput& parameters) {
  auto event = MSREvent::make(std::move(origin), false, std::move(name), platform::clock::wallTime(), 0, parameters);
  if (!event) return std::nullopt;
  return VOVEEvent(std::move(*event));
}

bool MSRIsErrorEvent(const MSREvent& event) {
  // An empty name is logged and answered false before any comparison with kMSRErrorParameter.
  if (event.name().empty()) {
    MSRMeasurementMonitor().logWithLevel(2, 18004, "Cannot check the event name. Name is empty");
    return false;
  }
  return event.name() == kMSRErrorParameter;
}

bool MSRIsSubscriptionEvent(const MSREvent& event) {
  if (event.name() == "_assc" || event.name() == "_assr") return true;
  if (event.name() == "_iap") return holdsInt64One(event.parameters(), "subscription");
  return false;
}

std::uint32_t MSREventArrayItemCount(const MSREvent* event) {
  if (event == nullptr) return 0;
  std::uint32_t count = 0;
  // Counts the elements of every array parameter, whatever its key. Each array's size is narrowed
  // to 32 bits before adding.
  for (const auto& [key, value] : event->parameters()) {
    if (const auto* items = value.arrayValue()) count += static_cast<std::uint32_t>(items->size());
  }
  return count;
}

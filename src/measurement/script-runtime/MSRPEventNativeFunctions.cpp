/*
 * Exposes the handled event to programs: an event object whose getter and setter methods read and
 * change the context's output event, and a logger that appends created events. Values written into
 * events are first sized by measurePlainCopy and charged against the run's allocation budget, then
 * converted by MSRPRuntimeEntityConverter. Method calls missing from the event table fall through
 * to ordinary map behaviour.
 */
#include "measurement/script-runtime/MSRPEventNativeFunctions.h"

#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"
#include "measurement/script-runtime/MSRPText.h"

#include <cmath>

namespace {

// Counts one unit per value plus the text it carries, giving up past the limit or the nesting bound, so a
// structure that shares one array many times over is refused before its copy is made.
bool measurePlainCopy(const MSRPRuntimeValue& value, int depth, size_t& units) {
  // Both bounds are checked on entry to each value, so units can end somewhat above the limit when
  // the last values visited are long strings.
  if (depth > MSRPExecutionContext::kDepthLimit || units > MSRPExecutionContext::kAllocationLimit) {
    return false;
  }
  units += 1;
  MSRPError ignored;
  switch (value.kind()) {
    case MSRPValueKind::Map: {
      const auto& map = static_cast<const MSRPPropertyHolderValue&>(value);
      for (const auto& name : map.allPropertyNames()) {
        // A property name costs its length in UTF-16 code units, on top of the count for its
        // value.
        units += name.size();
        if (!measurePlainCopy(*map.valueForProperty(name), depth + 1, units)) {
          return false;
        }
      }
      return true;
    }
    case MSRPValueKind::Array:
      for (const auto& element : static_cast<const MSRPArrayValue&>(value).allElements()) {
        if (!measurePlainCopy(*element, depth + 1, units)) {
          return false;
        }
      }
      return true;
    case MSRPValueKind::String:
      units += static_cast<const MSRPStringValue&>(value).value().size();
      return true;
    case MSRPValueKind::Function:
      units += static_cast<const MSRPFunctionValue&>(value).functionName().size();
      return true;
    default:
      return true;
  }
}

// All getters read the output event, so a callback sees its own changes and those kept from
// earlier callbacks.
MSRPValuePtr getEventName(const MSRPValues&, MSRPEventContext& context, MSRPError&) {
  return MSRPString(MSRPUtf16(context.outputEvent().name()));
}

MSRPValuePtr getParamValue(const MSRPValues& values, MSRPEventContext& context, MSRPError& error) {
  std::u16string name = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // A missing parameter hands the converter a null pointer, and the converter decides what the
  // program sees.
  const platform::Value* parameter = context.outputEvent().parameterForName(MSRPUtf8(name));
  return MSRPRuntimeEntityConverter::runtimeValueFromNSObject(parameter, error);
}

MSRPValuePtr getParams(const MSRPValues&, MSRPEventContext& context, MSRPError& error) {
  auto map = MSRPMakeMap();
  for (const auto& [name, parameter] : context.outputEvent().parameters()) {
    MSRPValuePtr converted = MSRPRuntimeEntityConverter::runtimeValueFromNSObject(&parameter, error);
    if (error) {
      return MSRPUndefined();
    }
    map->setValue(std::move(converted), MSRPUtf16(name));
  }
  return map;
}

MSRPValuePtr getTimestamp(const MSRPValues&, MSRPEventContext& context, MSRPError&) {
  return MSRPNumber(context.outputEvent().timestamp());
}

MSRPValuePtr setEventName(const MSRPValues& values, MSRPEventContext& context, MSRPError& error) {
  // Undefined and null are refused outright, so neither can become an event name through
  // conversion.
  if (values[0]->is(MSRPValueKind::Undefined) || values[0]->is(MSRPValueKind::Null)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return MSRPUndefined();
  }
  std::u16string name = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  context.outputEvent().setName(MSRPUtf8(name));
  return MSRPString(std::move(name));
}

MSRPValuePtr setParamValue(const MSRPValues& values, MSRPEventContext& context, MSRPError& error) {
  std::u16string name = values[0]->stringValue(error);
  // The value is charged before it is converted, so an oversized structure fails before the
  // platform copy is built.
  if (error || !MSRPChargePlainCopy(*values[1], error)) {
    return MSRPUndefined();
  }
  std::optional<platform::Value> object = MSRPRuntimeEntityConverter::objectFromRuntimeValue(*values[1], error);
  if (error) {
    return MSRPUndefined();
  }
  // When the converter yields nothing for a value, the parameter is removed rather than stored.
  if (object) {
    context.outputEvent().setParameter(std::move(*object), MSRPUtf8(name));
  } else {
    context.outputEvent().removeParameter(MSRPUtf8(name));
  }
  return values[1];
}

}  // namespace

int64_t MSRPTruncatedToInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 is outside the int64 range, so it and anything larger saturate, since casting them would
  // be undefined behaviour. Example: 1e19 gives INT64_MAX.
  if (value >= 9223372036854775808.0) {
    return INT64_MAX;
  }
  // -2^63 itself is representable and falls through to the cast; only values below it saturate.
  if (value < -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(value);
}

bool MSRPChargePlainCopy(const MSRPRuntimeValue& value, MSRPError& error) {
  size_t units = 0;
  // A structure that is too deep or too large is refused with the budget error before any charge
  // is made.
  if (!measurePlainCopy(value, 0, units)) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return false;
  }
  return MSRPChargeAllocation(units, units, MSRPExecutionContext::kAllocationLimit, error);
}

MSRPEventNativeFunctions::MSRPEventNativeFunctions(std::shared_ptr<MSRPEventContext> eventContext)
    : eventContext_(std::move(eventContext)) {}

const std::unordered_map<std::u16string, MSRPEventNativeFunctions::Method>& MSRPEventNativeFunctions::handlers() {
  // Each entry pairs the argument count given to MSRPCheckArgumentCount with its routine. The
  // table is allocated once and never freed, so it outlives static destruction.
  static const auto* table = new std::unordered_map<std::u16string, Method>{
      {u"getEventName", {0, getEventName}},   {u"getParamValue", {1, getParamValue}},
      {u"getParams", {0, getParams}},         {u"getTimestamp", {0, getTimestamp}},
      {u"setEventName", {1, setEventName}},   {u"setParamValue", {2, setParamValue}},
  };
  return *table;
}

MSRPValuePtr MSRPEventNativeFunctions::applyWithName(const std::u16string& name, const MSRPValues& arguments,
                                                     const MSRPScopePtr& scope, MSRPError& error) {
  auto found = handlers().find(name);
  if (found == handlers().end()) {
    return MSRPMapValue::applyWithName(name, arguments, scope, error);
  }
  // Arguments are evaluated before the count is checked, so their side effects happen even when
  // the count is wrong.
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error || !MSRPCheckArgumentCount(values, found->second.argumentCount, error)) {
    return MSRPUndefined();
  }
  return found->second.routine(values, *eventContext_, error);
}

MSRPEventLogger::MSRPEventLogger(std::shared_ptr<MSRPEventContext> eventContext)
    : MSRPNativeFunctionValue(u"internal.eventLogger"), eventContext_(std::move(eventContext)) {}

MSRPValuePtr MSRPEventLogger::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                  MSRPError& error) {
  // Unlike the event methods, the logger checks the count on the unevaluated arguments.
  if (!MSRPCheckArgumentCount(arguments, 3, error)) {
    return MSRPUndefined();
  }
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  std::u16string name = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  double number = values[1]->doubleValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // MSRPTruncatedToInt64 clamps whatever MSRPToInteger gives into the int64 range. For example, a
  // result of 1e30 becomes INT64_MAX and is stored back as the double 2^63.
  auto timestamp = static_cast<double>(MSRPTruncatedToInt64(MSRPToInteger(number)));
  if (!values[2]->is(MSRPValueKind::Map)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return MSRPUndefined();
  }
  // Created events outlive the run, so what they copy counts against the run's memory bounds.
  if (!MSRPChargePlainCopy(*values[0], error) || !MSRPChargePlainCopy(*values[2], error)) {
    return MSRPUndefined();
  }
  std::optional<platform::Value::Dict> parameters =
      MSRPRuntimeEntityConverter::dictionaryFromMapValue(static_cast<const MSRPPropertyHolderValue&>(*values[2]), error);
  if (error) {
    return MSRPUndefined();
  }
  eventContext_->logEventWithName(MSRPUtf8(name), timestamp, std::move(*parameters));
  return MSRPUndefined();
}

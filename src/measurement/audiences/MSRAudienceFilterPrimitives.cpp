/*
 * Evaluates decoded audience filter definitions against event parameters, event counts and user
 * property values. Each result is three-valued: true, false, or nullopt, which means "not
 * evaluated". Every nullopt is logged with a code and a hex dump of the filter. An event filter
 * first matches its name, then checks an optional count filter against the session or lifetime
 * aggregate, then checks each parameter filter; a property filter unwraps one inner filter. That
 * inner or parameter filter goes to a number or string comparison, and its complement flag inverts
 * a defined answer. Number filters are validated, then compared as doubles or as decimals. String
 * filters match by type, folding case with ICU or compiling a regex.
 */
#include "measurement/audiences/MSRAudienceFilterPrimitives.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

#include "measurement/audiences/MSRAudienceLog.h"
#include "measurement/audiences/MSRAudienceRecords.h"
#include "measurement/messages/NANOMessageAccessors.h"

namespace {

// Field indexes of the definition messages.
namespace EventFilter { constexpr int kName = 1, kFilters = 2, kCountFilter = 4, kSessionScoped = 7; }
namespace PropertyFilter { constexpr int kName = 1, kFilter = 2; }
namespace Filter { constexpr int kString = 0, kNumber = 1, kComplement = 2, kParameterName = 3; }
namespace NumberFilter { constexpr int kType = 0, kValue = 2, kMin = 3, kMax = 4; }
namespace StringFilter { constexpr int kType = 0, kExpression = 1, kCaseSensitive = 2, kList = 3; }

// A message in log contexts: its type and the hex of (at most the first 64 bytes of) its encoding.
std::string describe(const char* type, const NANOMessageBase& message) {
  // For example, an encoding of bytes 0x0a 0x03 gives "EventFilter <0a03>". Any byte past the 64th
  // is replaced by "..." after the 64th byte.
  std::string text = std::string(type) + " <";
  const auto bytes = message.protoBuffer().value_or(std::vector<std::uint8_t>{});
  for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  if (bytes.size() > 64) text += "...";
  return text + ">";
}

std::string describeParameters(const platform::Value::Dict& parameters) {
  // Log text only; its format is whatever platform::Value produces.
  return platform::Value(parameters).description();
}

// Only a defined answer is inverted; nullopt stays nullopt whatever the complement flag says.
MSRAudienceEvaluation complemented(const MSRPBFilter& filter, MSRAudienceEvaluation answer) {
  if (answer && NANOMessageGetBool(filter, Filter::kComplement)) return !*answer;
  return answer;
}

bool isDecimal(const std::optional<std::string>& text) {
  return text && MSRAudienceIsDecimalNumberString(*text);
}

// Full Unicode case folding, so prefix, suffix and substring tests ignore case beyond ASCII.
icu::UnicodeString folded(const std::string& text) {
  return icu::UnicodeString::fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT);
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

// The checks run in this order: the filter exists, the event name is non-empty, and the filter
// name equals the event name. Then come the count filter and each parameter filter in order. The
// first answer that is not true is returned, so a false or nullopt stops the rest.
MSRAudienceEvaluation MSREvaluateEventFilter(const MSRPBEventFilter* filter, const std::string& eventName,
                                             const platform::Value::Dict& parameters,
                                             const MSREventAggregates* aggregates, const MSRMonitorLog& log) {
  if (filter == nullptr) {
    MSRAudienceLog(log, 1, 7004, "Event filter is nil. Audience filter will not be evaluated", {eventName});
    return std::nullopt;
  }
  if (eventName.empty()) {
    MSRAudienceLog(log, 1, 7005, "Event name is nil. Audience filter will not be evaluated",
                   {describe("EventFilter", *filter)});
    return std::nullopt;
  }
  auto filterName = NANOMessageGetString(*filter, EventFilter::kName);
  if (!filterName || *filterName != eventName) {
    MSRAudienceLog(log, 1, 7006, "Event filter name does not match event name. Audience filter will not be evaluated",
                   {eventName, describe("EventFilter", *filter)});
    return std::nullopt;
  }
  auto countFilter = NANOMessageGetMessage<MSRPBNumberFilter>(*filter, EventFilter::kCountFilter);
  auto parameterFilters = NANOMessageGetArray<MSRPBFilter>(*filter, EventFilter::kFilters)
                              .value_or(std::vector<std::shared_ptr<MSRPBFilter>>{});
  // A filter with neither a count filter nor parameter filters matches on the event name alone.
  if (!countFilter && parameterFilters.empty()) return true;
  if (countFilter) {
    // A count filter needs aggregates for this very event. Missing or mismatched aggregates make
    // the whole filter unevaluated, not false.
    if (aggregates == nullptr || aggregates->name() != eventName) {
      MSRAudienceLog(log, 1, 7007,
                     "Event aggregates name does not match event name. Audience filter will not be evaluated",
                     {aggregates ? aggregates->name() : std::string(), eventName, describe("EventFilter", *filter)});
      return std::nullopt;
    }
    // A session-scoped filter compares the count in the current session; any other filter compares
    // the lifetime count.
    const std::int32_t count = NANOMessageGetBool(*filter, EventFilter::kSessionScoped)
                                   ? aggregates->currentSessionCount()
                                   : aggregates->lifetimeCount();
    MSRAudienceEvaluation answer = MSREvaluateNumberFilterWithInt64(*countFilter, count, log);
    // Both false and nullopt end the evaluation here, so later parameter filters are never
    // consulted.
    if (answer != true) return answer;
  }
  for (const auto& parameterFilter : parameterFilters) {
    auto parameterName = NANOMessageGetString(*parameterFilter, Filter::kParameterName);
    if (!parameterName || parameterName->empty()) {
      MSRAudienceLog(log, 1, 7008,
                     "Event filter does not have parameter name. Audience filter will not be evaluated",
                     {eventName, describe("EventFilter", *filter)});
      return std::nullopt;
    }
    auto value = parameters.find(*parameterName);
    // A parameter absent from the event makes the filter unevaluated rather than false, and it is
    // logged at level 3.
    if (value == parameters.end()) {
      MSRAudienceLog(log, 3, 7009,
                     "Event does not have parameter required by filter. Audience filter will not be evaluated",
                     {eventName, describeParameters(parameters), describe("Filter", *parameterFilter)});
      return std::nullopt;
    }
    // A string parameter needs a string filter. A numeric parameter with only a string filter is
    // rejected later, with code 7003.
    if (value->second.isString() && !NANOMessageHasField(*parameterFilter, Filter::kString)) {
      MSRAudienceLog(log, 3, 7010,
                     "Event param is a string and the filter does not have a string filter. Audience filter will not "
                     "be evaluated. Event name, event params, filter",
                     {eventName, describeParameters(parameters), describe("Filter", *parameterFilter)});
      return std::nullopt;
    }
    MSRAudienceEvaluation answer = MSREvaluateFilter(*parameterFilter, value->second, log);
    if (answer != true) return answer;
  }
  return true;
}

// Checks that the filter and the property exist, that their names match, that the filter has an
// inner filter, and that the value is a string, integer or double. The inner filter then decides
// the answer.
MSRAudienceEvaluation MSREvaluatePropertyFilter(const MSRPBPropertyFilter* filter,
                                                const MSRDatabaseUserAttribute* userProperty,
                                                const MSRMonitorLog& log) {
  if (filter == nullptr) {
    MSRAudienceLog(log, 1, 7011, "Property filter is nil. Audience filter will not be evaluated",
                   {userProperty ? userProperty->name : std::string()});
    return std::nullopt;
  }
  if (userProperty == nullptr) {
    MSRAudienceLog(log, 1, 7012, "User property is nil. Audience filter will not be evaluated",
                   {describe("PropertyFilter", *filter)});
    return std::nullopt;
  }
  auto filterName = NANOMessageGetString(*filter, PropertyFilter::kName);
  if (!filterName || *filterName != userProperty->name) {
    MSRAudienceLog(log, 1, 7013,
                   "User property name does not match property filter name. Audience filter will not be evaluated",
                   {userProperty->name, describe("PropertyFilter", *filter)});
    return std::nullopt;
  }
  auto inner = NANOMessageGetMessage<MSRPBFilter>(*filter, PropertyFilter::kFilter);
  if (!inner) {
    MSRAudienceLog(log, 1, 7014, "Property filter does not have filter. Audience filter will not be evaluated",
                   {userProperty->name, describe("PropertyFilter", *filter)});
    return std::nullopt;
  }
  const auto& value = userProperty->value;
  if (!value.isString() && !value.isInteger() && !value.isDouble()) {
    MSRAudienceLog(log, 1, 7015, "Unknown user property type. Audience filter will not be evaluated. Property Name",
                   {userProperty->name});
    return std::nullopt;
  }
  return MSREvaluateFilter(*inner, value, log);
}

// When a filter has both a number and a string filter, only the number filter is used. A string
// value is compared numerically only if it is decimal text, and then it is compared as a decimal.
// A double must be finite, and an integer is compared as a decimal.
MSRAudienceEvaluation MSREvaluateFilter(const MSRPBFilter& filter, const MSRDatabaseValue& value,
                                        const MSRMonitorLog& log) {
  auto numberFilter = NANOMessageGetMessage<MSRPBNumberFilter>(filter, Filter::kNumber);
  auto stringFilter = NANOMessageGetMessage<MSRPBStringFilter>(filter, Filter::kString);
  if (!numberFilter && !stringFilter) {
    MSRAudienceLog(log, 1, 7000,
                   "Filter has neither a number nor string filter. Audience filter will not be evaluated",
                   {value.description(), describe("Filter", filter)});
    return std::nullopt;
  }
  MSRAudienceEvaluation answer;
  if (numberFilter) {
    if (const std::string* text = value.string()) {
      if (!MSRAudienceIsDecimalNumberString(*text)) {
        MSRAudienceLog(log, 3, 7001,
                       "String value is not a numeric value. Audience filter will not be evaluated. Value, filter",
                       {*text, describe("Filter", filter)});
        return std::nullopt;
      }
      auto decimal = MSRAudienceDecimal::fromString(*text);
      if (!decimal) return std::nullopt;
      answer = MSREvaluateNumberFilterWithDecimal(*numberFilter, *decimal, log);
    } else if (value.isDouble()) {
      const double number = *value.number();
      // NaN and the infinities are rejected here, before any comparison.
      if (!std::isfinite(number)) {
        MSRAudienceLog(log, 3, 7002, "Value is not within double range. Audience filter will not be evaluated",
                       {value.description(), describe("Filter", filter)});
        return std::nullopt;
      }
      answer = MSREvaluateNumberFilterWithDouble(*numberFilter, number, log);
    } else if (value.isInteger()) {
      answer = MSREvaluateNumberFilterWithInt64(*numberFilter, *value.integer(), log);
    } else {
      // A value of any other type is unevaluated, without a log entry.
      return std::nullopt;
    }
  } else {
    const std::string* text = value.string();
    if (text == nullptr) {
      MSRAudienceLog(log, 3, 7003, "Value is not a string. Audience filter will not be evaluated",
                     {value.description(), describe("Filter", filter)});
      return std::nullopt;
    }
    // The complement flag is applied after this call, to whichever branch produced the answer.
    answer = MSREvaluateStringFilter(*stringFilter, *text, log);
  }
  return complemented(filter, answer);
}

// ---- number filters ------------------------------------------------------------------------------------

bool MSRIsValidNumberFilter(const MSRPBNumberFilter& filter, const MSRMonitorLog& log) {
  if (!NANOMessageHasField(filter, NumberFilter::kType)) {
    MSRAudienceLog(log, 1, 8006, "Number filter has no comparison type", {describe("NumberFilter", filter)});
    return false;
  }
  const std::int32_t type = NANOMessageGetInt32(filter, NumberFilter::kType);
  switch (type) {
    case MSRNumberFilterComparisonLessThan:
    case MSRNumberFilterComparisonGreaterThan:
    case MSRNumberFilterComparisonEqual:
      if (!isDecimal(NANOMessageGetString(filter, NumberFilter::kValue))) {
        MSRAudienceLog(log, 1, 8008, "Numeric filter does not have a valid comparison value. Filter",
                       {describe("NumberFilter", filter)});
        return false;
      }
      return true;
    case MSRNumberFilterComparisonBetween: {
      bool valid = true;
      if (!isDecimal(NANOMessageGetString(filter, NumberFilter::kMin))) {
        MSRAudienceLog(log, 1, 8009, "Numeric filter does not have a valid min comparison value. Filter",
                       {describe("NumberFilter", filter)});
        valid = false;
      }
      if (!isDecimal(NANOMessageGetString(filter, NumberFilter::kMax))) {
        MSRAudienceLog(log, 1, 8010, "Numeric filter does not have a valid max comparison value. Filter",
                       {describe("NumberFilter", filter)});
        valid = false;
      }
      return valid;
    }
    case MSRNumberFilterComparisonNone:
      MSRAudienceLog(log, 1, 8007, "Number filter has unknown comparison type", {describe("NumberFilter", filter)});
      return false;
    default:
      MSRAudienceLog(log, 1, 8011, "Number filter has a real unknown comparison type",
                     {describe("NumberFilter", filter)});
      return false;
  }
}

// The comparison strings are validated first, then parsed to doubles. If parsing fails after
// validation, the result is the logged nullopt 8012.
MSRAudienceEvaluation MSREvaluateNumberFilterWithDouble(const MSRPBNumberFilter& filter, double value,
                                                        const MSRMonitorLog& log) {
  if (!MSRIsValidNumberFilter(filter, log)) return std::nullopt;
  const std::int32_t type = NANOMessageGetInt32(filter, NumberFilter::kType);
  auto parse = [&](int index) {
    return MSRAudienceDoubleFromDecimalString(NANOMessageGetString(filter, index).value_or(""));
  };
  std::optional<double> comparison, minimum, maximum;
  bool parsed = true;
  if (type == MSRNumberFilterComparisonBetween) {
    minimum = parse(NumberFilter::kMin);
    maximum = parse(NumberFilter::kMax);
    parsed = minimum && maximum;
  } else {
    comparison = parse(NumberFilter::kValue);
    parsed = comparison.has_value();
  }
  if (!parsed) {
    MSRAudienceLog(log, 1, 8012,
                   "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated",
                   {describe("NumberFilter", filter)});
    return std::nullopt;
  }
  switch (type) {
    case MSRNumberFilterComparisonLessThan:
      return value < *comparison;
    case MSRNumberFilterComparisonGreaterThan:
      return value > *comparison;
    case MSRNumberFilterComparisonBetween:
      // Between includes both bounds: with min 1 and max 5, both 1.0 and 5.0 match.
      return *minimum <= value && value <= *maximum;
    case MSRNumberFilterComparisonEqual: {
      // The comparison value and its immediate neighbours on either side match.
      double low = std::nextafter(std::nextafter(*comparison, -INFINITY), -INFINITY);
      double high = std::nextafter(std::nextafter(*comparison, INFINITY), INFINITY);
      // Because both comparisons are strict, a value one representable double away from the
      // comparison value matches, but a value two away does not. For comparison 1.0,
      // nextafter(1.0, INFINITY) matches.
      return low < value && value < high;
    }
    default:
      MSRAudienceLog(log, 1, 8013,
                     "Validated double number filter has unknown comparison type. Audience filter will not be evaluated",
                     {describe("NumberFilter", filter)});
      return std::nullopt;
  }
}

// The integer goes through the decimal path, not through double, because a double cannot hold
// every int64 exactly: 2^53 + 1, for example, has no exact double.
MSRAudienceEvaluation MSREvaluateNumberFilterWithInt64(const MSRPBNumberFilter& filter, std::int64_t value,
                                                       const MSRMonitorLog& log) {
  return MSREvaluateNumberFilterWithDecimal(filter, MSRAudienceDecimal::fromInt64(value), log);
}

// After validation, the comparison strings are parsed as decimals. Each missing or unparsable
// value has its own log code, and every such case ends in the same nullopt 8015.
MSRAudienceEvaluation MSREvaluateNumberFilterWithDecimal(const MSRPBNumberFilter& filter,
                                                         const MSRAudienceDecimal& value, const MSRMonitorLog& log) {
  if (!MSRIsValidNumberFilter(filter, log)) return std::nullopt;
  const std::int32_t type = NANOMessageGetInt32(filter, NumberFilter::kType);
  MSRAudienceComparisonValues values;
  values.valid = true;
  if (type == MSRNumberFilterComparisonBetween) {
    auto minimum = NANOMessageGetString(filter, NumberFilter::kMin);
    auto maximum = NANOMessageGetString(filter, NumberFilter::kMax);
    if (!minimum || !maximum) {
      MSRAudienceLog(log, 1, 8003, "Number filter does not have both min and max comparison values");
      values.valid = false;
    } else if (!(values.minComparisonValue = MSRAudienceDecimal::fromString(*minimum))) {
      MSRAudienceLog(log, 1, 8004, "Number filter min comparison value is not a number");
      values.valid = false;
    } else if (!(values.maxComparisonValue = MSRAudienceDecimal::fromString(*maximum))) {
      MSRAudienceLog(log, 1, 8005, "Number filter max comparison value is not a number");
      values.valid = false;
    }
  } else if (type >= MSRNumberFilterComparisonLessThan && type <= MSRNumberFilterComparisonEqual) {
    auto comparison = NANOMessageGetString(filter, NumberFilter::kValue);
    if (!comparison) {
      MSRAudienceLog(log, 1, 8001, "Number filter has no comparison value");
      values.valid = false;
    } else if (!(values.comparisonValue = MSRAudienceDecimal::fromString(*comparison))) {
      MSRAudienceLog(log, 1, 8002, "Number filter comparison value is not a number");
      values.valid = false;
    }
  } else if (type == MSRNumberFilterComparisonNone) {
    MSRAudienceLog(log, 1, 8000, "Number filter has unknown comparison type");
    values.valid = false;
  }
  if (!values.valid) {
    MSRAudienceLog(log, 1, 8015,
                   "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
                   {describe("NumberFilter", filter)});
    return std::nullopt;
  }
  switch (type) {
    case MSRNumberFilterComparisonLessThan:
      return value < *values.comparisonValue;
    case MSRNumberFilterComparisonGreaterThan:
      return value > *values.comparisonValue;
    case MSRNumberFilterComparisonEqual:
      return value == *values.comparisonValue;
    case MSRNumberFilterComparisonBetween:
      // Written with negations so that both bounds are inclusive: min <= value <= max.
      return !(value < *values.minComparisonValue) && !(value > *values.maxComparisonValue);
    default:
      return false;
  }
}

// ---- string filters ------------------------------------------------------------------------------------

bool MSRIsValidStringFilterWithRegex(const MSRPBStringFilter& filter, std::shared_ptr<MSRAudienceRegex>* regex,
                                     const MSRMonitorLog& log) {
  if (!NANOMessageHasField(filter, StringFilter::kType)) {
    MSRAudienceLog(log, 1, 9000, "String filter has no match type", {describe("StringFilter", filter)});
    return false;
  }
  const std::int32_t type = NANOMessageGetInt32(filter, StringFilter::kType);
  if (type == MSRStringFilterMatchInList) {
    auto list = NANOMessageGetArray(filter, StringFilter::kList);
    if (list && !list->empty()) return true;
    MSRAudienceLog(log, 1, 9003, "String filter has no expression list", {describe("StringFilter", filter)});
    return false;
  }
  if (type == MSRStringFilterMatchNone) {
    MSRAudienceLog(log, 1, 9001, "String filter has unknown match type", {describe("StringFilter", filter)});
    return false;
  }
  auto expression = NANOMessageGetString(filter, StringFilter::kExpression);
  if (!expression) {
    MSRAudienceLog(log, 1, 9002, "String filter has no expression", {describe("StringFilter", filter)});
    return false;
  }
  if (type == MSRStringFilterMatchRegularExpression) {
    std::string errorText;
    auto compiled = MSRAudienceRegex::compile(*expression, NANOMessageGetBool(filter, StringFilter::kCaseSensitive),
                                              &errorText);
    if (!compiled) {
      MSRAudienceLog(log, 1, 9004, "Unable to parse regular expression", {describe("StringFilter", filter), errorText});
      return false;
    }
    if (regex != nullptr) *regex = std::move(compiled);
  }
  return true;
}

// Validation only: any regex compiled during the check is discarded.
bool MSRIsValidStringFilter(const MSRPBStringFilter& filter, const MSRMonitorLog& log) {
  return MSRIsValidStringFilterWithRegex(filter, nullptr, log);
}

MSRAudienceEvaluation MSREvaluateStringFilter(const MSRPBStringFilter& filter, const std::optional<std::string>& text,
                                              const MSRMonitorLog& log) {
  if (!text) {
    MSRAudienceLog(log, 1, 9005, "Evaluation string is nil. Audience filter will not be evaluated",
                   {describe("StringFilter", filter)});
    return std::nullopt;
  }
  std::shared_ptr<MSRAudienceRegex> regex;
  // Validation also compiles the regex, so a regex filter is compiled again at every evaluation.
  if (!MSRIsValidStringFilterWithRegex(filter, &regex, log)) {
    MSRAudienceLog(log, 1, 9006, "String filter is invalid. Audience filter will not be evaluated",
                   {describe("StringFilter", filter)});
    return std::nullopt;
  }
  const std::int32_t type = NANOMessageGetInt32(filter, StringFilter::kType);
  const bool caseSensitive = NANOMessageGetBool(filter, StringFilter::kCaseSensitive);
  // The expression is left empty for in-list filters, which use the list instead.
  const std::string expression = NANOMessageGetString(filter, StringFilter::kExpression).value_or("");
  const std::string& s = *text;
  switch (type) {
    case MSRStringFilterMatchRegularExpression: {
      if (!regex) {
        MSRAudienceLog(log, 1, 9008, "Parsed regex is nil. Audience filter will not be evaluated",
                       {describe("StringFilter", filter)});
        return std::nullopt;
      }
      auto found = regex->findsMatch(s);
      // A nullopt from findsMatch is logged and returned as it is, so the filter stays unevaluated
      // rather than false.
      if (!found) {
        MSRAudienceLog(log, 1, 9009,
                       "Regular expression exceeded its matching limit. Audience filter will not be evaluated",
                       {describe("StringFilter", filter)});
      }
      return found;
    }
    case MSRStringFilterMatchBeginsWith:
      // Case-insensitive tests compare the folded forms of both strings, so folding is applied to
      // the expression as well as to the input.
      return caseSensitive ? s.starts_with(expression) : folded(s).startsWith(folded(expression));
    case MSRStringFilterMatchEndsWith:
      return caseSensitive ? s.ends_with(expression) : folded(s).endsWith(folded(expression));
    case MSRStringFilterMatchContains:
      return caseSensitive ? s.find(expression) != std::string::npos : folded(s).indexOf(folded(expression)) >= 0;
    case MSRStringFilterMatchExact:
      return caseSensitive ? s == expression : equalIgnoringCase(s, expression);
    case MSRStringFilterMatchInList:
      // List entries that are not strings are skipped. The first entry equal to the input, under
      // the chosen case rule, returns true; with no match the result is false.
      for (const auto& entry : NANOMessageGetArray(filter, StringFilter::kList).value_or(platform::Value::Array{})) {
        const std::string* candidate = entry.string();
        if (candidate == nullptr) continue;
        if (caseSensitive ? s == *candidate : equalIgnoringCase(s, *candidate)) return true;
      }
      return false;
    case MSRStringFilterMatchNone:
      MSRAudienceLog(log, 1, 9007,
                     "Validated string filter has unknown comparison type. Audience filter will not be evaluated",
                     {describe("StringFilter", filter)});
      return std::nullopt;
    // An unrecognised type that passed validation evaluates to false instead of nullopt.
    default:
      return false;
  }
}

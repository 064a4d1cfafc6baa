/*
 * Implements the string methods of the script runtime. evaluateCommand looks the method name up in
 * a fixed table, evaluates the argument expressions in the caller's scope, then runs the matching
 * handler on the receiver text. Each handler checks its argument count, converts arguments with
 * stringValue or doubleValue, and returns undefined as soon as error is set. Results that can
 * outgrow the receiver go through MSRPMakeBoundedString, and split charges each piece against the
 * array limit. Case mapping goes through ICU, with root-locale and default-locale variants.
 */
#include "measurement/script-runtime/MSRPStringCommandEvaluator.h"

#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPRegex.h"
#include "measurement/script-runtime/MSRPText.h"

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Converts through doubleValue and then MSRPToInteger; callers must check error afterwards, since
// the returned number is meaningless once error is set.
double integral(const MSRPValuePtr& value, MSRPError& error) { return MSRPToInteger(value->doubleValue(error)); }

// Truncation to a signed 64-bit integer; values outside (the infinities among them) become the most negative.
int64_t toInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 itself is excluded because it does not fit in int64_t; for example 1e19 becomes the most
  // negative value, which charAt then treats as out of range.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(value);
}

std::u16string textOrUndefined(const MSRPValues& values, size_t index, MSRPError& error) {
  // A missing argument reads as the text "undefined", so "undefined value".indexOf() returns 0.
  return index < values.size() ? values[index]->stringValue(error) : std::u16string(u"undefined");
}

MSRPValuePtr charAt(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  // With no argument the first code unit is read.
  int64_t index = 0;
  if (!values.empty()) {
    double number = integral(values[0], error);
    if (error) {
      return MSRPUndefined();
    }
    index = toInt64(number);
  }
  // Negative or too-large indexes give an empty string; "abc".charAt(3) is "".
  if (index < 0 || static_cast<uint64_t>(index) >= receiver.size()) {
    return MSRPString(u"");
  }
  return MSRPString(std::u16string(1, receiver[static_cast<size_t>(index)]));
}

MSRPValuePtr concat(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  std::u16string text = receiver;
  for (const auto& value : values) {
    text += value->stringValue(error);
    if (error) {
      return MSRPUndefined();
    }
    // The length is checked after each append, so an over-long result stops before any further
    // argument is converted.
    if (text.size() > MSRPExecutionContext::kMaximumStringLength) {
      error = MSRPMakeError(MSRPErrorBudgetExhausted);
      return MSRPUndefined();
    }
  }
  return MSRPMakeBoundedString(std::move(text), error);
}

MSRPValuePtr hasOwnProperty(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&,
                            MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  std::u16string key = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // "length" is always an own property; any other key counts only as a whole-number index inside
  // the text.
  if (key == u"length") {
    return MSRPBoolean(true);
  }
  double number = values[0]->doubleValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // For "abc", the key "2" gives true, while "1.5", "3" and non-numeric keys (which convert to
  // NaN) give false.
  return MSRPBoolean(number >= 0 && std::trunc(number) == number && number < static_cast<double>(receiver.size()));
}

MSRPValuePtr indexOf(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  std::u16string search = textOrUndefined(values, 0, error);
  // The start position is converted only when the search text converted without error and a second
  // argument exists.
  double start = error || values.size() < 2 ? 0 : integral(values[1], error);
  if (error) {
    return MSRPUndefined();
  }
  // Clamping keeps find in range: on "abc", a start of -5 becomes 0 and 100 becomes 3.
  start = std::clamp(start, 0.0, static_cast<double>(receiver.size()));
  // An empty search text always gives -1, even though find would match it at the start position.
  if (search.empty()) {
    return MSRPNumber(-1);
  }
  size_t found = receiver.find(search, static_cast<size_t>(start));
  return MSRPNumber(found == std::u16string::npos ? -1 : static_cast<double>(found));
}

MSRPValuePtr lastIndexOf(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&,
                         MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  std::u16string search = textOrUndefined(values, 0, error);
  // Infinity, which is also kept when the argument is NaN, clamps to the length so the search
  // covers the whole text.
  double start = std::numeric_limits<double>::infinity();
  if (!error && values.size() >= 2) {
    double number = values[1]->doubleValue(error);
    if (!std::isnan(number)) {
      start = MSRPToInteger(number);
    }
  }
  if (error) {
    return MSRPUndefined();
  }
  start = std::clamp(start, 0.0, static_cast<double>(receiver.size()));
  if (search.empty()) {
    return MSRPNumber(-1);
  }
  // rfind accepts a match beginning at or before start: "abcabc".lastIndexOf("c", 4) is 2.
  size_t found = receiver.rfind(search, static_cast<size_t>(start));
  return MSRPNumber(found == std::u16string::npos ? -1 : static_cast<double>(found));
}

MSRPValuePtr match(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  // With no argument the pattern is empty, unlike search, which uses "undefined".
  std::u16string pattern = values.empty() ? u"" : values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  if (pattern.empty()) {
    return MSRPMakeArray({MSRPString(u"")});
  }
  // Only the first match is returned, as a one-element array holding the matched text; null means
  // no match.
  std::optional<MSRPRegexMatch> found = MSRPRegexFirstMatch(pattern, receiver, error);
  if (error) {
    return MSRPUndefined();
  }
  if (!found) {
    return MSRPNull();
  }
  return MSRPMakeArray({MSRPString(receiver.substr(found->start, found->length))});
}

MSRPValuePtr search(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  std::u16string pattern = textOrUndefined(values, 0, error);
  if (error) {
    return MSRPUndefined();
  }
  // An empty pattern matches at position 0.
  if (pattern.empty()) {
    return MSRPNumber(0);
  }
  std::optional<MSRPRegexMatch> found = MSRPRegexFirstMatch(pattern, receiver, error);
  if (error) {
    return MSRPUndefined();
  }
  return MSRPNumber(found ? static_cast<double>(found->start) : -1);
}

MSRPValuePtr replace(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr& scope,
                     MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  std::u16string pattern = textOrUndefined(values, 0, error);
  if (error) {
    return MSRPUndefined();
  }
  // The pattern is plain text, not a regex, and only its first occurrence is replaced; an empty
  // pattern inserts the replacement at position 0.
  size_t position = pattern.empty() ? 0 : receiver.find(pattern);
  if (position == std::u16string::npos) {
    return MSRPString(receiver);
  }
  std::u16string replacement;
  if (values.size() < 2) {
    replacement = u"undefined";
  } else if (values[1]->is(MSRPValueKind::Function)) {
    // A function replacement is called in the caller's scope with the matched text, its position
    // and the whole receiver, and its result is converted to text.
    MSRPValues arguments{MSRPString(pattern), MSRPNumber(static_cast<double>(position)), MSRPString(receiver)};
    MSRPValuePtr answer =
        std::static_pointer_cast<MSRPFunctionValue>(values[1])->invokeWithArguments(arguments, scope, error);
    if (error) {
      return MSRPUndefined();
    }
    replacement = answer->stringValue(error);
  } else {
    replacement = values[1]->stringValue(error);
  }
  // This catches a failed stringValue conversion from any of the replacement branches above.
  if (error) {
    return MSRPUndefined();
  }
  std::u16string text = receiver;
  text.replace(position, pattern.size(), replacement);
  return MSRPMakeBoundedString(std::move(text), error);
}

// A position counted from the end when negative, clamped to 0 ... length.
double fromEnd(double position, double length) {
  // With length 5, -2 gives 3, -9 gives 0 and 7 gives 5.
  return position < 0 ? std::max(length + position, 0.0) : std::min(position, length);
}

MSRPValuePtr slice(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  auto length = static_cast<double>(receiver.size());
  double start = values.empty() ? 0 : integral(values[0], error);
  double end = error || values.size() < 2 ? length : integral(values[1], error);
  if (error) {
    return MSRPUndefined();
  }
  start = fromEnd(start, length);
  end = fromEnd(end, length);
  // An end before the start yields an empty string; "hello".slice(-3, -1) turns into start 2 and
  // end 4, giving "ll".
  return MSRPString(receiver.substr(static_cast<size_t>(start), static_cast<size_t>(std::max(end - start, 0.0))));
}

MSRPValuePtr split(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  // An empty receiver or a missing separator gives a one-element array holding the receiver, even
  // when the separator is empty.
  if (receiver.empty() || values.empty()) {
    return MSRPMakeArray({MSRPString(receiver)});
  }
  std::u16string separator = values[0]->stringValue(error);
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (!error && values.size() >= 2) {
    // The limit goes through ToInt32 and is then read as unsigned, so -1 becomes 4294967295, while
    // 0 gives an empty array.
    limit = static_cast<uint32_t>(MSRPToInt32(values[1]->doubleValue(error)));
  }
  if (error) {
    return MSRPUndefined();
  }
  MSRPValues pieces;
  // The charge is made before each push, with count + 1 being the array length after that push; a
  // false answer ends the call with undefined.
  auto room = [&](size_t count) {
    return MSRPChargeAllocation(1, count + 1, MSRPExecutionContext::kMaximumArrayLength, error);
  };
  if (separator.empty()) {
    // An empty separator splits into single UTF-16 code units, stopping at the limit.
    for (size_t i = 0; i < receiver.size() && pieces.size() < limit; ++i) {
      if (!room(pieces.size())) {
        return MSRPUndefined();
      }
      pieces.push_back(MSRPString(std::u16string(1, receiver[i])));
    }
  } else {
    size_t begin = 0;
    while (pieces.size() < limit) {
      if (!room(pieces.size())) {
        return MSRPUndefined();
      }
      size_t found = receiver.find(separator, begin);
      // Passing npos as the length takes the rest of the text, so "a,b," split on "," gives "a",
      // "b" and "".
      pieces.push_back(MSRPString(receiver.substr(begin, found == std::u16string::npos ? found : found - begin)));
      if (found == std::u16string::npos) {
        break;
      }
      begin = found + separator.size();
    }
  }
  return MSRPMakeArray(std::move(pieces));
}

MSRPValuePtr substring(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&,
                       MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  auto length = static_cast<double>(receiver.size());
  double start = values.empty() ? 0 : integral(values[0], error);
  double end = error || values.size() < 2 ? length : integral(values[1], error);
  if (error) {
    return MSRPUndefined();
  }
  start = std::clamp(start, 0.0, length);
  end = std::clamp(end, 0.0, length);
  // The bounds are clamped and then ordered, so "hello".substring(4, 1) becomes substr(1, 3),
  // giving "ell".
  return MSRPString(receiver.substr(static_cast<size_t>(std::min(start, end)), static_cast<size_t>(std::fabs(start - end))));
}

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

MSRPValuePtr mapCase(const std::u16string& receiver, const MSRPValues& values, MSRPError& error, CaseMapping mapping,
                     const char* locale) {
  if (!MSRPCheckArgumentCount(values, 0, error)) {
    return MSRPUndefined();
  }
  // The buffer starts 16 units longer than the input; if ICU reports overflow, it returns the
  // needed length, and one retry is made with exactly that size.
  std::u16string mapped(receiver.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = mapping(mapped.data(), static_cast<int32_t>(mapped.size()), receiver.data(),
                           static_cast<int32_t>(receiver.size()), locale, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.assign(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = mapping(mapped.data(), length, receiver.data(), static_cast<int32_t>(receiver.size()), locale, &status);
  }
  // Any ICU failure returns the receiver unchanged rather than raising a script error.
  if (U_FAILURE(status)) {
    return MSRPString(receiver);
  }
  // Trims the buffer to the length ICU actually wrote.
  mapped.resize(static_cast<size_t>(length));
  return MSRPMakeBoundedString(std::move(mapped), error);
}

// The root locale: the same mapping wherever the process runs.
MSRPValuePtr toLowerCase(const std::u16string& r, const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return mapCase(r, v, e, u_strToLower, "");
}
MSRPValuePtr toUpperCase(const std::u16string& r, const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return mapCase(r, v, e, u_strToUpper, "");
}
MSRPValuePtr toLocaleLowerCase(const std::u16string& r, const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  // The process's default locale is used, so results may differ between hosts, for example for the
  // dotted and dotless i.
  return mapCase(r, v, e, u_strToLower, uloc_getDefault());
}
MSRPValuePtr toLocaleUpperCase(const std::u16string& r, const MSRPValues& v, const MSRPScopePtr&, MSRPError& e) {
  return mapCase(r, v, e, u_strToUpper, uloc_getDefault());
}

MSRPValuePtr toString(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(values, 0, error) ? MSRPString(receiver) : MSRPUndefined();
}

MSRPValuePtr trim(const std::u16string& receiver, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(values, 0, error) ? MSRPString(MSRPTrimmed(receiver)) : MSRPUndefined();
}

} // namespace

const MSRPStringCommandEvaluator& MSRPStringCommandEvaluator::sharedInstance() {
  // Created on first use and never freed, so the instance stays usable during static destruction.
  static const auto* evaluator = new MSRPStringCommandEvaluator();
  return *evaluator;
}

// Any method name missing from this table fails with MSRPErrorUnknownMethod.
MSRPStringCommandEvaluator::MSRPStringCommandEvaluator()
    : handlers_{{u"charAt", charAt},
                {u"concat", concat},
                {u"hasOwnProperty", hasOwnProperty},
                {u"indexOf", indexOf},
                {u"lastIndexOf", lastIndexOf},
                {u"match", match},
                {u"replace", replace},
                {u"search", search},
                {u"slice", slice},
                {u"split", split},
                {u"substring", substring},
                {u"toLowerCase", toLowerCase},
                {u"toLocaleLowerCase", toLocaleLowerCase},
                {u"toUpperCase", toUpperCase},
                {u"toLocaleUpperCase", toLocaleUpperCase},
                {u"toString", toString},
                {u"trim", trim}} {}

MSRPValuePtr MSRPStringCommandEvaluator::evaluateCommand(const std::u16string& name, const std::u16string& receiver,
                                                         const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                         MSRPError& error) const {
  auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    error = MSRPMakeError(MSRPErrorUnknownMethod);
    return MSRPUndefined();
  }
  // Arguments are evaluated only after the name is found, so a call to an unknown method evaluates
  // none of its arguments.
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  MSRPValuePtr result = found->second(receiver, values, scope, error);
  // A handler that sets error has its return value discarded in favour of undefined.
  return error ? MSRPUndefined() : result;
}

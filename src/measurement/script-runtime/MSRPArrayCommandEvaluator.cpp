/*
 * Runs the built-in array methods that scripts call on array values. A fixed table maps each
 * method name to a routine; evaluateCommand finds the routine, evaluates the arguments in order
 * and runs it on the receiver, turning any error into an undefined result. The callback methods
 * share one walk that fixes the length before the first call and skips holes; index-taking methods
 * clamp negative and oversized positions the way script array methods do, and the routines that
 * change the array do so in place through MSRPArrayValue.
 */
#include "measurement/script-runtime/MSRPArrayCommandEvaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Array = std::shared_ptr<MSRPArrayValue>;

// Reads the value as a number, which can fail, then reduces it with MSRPToInteger.
double integral(const MSRPValuePtr& value, MSRPError& error) { return MSRPToInteger(value->doubleValue(error)); }

// Any non-function argument sets the argument-kind error and answers null, which each caller
// checks before going on.
std::shared_ptr<MSRPFunctionValue> functionArgument(const MSRPValuePtr& value, MSRPError& error) {
  if (!value->is(MSRPValueKind::Function)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return nullptr;
  }
  return std::static_pointer_cast<MSRPFunctionValue>(value);
}

// Calls the callback with (element, index, array) for each index below the length taken before the first
// call that still holds an element; `step` answers whether to go on.
template <class Step>
void eachElement(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error,
                 Step step) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return;
  }
  auto callback = functionArgument(values[0], error);
  if (!callback) {
    return;
  }
  // Elements appended by the callback are never visited; if the callback shrinks the array,
  // indices past the new end fail hasProperty and are skipped.
  size_t length = array->count();
  for (size_t i = 0; i < length; ++i) {
    MSRPValuePtr index = MSRPNumber(static_cast<double>(i));
    // Holes answer false here and get no callback; an error from the check ends the walk.
    if (!array->hasProperty(*index, error)) {
      if (error) {
        return;
      }
      continue;
    }
    MSRPValuePtr element = array->valueForProperty(*index, error);
    if (error) {
      return;
    }
    // The callback receives the element, its index as a number value, and the array itself.
    MSRPValuePtr answer = callback->invokeWithArguments({element, index, array}, scope, error);
    if (error || !step(answer, element, index)) {
      return;
    }
  }
}

MSRPValuePtr forEach(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  eachElement(array, values, scope, error, [](const MSRPValuePtr&, const MSRPValuePtr&, const MSRPValuePtr&) {
    return true;
  });
  return MSRPUndefined();
}

MSRPValuePtr every(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  // Starts true, so an empty array or one holding only holes answers true.
  bool flag = true;
  eachElement(array, values, scope, error, [&](const MSRPValuePtr& answer, const MSRPValuePtr&, const MSRPValuePtr&) {
    bool truth = answer->booleanValue(error);
    if (error || !truth) {
      flag = false;
      return false;
    }
    return true;
  });
  return error ? MSRPUndefined() : MSRPBoolean(flag);
}

MSRPValuePtr some(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  // Starts false, so an empty array answers false; the walk stops at the first truthy answer.
  bool flag = false;
  eachElement(array, values, scope, error, [&](const MSRPValuePtr& answer, const MSRPValuePtr&, const MSRPValuePtr&) {
    bool truth = answer->booleanValue(error);
    if (error || truth) {
      flag = !error;
      return false;
    }
    return true;
  });
  return error ? MSRPUndefined() : MSRPBoolean(flag);
}

MSRPValuePtr filter(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  Array result = MSRPMakeArray();
  eachElement(array, values, scope, error,
              [&](const MSRPValuePtr& answer, const MSRPValuePtr& element, const MSRPValuePtr&) {
                bool truth = answer->booleanValue(error);
                if (!error && truth) {
                  // The element read before the call is the one kept, even if the callback changed
                  // the array meanwhile.
                  result->appendElements({element}, error);
                }
                return !error;
              });
  return error ? MSRPUndefined() : result;
}

MSRPValuePtr map(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  Array result = MSRPMakeArray();
  eachElement(array, values, scope, error,
              [&](const MSRPValuePtr& answer, const MSRPValuePtr&, const MSRPValuePtr& index) {
                // Results keep their source index, so holes stay holes. Example: [1, hole, 3] maps
                // to three slots with a hole in the middle, and [1, hole] maps to a single element
                // because the trailing hole is never written.
                result->setValue(answer, *index, error);
                return !error;
              });
  return error ? MSRPUndefined() : result;
}

MSRPValuePtr reduce(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error,
                    bool fromEnd) {
  // Takes the callback and an optional starting value; zero or more than two arguments fail.
  if (values.empty() || values.size() > 2) {
    error = MSRPMakeError(MSRPErrorArgumentCount);
    return MSRPUndefined();
  }
  auto callback = functionArgument(values[0], error);
  if (!callback) {
    return MSRPUndefined();
  }
  if (values.size() == 2 && values[1]->is(MSRPValueKind::Control)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return MSRPUndefined();
  }
  size_t length = array->count();
  // From the end, step 0, 1, 2 of a three-element array becomes index 2, 1, 0; with length 0 the
  // loops never run, so length - 1 is never used.
  auto indexAt = [&](size_t step) { return fromEnd ? length - 1 - step : step; };
  auto holds = [&](size_t index) {
    MSRPValuePtr key = MSRPNumber(static_cast<double>(index));
    return array->hasProperty(*key, error);
  };
  size_t step = 0;
  MSRPValuePtr accumulator;
  if (values.size() == 2) {
    accumulator = values[1];
  } else {
    // Without a starting value, the first element actually held (holes skipped) becomes the seed;
    // an error from holds also ends this scan, and the check below catches it.
    for (; step < length && !holds(indexAt(step)); ++step) {
    }
    if (error) {
      return MSRPUndefined();
    }
    // Nothing but holes and no starting value is an error, not undefined.
    if (step == length) {
      error = MSRPMakeError(MSRPErrorEmptyReduction);
      return MSRPUndefined();
    }
    accumulator = array->valueForProperty(*MSRPNumber(static_cast<double>(indexAt(step))), error);
    // The seed's own position is passed over, so the callback starts at the next held element.
    ++step;
  }
  for (; step < length && !error; ++step) {
    size_t index = indexAt(step);
    if (!holds(index)) {
      continue;
    }
    MSRPValuePtr key = MSRPNumber(static_cast<double>(index));
    MSRPValuePtr element = array->valueForProperty(*key, error);
    if (error) {
      break;
    }
    // The callback gets accumulator, element, index and the array; an error it raises ends the
    // loop at the next check.
    accumulator = callback->invokeWithArguments({accumulator, element, key, array}, scope, error);
  }
  return error ? MSRPUndefined() : accumulator;
}

MSRPValuePtr reduceLeft(const Array& a, const MSRPValues& v, const MSRPScopePtr& s, MSRPError& e) {
  return reduce(a, v, s, e, false);
}
MSRPValuePtr reduceRight(const Array& a, const MSRPValues& v, const MSRPScopePtr& s, MSRPError& e) {
  return reduce(a, v, s, e, true);
}

MSRPValuePtr indexOf(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr value = values.empty() ? MSRPUndefined() : values[0];
  double start = values.size() < 2 ? 0 : integral(values[1], error);
  if (error) {
    return MSRPUndefined();
  }
  auto length = static_cast<double>(array->count());
  // Examples with length 5: start 7 answers -1 without a search; start -2 becomes 3; start -9
  // becomes 0.
  if (start >= length) {
    return MSRPNumber(-1);
  }
  if (start < 0) {
    start = std::max(length + start, 0.0);
  }
  int64_t found = array->indexOfValue(*value, static_cast<int64_t>(start), error);
  return error ? MSRPUndefined() : MSRPNumber(static_cast<double>(found));
}

MSRPValuePtr lastIndexOf(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr value = values.empty() ? MSRPUndefined() : values[0];
  auto length = static_cast<double>(array->count());
  // Default search start is the last index; for an empty array this is -1, which the negative
  // checks below turn into the answer -1.
  double start = length - 1;
  if (values.size() >= 2) {
    double number = values[1]->doubleValue(error);
    if (error) {
      return MSRPUndefined();
    }
    // A NaN position leaves the default start in place.
    if (!std::isnan(number)) {
      start = MSRPToInteger(number);
    }
  }
  // Example with length 5: position -2 becomes 3; -7 stays negative and answers -1; 9 is cut to 4.
  if (start < 0) {
    start += length;
  }
  if (start < 0) {
    return MSRPNumber(-1);
  }
  start = std::min(start, length - 1);
  int64_t found = array->lastIndexOfValue(*value, static_cast<int64_t>(start), error);
  return error ? MSRPUndefined() : MSRPNumber(static_cast<double>(found));
}

MSRPValuePtr join(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  std::u16string separator = u",";
  if (!values.empty()) {
    // An undefined or null separator joins with nothing at all.
    bool nothing = values[0]->is(MSRPValueKind::Undefined) || values[0]->is(MSRPValueKind::Null);
    separator = nothing ? u"" : values[0]->stringValue(error);
  }
  std::u16string text = error ? u"" : array->stringValueWithSeparator(separator, error);
  return error ? MSRPUndefined() : MSRPMakeBoundedString(std::move(text), error);
}

MSRPValuePtr hasOwnProperty(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  std::u16string key = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // "length" is answered here because the array's own hasProperty looks it up among the named
  // properties, where it is never stored.
  if (key == u"length") {
    return MSRPBoolean(true);
  }
  bool has = array->hasProperty(*values[0], error);
  return error ? MSRPUndefined() : MSRPBoolean(has);
}

// Negative positions count back from the end and the result is held to [0, length]. Example with
// length 5: -2 gives 3, 7 gives 5, -9 gives 0.
double fromEnd(double position, double length) {
  return std::clamp(position < 0 ? length + position : position, 0.0, length);
}

MSRPValuePtr slice(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  auto length = static_cast<double>(array->count());
  double start = values.empty() ? 0 : fromEnd(integral(values[0], error), length);
  double end = length;
  if (!error && values.size() >= 2) {
    double number = values[1]->doubleValue(error);
    // A NaN end equals start and so yields an empty slice.
    end = std::isnan(number) ? start : fromEnd(MSRPToInteger(number), length);
  }
  if (error) {
    return MSRPUndefined();
  }
  // An end before the start is raised to the start, so the count passed below is never negative.
  // Example with length 5: (1, -1) gives start 1, end 4, three elements.
  end = std::clamp(end, start, length);
  return array->subarrayWithRange(static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
}

// Turns a double into int64 without undefined behaviour: NaN becomes 0, and values outside the
// int64 range, infinities included, saturate at its ends.
int64_t toInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(value);
}

MSRPValuePtr splice(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  // Without arguments nothing is removed and the array is left as it is.
  if (values.empty()) {
    return MSRPMakeArray();
  }
  auto length = static_cast<int64_t>(array->count());
  int64_t start = toInt64(integral(values[0], error));
  if (error) {
    return MSRPUndefined();
  }
  // Taking the larger of start and -length first keeps length + start from overflowing. Example
  // with length 5: -2 gives 3, -100 gives 0, 9 gives 5.
  start = start < 0 ? std::max<int64_t>(length + std::max(start, -length), 0) : std::min(start, length);
  // Without a count, everything from start to the end is removed; a given count is held to [0,
  // length - start].
  int64_t deleteCount = length - start;
  if (values.size() >= 2) {
    deleteCount = std::clamp<int64_t>(toInt64(integral(values[1], error)), 0, length - start);
    if (error) {
      return MSRPUndefined();
    }
  }
  MSRPValues items(values.size() > 2 ? values.begin() + 2 : values.end(), values.end());
  MSRPValues removed = array->spliceFrom(start, deleteCount, items, error);
  return error ? MSRPUndefined() : MSRPMakeArray(std::move(removed));
}

MSRPValuePtr sort(const Array& array, const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  // Arrays of zero or one element are returned untouched, so a non-function comparator is only
  // rejected when there is something to sort.
  if (array->count() > 1) {
    std::shared_ptr<MSRPFunctionValue> comparator;
    if (!values.empty()) {
      comparator = functionArgument(values[0], error);
      if (!comparator) {
        return MSRPUndefined();
      }
    }
    array->sortUsingFunctionValue(comparator, scope, error);
    if (error) {
      return MSRPUndefined();
    }
  }
  // Sorting is in place; the same array is returned.
  return array;
}

// A removed hole answers undefined: the hole marker is no value a script can use.
MSRPValuePtr visible(MSRPValuePtr value) { return MSRPIsHole(value) ? MSRPUndefined() : value; }

MSRPValuePtr pop(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(values, 0, error) ? visible(array->removeLastElement()) : MSRPUndefined();
}

MSRPValuePtr shift(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(values, 0, error) ? visible(array->removeFirstElement()) : MSRPUndefined();
}

MSRPValuePtr push(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  // On a failed allocation the count is unchanged and the error turns the result into undefined.
  size_t count = array->appendElements(values, error);
  return error ? MSRPUndefined() : MSRPNumber(static_cast<double>(count));
}

MSRPValuePtr unshift(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  size_t count = array->prependElements(values, error);
  return error ? MSRPUndefined() : MSRPNumber(static_cast<double>(count));
}

MSRPValuePtr reverse(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 0, error)) {
    return MSRPUndefined();
  }
  array->reverse();
  return array;
}

MSRPValuePtr toString(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 0, error)) {
    return MSRPUndefined();
  }
  std::u16string text = array->stringValue(error);
  return error ? MSRPUndefined() : MSRPString(std::move(text));
}

MSRPValuePtr concat(const Array& array, const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  // The receiver's elements come first, then each argument in order; array arguments add their
  // elements, other values are added whole.
  Array result = MSRPMakeArray();
  result->concat(array, error);
  for (const auto& value : values) {
    if (error) {
      break;
    }
    result->concat(value, error);
  }
  return error ? MSRPUndefined() : result;
}

} // namespace

const MSRPArrayCommandEvaluator& MSRPArrayCommandEvaluator::sharedInstance() {
  // Built once on first use, with thread-safe static initialisation, and never destroyed, so the
  // reference stays valid up to process exit.
  static const auto* evaluator = new MSRPArrayCommandEvaluator();
  return *evaluator;
}

MSRPArrayCommandEvaluator::MSRPArrayCommandEvaluator()
    : handlers_{{u"concat", concat},     {u"every", every},         {u"filter", filter},
                {u"forEach", forEach},   {u"hasOwnProperty", hasOwnProperty},
                {u"indexOf", indexOf},   {u"join", join},           {u"lastIndexOf", lastIndexOf},
                {u"map", map},           {u"pop", pop},             {u"push", push},
                {u"reduce", reduceLeft}, {u"reduceRight", reduceRight},
                {u"reverse", reverse},   {u"shift", shift},         {u"slice", slice},
                {u"some", some},         {u"sort", sort},           {u"splice", splice},
                {u"toString", toString}, {u"unshift", unshift}} {}

MSRPValuePtr MSRPArrayCommandEvaluator::evaluateCommand(const std::u16string& name,
                                                        const std::shared_ptr<MSRPArrayValue>& receiver,
                                                        const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                        MSRPError& error) const {
  // An unknown name fails before any argument is evaluated, so argument side effects do not
  // happen.
  auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    error = MSRPMakeError(MSRPErrorUnknownMethod);
    return MSRPUndefined();
  }
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  // Any error the routine sets wins over what it returned.
  MSRPValuePtr result = found->second(receiver, values, scope, error);
  return error ? MSRPUndefined() : result;
}

/*
 * Holds a script array as a vector of element pointers in which the shared empty value marks
 * holes, plus a map of named properties. Reads turn holes into undefined; "length" is synthesised
 * from the vector size; writes past the end grow the vector with holes, and every growth is
 * charged against the execution budget. Replaced or removed values go through deferred release
 * instead of being dropped inline. Joining and equality track the arrays being visited on a
 * per-thread stack, so self-containing or deeply nested arrays end instead of recursing without
 * bound.
 */
#include "measurement/script-runtime/MSRPArrayValue.h"

#include "measurement/script-runtime/MSRPArrayCommandEvaluator.h"
#include "measurement/script-runtime/MSRPText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Joining or comparing arrays that hold themselves (or millions of nested arrays) must end: a nested visit
// of an array already being visited contributes nothing, and nesting past the limit fails.
constexpr size_t kNestingLimit = 128;
// Per thread, the arrays whose join or comparison is in progress, innermost last.
thread_local std::vector<const MSRPArrayValue*> activeArrays;

// Pushes even when a cycle or the depth limit is found, so the destructor's pop always matches its
// own push.
struct ArrayVisit {
  explicit ArrayVisit(const MSRPArrayValue* array)
      : cycle(std::find(activeArrays.begin(), activeArrays.end(), array) != activeArrays.end()),
        tooDeep(activeArrays.size() >= kNestingLimit) {
    activeArrays.push_back(array);
  }
  ~ArrayVisit() { activeArrays.pop_back(); }
  bool cycle;
  bool tooDeep;
};

bool isStringLength(const MSRPRuntimeValue& key) {
  return key.is(MSRPValueKind::String) && static_cast<const MSRPStringValue&>(key).value() == u"length";
}

// Errors are ignored because callers use this only on values that passed MSRPIsArrayIndex.
double indexOf(const MSRPRuntimeValue& key) {
  MSRPError ignored;
  return key.doubleValue(ignored);
}

} // namespace

// Holes are found by pointer identity with the shared empty value, not by comparing contents.
bool MSRPIsHole(const MSRPValuePtr& value) { return value == MSRPRuntimeValue::emptyValue(); }

std::shared_ptr<MSRPArrayValue> MSRPMakeArray(MSRPValues elements) {
  return MSRPMakeTracked<MSRPArrayValue>(std::move(elements));
}

MSRPArrayValue::~MSRPArrayValue() { clearReferences(); }

// A nested visit of an array already being joined adds nothing. Example: a = [1, a] joins to "1,".
// Holes, undefined and null add nothing but still get separators, so [1, null, 3] with "-" gives
// "1--3".
std::u16string MSRPArrayValue::stringValueWithSeparator(const std::u16string& separator, MSRPError& error) const {
  ArrayVisit visit(this);
  if (visit.cycle) {
    return u"";
  }
  if (visit.tooDeep) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return u"";
  }
  std::u16string text;
  for (size_t i = 0; i < elements_.size(); ++i) {
    const MSRPValuePtr& element = elements_[i];
    if (!MSRPIsHole(element) && !element->is(MSRPValueKind::Undefined) && !element->is(MSRPValueKind::Null)) {
      text += element->stringValue(error);
      if (error) {
        return u"";
      }
    }
    if (i + 1 < elements_.size()) {
      text += separator;
    }
    // The length is checked after each element, so an oversized join fails before the text grows
    // much further.
    if (text.size() > MSRPExecutionContext::kMaximumStringLength) {
      error = MSRPMakeError(MSRPErrorBudgetExhausted);
      return u"";
    }
  }
  return text;
}

std::u16string MSRPArrayValue::stringValue(MSRPError& error) const { return stringValueWithSeparator(u",", error); }

double MSRPArrayValue::doubleValue(MSRPError& error) const {
  std::u16string text = stringValue(error);
  return error ? std::numeric_limits<double>::quiet_NaN() : MSRPNumberFromText(text);
}

// An index past the end or at a hole reads as undefined; keys that are not indices read the named
// properties.
MSRPValuePtr MSRPArrayValue::valueForProperty(const MSRPRuntimeValue& key, MSRPError& error) const {
  if (isStringLength(key)) {
    return MSRPNumber(static_cast<double>(elements_.size()));
  }
  if (MSRPIsArrayIndex(key)) {
    double index = indexOf(key);
    if (index < static_cast<double>(elements_.size())) {
      const MSRPValuePtr& element = elements_[static_cast<size_t>(index)];
      return MSRPIsHole(element) ? MSRPUndefined() : element;
    }
    return MSRPUndefined();
  }
  std::u16string name = key.stringValue(error);
  return error ? MSRPUndefined() : propertyMap_.valueForName(name);
}

bool MSRPArrayValue::grow(size_t newCount, MSRPError& error) {
  if (newCount <= elements_.size()) {
    return true;
  }
  // Only the added slots are charged, and a refused charge leaves the array unchanged.
  if (!MSRPChargeAllocation(newCount - elements_.size(), newCount, MSRPExecutionContext::kMaximumArrayLength, error)) {
    return false;
  }
  elements_.resize(newCount, emptyValue());
  return true;
}

bool MSRPArrayValue::setLength(uint64_t length, MSRPError& error) {
  if (length < elements_.size()) {
    // Removed values are copied out before the resize so their release is deferred rather than run
    // inside resize.
    std::vector<std::shared_ptr<MSRPTraceable>> removed(elements_.begin() + static_cast<ptrdiff_t>(length),
                                                        elements_.end());
    elements_.resize(length);
    MSRPReleaseDeferred(std::move(removed));
    return true;
  }
  if (length > MSRPExecutionContext::kMaximumArrayLength) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return false;
  }
  return grow(static_cast<size_t>(length), error);
}

void MSRPArrayValue::setValue(MSRPValuePtr value, const MSRPRuntimeValue& key, MSRPError& error) {
  if (isStringLength(key)) {
    if (!MSRPIsArrayIndex(*value)) {
      error = MSRPMakeError(MSRPErrorArrayLength);
      return;
    }
    // The new length must be an array index; it is truncated, then refused if over the maximum
    // array length.
    double length = std::trunc(indexOf(*value));
    if (length > static_cast<double>(MSRPExecutionContext::kMaximumArrayLength)) {
      error = MSRPMakeError(MSRPErrorBudgetExhausted);
      return;
    }
    setLength(static_cast<uint64_t>(length), error);
    return;
  }
  if (MSRPIsArrayIndex(key)) {
    double index = indexOf(key);
    if (index >= static_cast<double>(MSRPExecutionContext::kMaximumArrayLength)) {
      error = MSRPMakeError(MSRPErrorBudgetExhausted);
      return;
    }
    auto position = static_cast<size_t>(index);
    // Writing past the end fills the gap with holes. Example: length 2, write at index 5 gives
    // length 6 with holes at 2 to 4.
    if (!grow(position + 1, error)) {
      return;
    }
    // The previous value is moved out before the store and released only after it, so whatever its
    // release does happens once the array is consistent again.
    MSRPValuePtr previous = std::move(elements_[position]);
    elements_[position] = std::move(value);
    MSRPReleaseDeferred(std::move(previous));
    return;
  }
  std::u16string name = key.stringValue(error);
  if (!error) {
    propertyMap_.setValue(std::move(value), name);
  }
}

void MSRPArrayValue::removeValueForProperty(const MSRPRuntimeValue& key, MSRPError& error) {
  if (MSRPIsArrayIndex(key)) {
    double index = indexOf(key);
    if (index < static_cast<double>(elements_.size())) {
      MSRPValuePtr previous = std::move(elements_[static_cast<size_t>(index)]);
      // Deleting leaves a hole and keeps the length; an index past the end does nothing.
      elements_[static_cast<size_t>(index)] = emptyValue();
      MSRPReleaseDeferred(std::move(previous));
    }
    return;
  }
  std::u16string name = key.stringValue(error);
  if (!error) {
    propertyMap_.removeValueForName(name);
  }
}

bool MSRPArrayValue::hasProperty(const MSRPRuntimeValue& key, MSRPError& error) const {
  if (MSRPIsArrayIndex(key)) {
    double index = indexOf(key);
    return index < static_cast<double>(elements_.size()) && !MSRPIsHole(elements_[static_cast<size_t>(index)]);
  }
  std::u16string name = key.stringValue(error);
  return !error && propertyMap_.hasName(name);
}

MSRPValues MSRPArrayValue::allPropertyNames() const {
  MSRPValues names;
  for (auto& name : propertyMap_.allNames()) {
    // Named properties come first, then each non-hole index as number text, in ascending order.
    names.push_back(MSRPString(std::move(name)));
  }
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!MSRPIsHole(elements_[i])) {
      names.push_back(MSRPString(MSRPNumberText(static_cast<double>(i))));
    }
  }
  return names;
}

MSRPValues MSRPArrayValue::allElements() const {
  MSRPValues values;
  values.reserve(elements_.size());
  for (const auto& element : elements_) {
    values.push_back(MSRPIsHole(element) ? MSRPUndefined() : element);
  }
  return values;
}

MSRPValuePtr MSRPArrayValue::applyWithName(const std::u16string& name, const MSRPValues& arguments,
                                           const MSRPScopePtr& scope, MSRPError& error) {
  // A named property shadows the built-in method of the same name; if it is not a function the
  // call fails instead of falling back to the built-in.
  if (propertyMap_.hasName(name)) {
    MSRPValuePtr property = propertyMap_.valueForName(name);
    if (property->is(MSRPValueKind::Function)) {
      return std::static_pointer_cast<MSRPFunctionValue>(property)->invokeWithArguments(arguments, scope, error);
    }
    error = MSRPMakeError(MSRPErrorUnknownMethod);
    return MSRPUndefined();
  }
  auto self = std::static_pointer_cast<MSRPArrayValue>(shared_from_this());
  return MSRPArrayCommandEvaluator::sharedInstance().evaluateCommand(name, self, arguments, scope, error);
}

std::shared_ptr<MSRPArrayValue> MSRPArrayValue::subarrayWithRange(uint64_t location, uint64_t length) const {
  // Both bounds are clamped. Example with 5 elements: (3, 10) copies 2 elements, (7, 1) copies
  // none.
  uint64_t start = std::min<uint64_t>(location, elements_.size());
  uint64_t size = std::min<uint64_t>(length, elements_.size() - start);
  return MSRPMakeArray(MSRPValues(elements_.begin() + static_cast<ptrdiff_t>(start),
                                  elements_.begin() + static_cast<ptrdiff_t>(start + size)));
}

MSRPValues MSRPArrayValue::spliceFrom(int64_t start, int64_t deleteCount, const MSRPValues& values, MSRPError& error) {
  auto count = static_cast<int64_t>(elements_.size());
  start = std::clamp<int64_t>(start, 0, count);
  deleteCount = std::clamp<int64_t>(deleteCount, 0, count - start);
  size_t newCount = elements_.size() - static_cast<size_t>(deleteCount) + values.size();
  // Only net growth is charged; a refused charge removes and inserts nothing and answers an empty
  // list.
  if (newCount > elements_.size() &&
      !MSRPChargeAllocation(newCount - elements_.size(), newCount, MSRPExecutionContext::kMaximumArrayLength, error)) {
    return {};
  }
  auto first = elements_.begin() + start;
  MSRPValues removed(first, first + deleteCount);
  elements_.erase(first, first + deleteCount);
  elements_.insert(elements_.begin() + start, values.begin(), values.end());
  return removed;
}

void MSRPArrayValue::concat(const MSRPValuePtr& value, MSRPError& error) {
  if (value->is(MSRPValueKind::Control)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return;
  }
  if (value->is(MSRPValueKind::Array)) {
    // The element list is copied before appending, and holes in it are kept as holes.
    MSRPValues copy = static_cast<const MSRPArrayValue&>(*value).elements_;
    appendElements(copy, error);
    return;
  }
  appendElements({value}, error);
}

void MSRPArrayValue::reverse() { std::reverse(elements_.begin(), elements_.end()); }

MSRPValuePtr MSRPArrayValue::removeFirstElement() {
  if (elements_.empty()) {
    // Holes come back as the hole marker; the pop and shift routines turn them into undefined.
    return MSRPUndefined();
  }
  MSRPValuePtr first = std::move(elements_.front());
  elements_.erase(elements_.begin());
  return first;
}

MSRPValuePtr MSRPArrayValue::removeLastElement() {
  if (elements_.empty()) {
    return MSRPUndefined();
  }
  MSRPValuePtr last = std::move(elements_.back());
  elements_.pop_back();
  return last;
}

size_t MSRPArrayValue::appendElements(const MSRPValues& values, MSRPError& error) {
  size_t newCount = elements_.size() + values.size();
  if (!values.empty() &&
      !MSRPChargeAllocation(values.size(), newCount, MSRPExecutionContext::kMaximumArrayLength, error)) {
    // A refused charge appends nothing and answers the old count, with the error set.
    return elements_.size();
  }
  elements_.insert(elements_.end(), values.begin(), values.end());
  return elements_.size();
}

size_t MSRPArrayValue::prependElements(const MSRPValues& values, MSRPError& error) {
  size_t newCount = elements_.size() + values.size();
  if (!values.empty() &&
      !MSRPChargeAllocation(values.size(), newCount, MSRPExecutionContext::kMaximumArrayLength, error)) {
    return elements_.size();
  }
  // The values go in as one block and keep their order at the front.
  elements_.insert(elements_.begin(), values.begin(), values.end());
  return elements_.size();
}

int64_t MSRPArrayValue::indexOfValue(const MSRPRuntimeValue& value, int64_t fromIndex, MSRPError& error) const {
  // Each slot from fromIndex on is compared with strict equality, holes included; the first error
  // ends the search with -1.
  for (uint64_t i = static_cast<uint64_t>(fromIndex); i < elements_.size(); ++i) {
    bool equal = MSRPStrictEquals(*elements_[i], value, error);
    if (error) {
      return -1;
    }
    if (equal) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

int64_t MSRPArrayValue::lastIndexOfValue(const MSRPRuntimeValue& value, int64_t fromIndex, MSRPError& error) const {
  if (elements_.empty()) {
    return -1;
  }
  uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(fromIndex), elements_.size() - 1);
  // Starting at start + 1 and testing i-- > 0 visits start down to 0 without unsigned wrap.
  // Example: start 3 visits 3, 2, 1, 0.
  for (uint64_t i = start + 1; i-- > 0;) {
    bool equal = MSRPStrictEquals(*elements_[i], value, error);
    if (error) {
      return -1;
    }
    if (equal) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

namespace {

// Answers < 0 when a goes first, > 0 when b goes first, 0 when equal; the first error is remembered and
// every later comparison answers "equal".
struct SortComparator {
  // Held by reference, so the comparator must not outlive the sort call that made it.
  const std::shared_ptr<MSRPFunctionValue>& function;
  const MSRPScopePtr& scope;
  MSRPError error;

  // Holes sort after everything; undefined sorts after defined values and before holes. Without a
  // function, string forms are compared by code unit; with one, its numeric answer gives the order
  // and NaN means equal.
  int operator()(const MSRPValuePtr& a, const MSRPValuePtr& b) {
    if (error) {
      return 0;
    }
    bool aHole = MSRPIsHole(a);
    bool bHole = MSRPIsHole(b);
    if (aHole || bHole) {
      return aHole == bHole ? 0 : (aHole ? 1 : -1);
    }
    bool aUndefined = a->is(MSRPValueKind::Undefined);
    bool bUndefined = b->is(MSRPValueKind::Undefined);
    if (aUndefined || bUndefined) {
      return aUndefined == bUndefined ? 0 : (aUndefined ? 1 : -1);
    }
    if (!function) {
      std::u16string first = a->stringValue(error);
      if (error) {
        return 0;
      }
      std::u16string second = b->stringValue(error);
      return error ? 0 : first.compare(second);
    }
    MSRPValuePtr answer = function->invokeWithArguments({a, b}, scope, error);
    if (error) {
      return 0;
    }
    double order = answer->doubleValue(error);
    if (error || std::isnan(order)) {
      return 0;
    }
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
};

// Stable top-down merge sort; scratch is used at the same positions as items, so it must be at
// least as long as items.
void mergeSort(MSRPValues& items, MSRPValues& scratch, size_t begin, size_t end, SortComparator& compare) {
  if (end - begin < 2) {
    return;
  }
  size_t middle = begin + (end - begin) / 2;
  mergeSort(items, scratch, begin, middle, compare);
  mergeSort(items, scratch, middle, end, compare);
  size_t left = begin;
  size_t right = middle;
  size_t out = begin;
  while (left < middle && right < end) {
    // Equal elements keep their order: the right one moves first only when it truly goes first.
    scratch[out++] = compare(items[right], items[left]) < 0 ? items[right++] : items[left++];
  }
  while (left < middle) {
    scratch[out++] = items[left++];
  }
  while (right < end) {
    scratch[out++] = items[right++];
  }
  for (size_t i = begin; i < end; ++i) {
    items[i] = std::move(scratch[i]);
  }
}

} // namespace

void MSRPArrayValue::sortUsingFunctionValue(const std::shared_ptr<MSRPFunctionValue>& function,
                                            const MSRPScopePtr& scope, MSRPError& error) {
  // Holes and undefined are ordered by the comparator itself and never reach the script function.
  SortComparator compare{function, scope, std::nullopt};
  // The comparator may change this array while it runs; the sort works on its own copy.
  MSRPValues items = elements_;
  MSRPValues scratch(items.size());
  mergeSort(items, scratch, 0, items.size(), compare);
  // The sorted copy replaces the elements even when a comparison failed; after the first failure
  // every comparison answered equal.
  elements_ = std::move(items);
  if (compare.error) {
    error = compare.error;
  }
}

// Identical arrays are equal; otherwise both need the same kind, size, holes in the same places
// and equal elements.
bool MSRPArrayValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  if (this == &other) {
    return true;
  }
  if (!other.is(kind())) {
    return false;
  }
  const auto& theirs = static_cast<const MSRPArrayValue&>(other);
  if (theirs.elements_.size() != elements_.size()) {
    return false;
  }
  ArrayVisit visit(this);
  // Meeting a cycle or the depth limit answers not equal, so self-containing distinct arrays never
  // compare equal.
  if (visit.cycle || visit.tooDeep) {
    return false;
  }
  for (size_t i = 0; i < elements_.size(); ++i) {
    bool aHole = MSRPIsHole(elements_[i]);
    bool bHole = MSRPIsHole(theirs.elements_[i]);
    if (aHole != bHole || (!aHole && !elements_[i]->isEqualToRuntimeValue(*theirs.elements_[i]))) {
      return false;
    }
  }
  return true;
}

void MSRPArrayValue::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  for (const auto& element : elements_) {
    // Hole markers are traced like any other element.
    out.push_back(element.get());
  }
  propertyMap_.traceReferences(out);
}

void MSRPArrayValue::clearReferences() {
  // The elements are moved out before any release runs, so code reached during release sees an
  // empty array.
  auto elements = std::move(elements_);
  elements_.clear();
  propertyMap_.clear();
  for (auto& element : elements) {
    MSRPReleaseDeferred(std::move(element));
  }
}

/*
 * Implements the runtime's value kinds: singletons for undefined, null, the two booleans and the
 * break and continue signals, plus numbers, strings, unevaluated statements, functions and maps.
 * Each kind overrides the text, number and truth conversions and structural equality. Method calls
 * go through applyWithName, which the string and property-holder kinds override. MSRPPropertyMap
 * stores named properties in insertion order, scanning small maps and indexing large ones, and it
 * refuses changes to frozen maps or immutable names. Values that are released or dropped are
 * handed to MSRPReleaseDeferred instead of being destroyed inline. Shared helpers evaluate
 * arguments, check argument counts and perform numeric and equality conversions.
 */
#include "measurement/script-runtime/MSRPRuntimeValue.h"

#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPCompiledExpression.h"
#include "measurement/script-runtime/MSRPCompiledLoop.h"
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPScope.h"
#include "measurement/script-runtime/MSRPStringCommandEvaluator.h"
#include "measurement/script-runtime/MSRPText.h"
#include "promises/DZPBlockRecycler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Structural equality of self-referring maps and arrays would never end; past this depth values are unequal.
constexpr int kEqualityDepthLimit = 64;
// Thread-local and shared by the statement, control and map comparisons, so the limit bounds their
// combined recursion.
thread_local int equalityDepth = 0;

struct EqualityLevel {
  EqualityLevel() { ++equalityDepth; }
  ~EqualityLevel() { --equalityDepth; }
  bool tooDeep() const { return equalityDepth > kEqualityDepthLimit; }
};

} // namespace

// MARK: base value

std::u16string MSRPRuntimeValue::stringValue(MSRPError& error) const {
  // The base conversions suit kinds with no text, number or truth form; subclasses override the
  // ones they support.
  error = MSRPMakeError(MSRPErrorNoTextValue);
  return u"";
}

double MSRPRuntimeValue::doubleValue(MSRPError& error) const {
  error = MSRPMakeError(MSRPErrorNoNumberValue);
  return kNaN;
}

bool MSRPRuntimeValue::booleanValue(MSRPError& error) const {
  error = MSRPMakeError(MSRPErrorNoTruthValue);
  return false;
}

MSRPValuePtr MSRPRuntimeValue::applyWithName(const std::u16string& name, const MSRPValues&, const MSRPScopePtr&,
                                             MSRPError& error) {
  // The only method the base kind answers. It fails with the conversion error when the value has
  // no text form.
  if (name == u"toString") {
    std::u16string text = stringValue(error);
    return error ? MSRPUndefined() : MSRPString(std::move(text));
  }
  error = MSRPMakeError(MSRPErrorUnknownMethod);
  return MSRPUndefined();
}

const MSRPValuePtr& MSRPRuntimeValue::emptyValue() {
  // The pointer is never deleted, so the shared marker is never destroyed, even during static
  // destruction at exit. The same pattern is used by the other singletons.
  static const auto* hole = new MSRPValuePtr(std::make_shared<MSRPRuntimeValue>());
  return *hole;
}

// MARK: undefined, null, booleans, numbers, strings

const MSRPValuePtr& MSRPUndefinedValue::sharedInstance() {
  static const auto* value = new MSRPValuePtr(std::make_shared<MSRPUndefinedValue>());
  return *value;
}

// Undefined reads as NaN without an error, unlike the base kind.
double MSRPUndefinedValue::doubleValue(MSRPError&) const { return kNaN; }

MSRPValuePtr MSRPUndefinedValue::applyWithName(const std::u16string&, const MSRPValues&, const MSRPScopePtr&,
                                               MSRPError& error) {
  // Any method on undefined, including toString, fails with the method-of-nothing error.
  error = MSRPMakeError(MSRPErrorMethodOfNothing);
  return MSRPUndefined();
}

const MSRPValuePtr& MSRPNullValue::sharedInstance() {
  static const auto* value = new MSRPValuePtr(std::make_shared<MSRPNullValue>());
  return *value;
}

MSRPValuePtr MSRPNullValue::applyWithName(const std::u16string&, const MSRPValues&, const MSRPScopePtr&,
                                          MSRPError& error) {
  error = MSRPMakeError(MSRPErrorMethodOfNothing);
  return MSRPUndefined();
}

// Only these two boolean objects exist. Booleans of equal value are therefore also the same
// object, which MSRPStrictEquals relies on through identity only for other kinds.
const MSRPValuePtr& MSRPBooleanValue::booleanValueWithBool(bool value) {
  static const auto* yes = new MSRPValuePtr(std::make_shared<MSRPBooleanValue>(true));
  static const auto* no = new MSRPValuePtr(std::make_shared<MSRPBooleanValue>(false));
  return value ? *yes : *no;
}

bool MSRPBooleanValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  return other.is(kind()) && static_cast<const MSRPBooleanValue&>(other).value_ == value_;
}

std::u16string MSRPNumberValue::stringValue(MSRPError&) const { return MSRPNumberText(value_); }

bool MSRPNumberValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  if (!other.is(kind())) {
    return false;
  }
  double theirs = static_cast<const MSRPNumberValue&>(other).value_;
  // NaN counts as equal to NaN here, unlike in MSRPNumbersEqual, so two NaN numbers are
  // structurally equal.
  return theirs == value_ || (std::isnan(theirs) && std::isnan(value_));
}

double MSRPStringValue::doubleValue(MSRPError&) const { return MSRPNumberFromText(value_); }

MSRPValuePtr MSRPStringValue::applyWithName(const std::u16string& name, const MSRPValues& arguments,
                                            const MSRPScopePtr& scope, MSRPError& error) {
  // Every method call on a string is delegated to the shared string command evaluator.
  return MSRPStringCommandEvaluator::sharedInstance().evaluateCommand(name, value_, arguments, scope, error);
}

bool MSRPStringValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  return other.is(kind()) && static_cast<const MSRPStringValue&>(other).value_ == value_;
}

// MARK: statements and control values

MSRPStatementValue::MSRPStatementValue(std::u16string functionName, MSRPValues arguments)
    : MSRPRuntimeValue(MSRPValueKind::Statement), functionName_(std::move(functionName)),
      arguments_(std::move(arguments)), opcode_(opcodeOf(functionName_)) {}

// Returns null without trying while shortcuts are disabled, so the statement can still be compiled
// once they are enabled. After the first try the result is cached, including a null result.
MSRPCompiledExpression* MSRPStatementValue::compiledExpression() const {
  if (!MSRPEvaluator::shortcutsEnabled()) {
    return nullptr;
  }
  if (!compileTried_) {
    compileTried_ = true;
    compiled_ = MSRPCompiledExpression::compile(*this);
  }
  return compiled_.get();
}

MSRPStatementValue::~MSRPStatementValue() {
  for (auto& argument : arguments_) {
    // Arguments are handed to deferred release one at a time instead of being dropped with the
    // vector.
    MSRPReleaseDeferred(std::move(argument));
  }
}

bool MSRPStatementValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  if (!other.is(kind())) {
    return false;
  }
  const auto& theirs = static_cast<const MSRPStatementValue&>(other);
  // Cheap checks on the name and the argument count come before a depth level is taken.
  if (theirs.functionName_ != functionName_ || theirs.arguments_.size() != arguments_.size()) {
    return false;
  }
  EqualityLevel level;
  // Past the depth limit the statements are reported unequal, not compared further.
  if (level.tooDeep()) {
    return false;
  }
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (!arguments_[i]->isEqualToRuntimeValue(*theirs.arguments_[i])) {
      return false;
    }
  }
  return true;
}

void MSRPStatementValue::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  for (const auto& argument : arguments_) {
    out.push_back(argument.get());
  }
}

MSRPControlValue::MSRPControlValue(MSRPControlType type, MSRPValuePtr data)
    : MSRPRuntimeValue(MSRPValueKind::Control), type_(type), data_(data ? std::move(data) : MSRPUndefined()) {}

const MSRPValuePtr& MSRPControlValue::breakValue() {
  // Break and continue carry no data and are shared. A return signal is made fresh for each piece
  // of data.
  static const auto* value = new MSRPValuePtr(std::make_shared<MSRPControlValue>(MSRPControlType::Break, nullptr));
  return *value;
}

const MSRPValuePtr& MSRPControlValue::continueValue() {
  static const auto* value = new MSRPValuePtr(std::make_shared<MSRPControlValue>(MSRPControlType::Continue, nullptr));
  return *value;
}

MSRPValuePtr MSRPControlValue::returnValueWithData(MSRPValuePtr data) {
  return std::make_shared<MSRPControlValue>(MSRPControlType::Return, std::move(data));
}

bool MSRPControlValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  if (!other.is(kind())) {
    return false;
  }
  const auto& theirs = static_cast<const MSRPControlValue&>(other);
  EqualityLevel level;
  // The level is taken before the data are compared, so nested return values count against the
  // equality limit.
  return !level.tooDeep() && theirs.type_ == type_ && data_->isEqualToRuntimeValue(*theirs.data_);
}

void MSRPControlValue::traceReferences(std::vector<const MSRPTraceable*>& out) const { out.push_back(data_.get()); }

// MARK: property map

MSRPPropertyMap::~MSRPPropertyMap() { clear(); }

MSRPValuePtr MSRPPropertyMap::valueForName(const std::u16string& name) const {
  const MSRPValuePtr* found = find(name);
  return found == nullptr ? MSRPUndefined() : *found;
}

// Maps of at most kScannedCount entries keep no index; larger maps index every entry by position.
void MSRPPropertyMap::rebuildIndex() {
  index_.clear();
  if (entries_.size() <= kScannedCount) {
    return;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    index_.emplace(entries_[i].first, i);
  }
}

bool MSRPPropertyMap::isListedImmutable(const std::u16string& name) const {
  return std::find(immutableNames_.begin(), immutableNames_.end(), name) != immutableNames_.end();
}

void MSRPPropertyMap::setValue(MSRPValuePtr value, const std::u16string& name) {
  // A frozen map or an immutable name makes the call silently do nothing.
  if (!canChange(name)) {
    return;
  }
  size_t position = positionOf(name);
  // An existing name keeps its position; only its value changes.
  if (position != kAbsent) {
    entries_[position].second = std::move(value);
    return;
  }
  entries_.emplace_back(name, std::move(value));
  // Adding the ninth entry builds the full index of nine positions. Later entries are added to the
  // index one at a time.
  if (entries_.size() == kScannedCount + 1) {
    rebuildIndex();
  } else if (entries_.size() > kScannedCount + 1) {
    index_.emplace(name, entries_.size() - 1);
  }
}

bool MSRPPropertyMap::replaceValue(MSRPValuePtr& value, const std::u16string& name) {
  size_t position = positionOf(name);
  if (position == kAbsent) {
    return false;
  }
  // When the map is frozen or the name immutable, the call still reports true but leaves both
  // values as they were. On success the caller's value holds the old stored value.
  if (!immutable_ && !isImmutableName(name)) {
    entries_[position].second.swap(value);
  }
  return true;
}

void MSRPPropertyMap::setImmutableValue(MSRPValuePtr value, const std::u16string& name) {
  // Already-immutable names are refused here, so a name is never listed twice.
  if (!canChange(name)) {
    return;
  }
  setValue(std::move(value), name);
  immutableNames_.push_back(name);
}

void MSRPPropertyMap::removeValueForName(const std::u16string& name) {
  if (!canChange(name)) {
    return;
  }
  size_t position = positionOf(name);
  if (position == kAbsent) {
    return;
  }
  if (!index_.empty()) {
    // The index entry is erased first because the name argument may be the entry's own string,
    // which the erase below destroys.
    index_.erase(name);  // before the entry goes: the name may be the entry's own
  }
  // The removed value is released only after the map is consistent again.
  MSRPValuePtr removed = std::move(entries_[position].second);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(position));
  // Falling to eight or fewer entries drops the index. Otherwise, later positions shift down:
  // removing position 3 of 10 entries turns positions 4 through 9 into 3 through 8.
  if (entries_.size() <= kScannedCount) {
    index_.clear();
  } else {
    for (auto& entry : index_) {
      if (entry.second > position) {
        --entry.second;
      }
    }
  }
  MSRPReleaseDeferred(std::move(removed));
}

std::vector<std::u16string> MSRPPropertyMap::allNames() const {
  std::vector<std::u16string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) {
    names.push_back(entry.first);
  }
  return names;
}

void MSRPPropertyMap::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  for (const auto& entry : entries_) {
    out.push_back(entry.second.get());
  }
}

void MSRPPropertyMap::clear() {
  // The entries are moved out and the member is emptied before any release, so the map is already
  // empty while releases run.
  auto entries = std::move(entries_);
  entries_.clear();
  index_.clear();
  for (auto& entry : entries) {
    MSRPReleaseDeferred(std::move(entry.second));
  }
}

// MARK: functions and maps

MSRPValuePtr MSRPPropertyHolderValue::applyWithName(const std::u16string& name, const MSRPValues& arguments,
                                                    const MSRPScopePtr& scope, MSRPError& error) {
  // An own property takes precedence over the built-in hasOwnProperty. A property that is not a
  // function gives an unknown-method error.
  if (propertyMap_.hasName(name)) {
    MSRPValuePtr property = propertyMap_.valueForName(name);
    if (property->is(MSRPValueKind::Function)) {
      return std::static_pointer_cast<MSRPFunctionValue>(property)->invokeWithArguments(arguments, scope, error);
    }
    error = MSRPMakeError(MSRPErrorUnknownMethod);
    return MSRPUndefined();
  }
  if (name == u"hasOwnProperty") {
    // Requires exactly one argument and tests its text form among the map's names.
    MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
    if (error || !MSRPCheckArgumentCount(values, 1, error)) {
      return MSRPUndefined();
    }
    std::u16string key = values[0]->stringValue(error);
    return error ? MSRPUndefined() : MSRPBoolean(propertyMap_.hasName(key));
  }
  // Otherwise falls back to the base kind, which answers only toString.
  return MSRPRuntimeValue::applyWithName(name, arguments, scope, error);
}

MSRPFunctionValue::MSRPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                                     MSRPValues statements, MSRPScopePtr definingScope)
    : MSRPPropertyHolderValue(MSRPValueKind::Function), functionName_(std::move(functionName)),
      parameterNames_(std::move(parameterNames)), statements_(std::move(statements)),
      definingScope_(std::move(definingScope)) {}

MSRPFunctionValue::~MSRPFunctionValue() { clearReferences(); }

double MSRPFunctionValue::doubleValue(MSRPError&) const { return kNaN; }

bool MSRPFunctionValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  // A function equals itself, or another function of the same non-empty name; nameless functions
  // equal only themselves.
  return this == &other || (other.is(kind()) && !functionName_.empty() &&
                            static_cast<const MSRPFunctionValue&>(other).functionName_ == functionName_);
}

MSRPValuePtr MSRPFunctionValue::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                    MSRPError& error) {
  // Argument evaluation stops at the first error, and then the function is not run.
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  return invokeWithEvaluatedArguments(values, error);
}

MSRPValuePtr MSRPFunctionValue::invokeWithEvaluatedArguments(const MSRPValues& arguments, MSRPError& error) {
  // A function emptied by the collector still runs, in a scope of its own.
  MSRPScopePtr scope = definingScope_ ? definingScope_->createChildScope() : MSRPScope::initWithParentScope(nullptr);
  // Parameters with no argument get undefined, and extra arguments are ignored. For example,
  // parameters (a, b) with arguments [1] bind a to 1 and b to undefined.
  for (size_t i = 0; i < parameterNames_.size(); ++i) {
    scope->addValue(i < arguments.size() ? arguments[i] : MSRPUndefined(), parameterNames_[i]);
  }
  MSRPValuePtr result = MSRPEvaluator::executeStatements(statements_, scope, error);
  // A return signal is unwrapped to its data. Break and continue signals are returned unchanged.
  if (!error && result->is(MSRPValueKind::Control)) {
    const auto& control = static_cast<const MSRPControlValue&>(*result);
    if (control.type() == MSRPControlType::Return) {
      return control.data();
    }
  }
  return result;
}

void MSRPFunctionValue::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  MSRPPropertyHolderValue::traceReferences(out);
  for (const auto& statement : statements_) {
    out.push_back(statement.get());
  }
  out.push_back(definingScope_.get());
}

void MSRPFunctionValue::clearReferences() {
  MSRPPropertyHolderValue::clearReferences();
  // Statements and the defining scope are gathered and the members emptied before release, so the
  // function holds nothing while they are released. A later call then runs in a fresh parentless
  // scope with no statements.
  std::vector<std::shared_ptr<MSRPTraceable>> children(statements_.begin(), statements_.end());
  children.push_back(std::move(definingScope_));
  statements_.clear();
  definingScope_.reset();
  MSRPReleaseDeferred(std::move(children));
}

MSRPMapValue::~MSRPMapValue() = default;

double MSRPMapValue::doubleValue(MSRPError&) const { return kNaN; }

bool MSRPMapValue::isEqualToRuntimeValue(const MSRPRuntimeValue& other) const {
  // Identity short-circuits, which also makes a self-containing map equal to itself.
  if (this == &other) {
    return true;
  }
  if (!other.is(kind())) {
    return false;
  }
  const auto& theirs = static_cast<const MSRPMapValue&>(other).propertyMap();
  // Differing counts settle inequality before any depth is spent.
  if (theirs.count() != propertyMap().count()) {
    return false;
  }
  EqualityLevel level;
  if (level.tooDeep()) {
    return false;
  }
  for (const auto& name : propertyMap().allNames()) {
    // The comparison does not depend on order: each name must exist in the other map with a
    // structurally equal value.
    if (!theirs.hasName(name) || !propertyMap().valueForName(name)->isEqualToRuntimeValue(*theirs.valueForName(name))) {
      return false;
    }
  }
  return true;
}

// MARK: constructors

MSRPValuePtr MSRPUndefined() { return MSRPUndefinedValue::sharedInstance(); }
MSRPValuePtr MSRPNull() { return MSRPNullValue::sharedInstance(); }
MSRPValuePtr MSRPBoolean(bool value) { return MSRPBooleanValue::booleanValueWithBool(value); }
// Loops make and drop a number on nearly every step; their blocks go round instead of through the C allocator.
MSRPValuePtr MSRPNumber(double value) {
  return std::allocate_shared<MSRPNumberValue>(dzp::detail::RecyclingAllocator<MSRPNumberValue>{}, value);
}
MSRPValuePtr MSRPString(std::u16string value) { return std::make_shared<MSRPStringValue>(std::move(value)); }
std::shared_ptr<MSRPMapValue> MSRPMakeMap() { return MSRPMakeTracked<MSRPMapValue>(); }

MSRPValuePtr MSRPMakeBoundedString(std::u16string value, MSRPError& error) {
  // A string that fails the runtime's allocation charge yields undefined, with the error set by
  // MSRPChargeAllocation.
  if (!MSRPChargeAllocation(value.size(), value.size(), MSRPExecutionContext::kMaximumStringLength, error)) {
    return MSRPUndefined();
  }
  return MSRPString(std::move(value));
}

// MARK: utilities

MSRPValues MSRPEvaluateArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  MSRPValues values;
  values.reserve(arguments.size());
  for (const auto& argument : arguments) {
    MSRPValuePtr value = MSRPEvaluator::evaluateStatement(argument, scope, error);
    // Stops at the first error and returns only the values evaluated so far, so callers must check
    // the error before using the result.
    if (error) {
      break;
    }
    values.push_back(std::move(value));
  }
  return values;
}

bool MSRPCheckArgumentCount(const MSRPValues& arguments, size_t count, MSRPError& error) {
  if (arguments.size() == count) {
    return true;
  }
  error = MSRPMakeError(MSRPErrorArgumentCount);
  return false;
}

bool MSRPCheckMinimumArgumentCount(const MSRPValues& arguments, size_t count, MSRPError& error) {
  if (arguments.size() >= count) {
    return true;
  }
  error = MSRPMakeError(MSRPErrorArgumentCount);
  return false;
}

bool MSRPCheckMaximumArgumentCount(const MSRPValues& arguments, size_t count, MSRPError& error) {
  if (arguments.size() <= count) {
    return true;
  }
  error = MSRPMakeError(MSRPErrorArgumentCount);
  return false;
}

bool MSRPIsArrayIndex(const MSRPRuntimeValue& value) {
  // Only numbers and strings can be indices. For example, 3 qualifies, while 1.5, -1 and infinity
  // do not.
  if (!value.is(MSRPValueKind::Number) && !value.is(MSRPValueKind::String)) {
    return false;
  }
  MSRPError error;
  double number = value.doubleValue(error);
  return !error && std::isfinite(number) && number >= 0 && std::trunc(number) == number;
}

bool MSRPIsPropertyHolder(const MSRPRuntimeValue& value) {
  switch (value.kind()) {
    case MSRPValueKind::Array:
    case MSRPValueKind::Function:
    case MSRPValueKind::Map:
    case MSRPValueKind::String:
      return true;
    default:
      return false;
  }
}

int32_t MSRPToInt32(double value) {
  // NaN and infinities become 0. For example, 3.7 truncates to 3.
  if (!std::isfinite(value)) {
    return 0;
  }
  double remainder = std::fmod(std::trunc(value), 4294967296.0);
  if (remainder < static_cast<double>(INT32_MIN) || remainder > static_cast<double>(INT32_MAX)) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(remainder);
}

double MSRPToInteger(double value) {
  // NaN becomes 0, and zeros of either sign and infinities are kept. Any other value truncates
  // toward zero, so -2.5 gives -2.
  if (std::isnan(value)) {
    return 0;
  }
  if (value == 0 || std::isinf(value)) {
    return value;
  }
  return std::trunc(value);
}

bool MSRPStringsEqual(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error) {
  std::u16string first = a.stringValue(error);
  if (error) {
    return false;
  }
  std::u16string second = b.stringValue(error);
  return !error && first == second;
}

bool MSRPNumbersEqual(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error) {
  double first = a.doubleValue(error);
  if (error) {
    return false;
  }
  double second = b.doubleValue(error);
  return !error && first == second;
}

bool MSRPStrictEquals(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error) {
  // Values of different dynamic types are never strictly equal, whatever their conversions.
  if (typeid(a) != typeid(b)) {
    return false;
  }
  switch (a.kind()) {
    // Numbers and booleans compare by their numeric value with ==, so a NaN is not strictly equal
    // even to itself. Strings compare by text, and every other kind compares by identity.
    case MSRPValueKind::Number:
    case MSRPValueKind::Boolean:
      return MSRPNumbersEqual(a, b, error);
    case MSRPValueKind::String:
      return MSRPStringsEqual(a, b, error);
    default:
      return &a == &b;
  }
}

bool MSRPIsControlValue(const MSRPValuePtr& value) { return value->is(MSRPValueKind::Control); }
bool MSRPIsFunction(const MSRPValuePtr& value) { return value->is(MSRPValueKind::Function); }

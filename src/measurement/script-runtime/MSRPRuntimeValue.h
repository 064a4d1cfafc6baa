// The values of the event-editing script runtime, with the conversions of a dynamically typed scripting
// language (text, number, truth), method application, function invocation and structural equality.
#pragma once

#include "measurement/script-runtime/MSRPErrors.h"
#include "measurement/script-runtime/MSRPExecutionContext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class MSRPRuntimeValue;
class MSRPScope;
class MSRPCompiledExpression;
class MSRPCompiledLoop;
using MSRPValuePtr = std::shared_ptr<MSRPRuntimeValue>;
using MSRPValues = std::vector<MSRPValuePtr>;
using MSRPScopePtr = std::shared_ptr<MSRPScope>;

enum class MSRPValueKind { Plain, Undefined, Null, Boolean, Number, String, Statement, Control, Function, Map, Array };

class MSRPRuntimeValue : public MSRPTraceable, public std::enable_shared_from_this<MSRPRuntimeValue> {
 public:
  explicit MSRPRuntimeValue(MSRPValueKind kind = MSRPValueKind::Plain) : kind_(kind) {}
  MSRPRuntimeValue(const MSRPRuntimeValue&) = delete;
  MSRPRuntimeValue& operator=(const MSRPRuntimeValue&) = delete;

  MSRPValueKind kind() const { return kind_; }
  bool is(MSRPValueKind kind) const { return kind_ == kind; }

  // Unsupported conversions store error 5, 4 or 3 and answer "", NaN or false.
  virtual std::u16string stringValue(MSRPError& error) const;
  virtual double doubleValue(MSRPError& error) const;
  virtual bool booleanValue(MSRPError& error) const;
  // A method call with unevaluated arguments in the caller's scope.
  virtual MSRPValuePtr applyWithName(const std::u16string& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                                     MSRPError& error);
  virtual bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const { return this == &other; }

  void traceReferences(std::vector<const MSRPTraceable*>&) const override {}
  void clearReferences() override {}

  // The shared hole marker of arrays.
  static const MSRPValuePtr& emptyValue();

 private:
  MSRPValueKind kind_;
};

class MSRPUndefinedValue final : public MSRPRuntimeValue {
 public:
  MSRPUndefinedValue() : MSRPRuntimeValue(MSRPValueKind::Undefined) {}
  static const MSRPValuePtr& sharedInstance();
  std::u16string stringValue(MSRPError&) const override { return u"undefined"; }
  double doubleValue(MSRPError&) const override;
  bool booleanValue(MSRPError&) const override { return false; }
  MSRPValuePtr applyWithName(const std::u16string&, const MSRPValues&, const MSRPScopePtr&, MSRPError&) override;
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override { return other.is(kind()); }
};

class MSRPNullValue final : public MSRPRuntimeValue {
 public:
  MSRPNullValue() : MSRPRuntimeValue(MSRPValueKind::Null) {}
  static const MSRPValuePtr& sharedInstance();
  std::u16string stringValue(MSRPError&) const override { return u"null"; }
  double doubleValue(MSRPError&) const override { return 0; }
  bool booleanValue(MSRPError&) const override { return false; }
  MSRPValuePtr applyWithName(const std::u16string&, const MSRPValues&, const MSRPScopePtr&, MSRPError&) override;
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override { return other.is(kind()); }
};

class MSRPBooleanValue final : public MSRPRuntimeValue {
 public:
  explicit MSRPBooleanValue(bool value) : MSRPRuntimeValue(MSRPValueKind::Boolean), value_(value) {}
  static const MSRPValuePtr& booleanValueWithBool(bool value);
  bool value() const { return value_; }
  std::u16string stringValue(MSRPError&) const override { return value_ ? u"true" : u"false"; }
  double doubleValue(MSRPError&) const override { return value_ ? 1 : 0; }
  bool booleanValue(MSRPError&) const override { return value_; }
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;

 private:
  bool value_;
};

class MSRPNumberValue final : public MSRPRuntimeValue {
 public:
  explicit MSRPNumberValue(double value) : MSRPRuntimeValue(MSRPValueKind::Number), value_(value) {}
  double value() const { return value_; }
  std::u16string stringValue(MSRPError&) const override;
  double doubleValue(MSRPError&) const override { return value_; }
  bool booleanValue(MSRPError&) const override { return value_ > 0 || value_ < 0; }
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;

 private:
  // A number no one else holds may take a new value in place of a new number: the registrar's assignments
  // do so, since nothing can tell the two apart.
  friend class MSRPCommandRegistrar;
  friend class MSRPCompiledExpression;
  friend class MSRPCompiledLoop;
  void reuse(double value) { value_ = value; }
  double value_;
};

class MSRPStringValue final : public MSRPRuntimeValue {
 public:
  explicit MSRPStringValue(std::u16string value) : MSRPRuntimeValue(MSRPValueKind::String), value_(std::move(value)) {}
  const std::u16string& value() const { return value_; }
  std::u16string stringValue(MSRPError&) const override { return value_; }
  double doubleValue(MSRPError&) const override;
  bool booleanValue(MSRPError&) const override { return !value_.empty(); }
  MSRPValuePtr applyWithName(const std::u16string& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                             MSRPError& error) override;
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;

 private:
  std::u16string value_;
};

// An unevaluated statement: an opcode ("22") or a function variable's name, with unevaluated arguments.
class MSRPStatementValue final : public MSRPRuntimeValue {
 public:
  MSRPStatementValue(std::u16string functionName, MSRPValues arguments);
  ~MSRPStatementValue() override;
  const std::u16string& functionName() const { return functionName_; }
  // The name read as an opcode number once, so that dispatch needs no lookup by name: -1 for a name that
  // is not a plain decimal number below kOpcodeLimit ("07" is a name, not an opcode).
  static constexpr int kOpcodeLimit = 128;
  int opcode() const { return opcode_; }
  static int opcodeOf(const std::u16string& name) {
    if (name.empty() || name.size() > 3 || (name.size() > 1 && name[0] == u'0')) return -1;
    int number = 0;
    for (char16_t c : name) {
      if (c < u'0' || c > u'9') return -1;
      number = number * 10 + (c - u'0');
    }
    return number < kOpcodeLimit ? number : -1;
  }
  const MSRPValues& arguments() const { return arguments_; }
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;
  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;

  // Where the variable this statement names was found last, from which scope and in which scope epoch
  // (MSRPScope::shapeEpoch); kept by the registrar's reads and assignments.
  struct NameCache {
    const MSRPScope* scope = nullptr;
    uint64_t epoch = 0;
    MSRPValuePtr* slot = nullptr;
    bool declared = false;
  };
  NameCache& nameCache() const { return nameCache_; }
  // The flat form of this statement when it is arithmetic over numbers (MSRPCompiledExpression); made on
  // first use, null when the statement has another shape.
  MSRPCompiledExpression* compiledExpression() const;
  // The flat form of the condition loop this statement is the condition of (MSRPCompiledLoop), kept here
  // once made; the loop checks that it was made from its own update and body, and holds it while it runs.
  std::shared_ptr<MSRPCompiledLoop>& compiledLoop() const { return compiledLoop_; }

 private:
  mutable NameCache nameCache_;
  mutable std::unique_ptr<MSRPCompiledExpression> compiled_;
  mutable std::shared_ptr<MSRPCompiledLoop> compiledLoop_;
  mutable bool compileTried_ = false;
  std::u16string functionName_;
  MSRPValues arguments_;
  int opcode_;
};

enum class MSRPControlType { Break, Continue, Return };

class MSRPControlValue final : public MSRPRuntimeValue {
 public:
  MSRPControlValue(MSRPControlType type, MSRPValuePtr data);
  static const MSRPValuePtr& breakValue();
  static const MSRPValuePtr& continueValue();
  static MSRPValuePtr returnValueWithData(MSRPValuePtr data);
  MSRPControlType type() const { return type_; }
  const MSRPValuePtr& data() const { return data_; }
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;
  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;

 private:
  MSRPControlType type_;
  MSRPValuePtr data_;
};

// Named properties: insertion order, names that can no longer change, and a switch that freezes everything.
// Every refused change is silent.
class MSRPPropertyMap {
 public:
  MSRPPropertyMap() = default;
  ~MSRPPropertyMap();
  MSRPPropertyMap(const MSRPPropertyMap&) = delete;
  MSRPPropertyMap& operator=(const MSRPPropertyMap&) = delete;

  bool hasName(const std::u16string& name) const { return positionOf(name) != kAbsent; }
  MSRPValuePtr valueForName(const std::u16string& name) const;
  // The stored value of a name, without taking a reference; null when the name is absent. Valid until the
  // map next changes.
  const MSRPValuePtr* find(const std::u16string& name) const {
    size_t position = positionOf(name);
    return position == kAbsent ? nullptr : &entries_[position].second;
  }
  // The same slot for writing, bypassing the guards: the caller checks them (isImmutable, isImmutableName).
  MSRPValuePtr* findMutable(const std::u16string& name) {
    size_t position = positionOf(name);
    return position == kAbsent ? nullptr : &entries_[position].second;
  }
  void setValue(MSRPValuePtr value, const std::u16string& name);
  void setImmutableValue(MSRPValuePtr value, const std::u16string& name);
  // A new value for a name the map holds, with the same guards as setValue; false when the name is absent.
  bool replaceValue(MSRPValuePtr& value, const std::u16string& name);
  void removeValueForName(const std::u16string& name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  bool isImmutableName(const std::u16string& name) const {
    return !immutableNames_.empty() && isListedImmutable(name);
  }
  std::vector<std::u16string> allNames() const;
  size_t count() const { return entries_.size(); }

  void traceReferences(std::vector<const MSRPTraceable*>& out) const;
  void clear();

 private:
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  // Scopes and most objects hold a handful of names, which a scan finds sooner than hashing the name would;
  // larger maps keep an index by name.
  static constexpr size_t kScannedCount = 8;
  size_t positionOf(const std::u16string& name) const {
    if (entries_.size() <= kScannedCount) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        const std::u16string& entry = entries_[i].first;
        // Names differ mostly in length or first unit, which settles most comparisons without a call.
        if (entry.size() == name.size() && (name.empty() || entry[0] == name[0]) &&
            std::char_traits<char16_t>::compare(entry.data(), name.data(), name.size()) == 0) {
          return i;
        }
      }
      return kAbsent;
    }
    auto found = index_.find(name);
    return found == index_.end() ? kAbsent : found->second;
  }
  void rebuildIndex();
  bool isListedImmutable(const std::u16string& name) const;
  bool canChange(const std::u16string& name) const { return !immutable_ && !isImmutableName(name); }
  std::vector<std::pair<std::u16string, MSRPValuePtr>> entries_;
  std::unordered_map<std::u16string, size_t> index_;  // filled only past kScannedCount entries
  std::vector<std::u16string> immutableNames_;
  bool immutable_ = false;
};

// Shared behaviour of values with named properties (functions and maps).
class MSRPPropertyHolderValue : public MSRPRuntimeValue {
 public:
  using MSRPRuntimeValue::MSRPRuntimeValue;
  MSRPPropertyMap& propertyMap() { return propertyMap_; }
  const MSRPPropertyMap& propertyMap() const { return propertyMap_; }
  bool hasProperty(const std::u16string& name) const { return propertyMap_.hasName(name); }
  void setValue(MSRPValuePtr value, const std::u16string& name) { propertyMap_.setValue(std::move(value), name); }
  MSRPValuePtr valueForProperty(const std::u16string& name) const { return propertyMap_.valueForName(name); }
  void removeValueForProperty(const std::u16string& name) { propertyMap_.removeValueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return propertyMap_.allNames(); }
  MSRPValuePtr applyWithName(const std::u16string& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                             MSRPError& error) override;
  void traceReferences(std::vector<const MSRPTraceable*>& out) const override { propertyMap_.traceReferences(out); }
  void clearReferences() override { propertyMap_.clear(); }

 private:
  MSRPPropertyMap propertyMap_;
};

class MSRPFunctionValue : public MSRPPropertyHolderValue {
 public:
  MSRPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames, MSRPValues statements,
                    MSRPScopePtr definingScope);
  ~MSRPFunctionValue() override;
  const std::u16string& functionName() const { return functionName_; }
  std::u16string stringValue(MSRPError&) const override { return functionName_; }
  double doubleValue(MSRPError&) const override;
  bool booleanValue(MSRPError&) const override { return true; }
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;

  // Evaluates the arguments in the caller's scope, then runs the function. Native functions override this.
  virtual MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error);
  MSRPValuePtr invokeWithEvaluatedArguments(const MSRPValues& arguments, MSRPError& error);

  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;
  void clearReferences() override;

 private:
  std::u16string functionName_;
  std::vector<std::u16string> parameterNames_;
  MSRPValues statements_;
  MSRPScopePtr definingScope_;
};

class MSRPMapValue : public MSRPPropertyHolderValue {
 public:
  MSRPMapValue() : MSRPPropertyHolderValue(MSRPValueKind::Map) {}
  ~MSRPMapValue() override;
  std::u16string stringValue(MSRPError&) const override { return u"[object Object]"; }
  double doubleValue(MSRPError&) const override;
  bool booleanValue(MSRPError&) const override { return true; }
  bool isEqualToRuntimeValue(const MSRPRuntimeValue& other) const override;
};

// Constructors of fresh values; containers are registered with the running context.
MSRPValuePtr MSRPUndefined();
MSRPValuePtr MSRPNull();
MSRPValuePtr MSRPBoolean(bool value);
MSRPValuePtr MSRPNumber(double value);
MSRPValuePtr MSRPString(std::u16string value);
std::shared_ptr<MSRPMapValue> MSRPMakeMap();

// Shared utilities of every evaluator.
MSRPValues MSRPEvaluateArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error);
bool MSRPCheckArgumentCount(const MSRPValues& arguments, size_t count, MSRPError& error);
bool MSRPCheckMinimumArgumentCount(const MSRPValues& arguments, size_t count, MSRPError& error);
bool MSRPCheckMaximumArgumentCount(const MSRPValues& arguments, size_t count, MSRPError& error);
bool MSRPIsArrayIndex(const MSRPRuntimeValue& value);
bool MSRPIsPropertyHolder(const MSRPRuntimeValue& value);
int32_t MSRPToInt32(double value);
double MSRPToInteger(double value);
bool MSRPStringsEqual(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error);
bool MSRPNumbersEqual(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error);
bool MSRPStrictEquals(const MSRPRuntimeValue& a, const MSRPRuntimeValue& b, MSRPError& error);
bool MSRPIsControlValue(const MSRPValuePtr& value);
bool MSRPIsFunction(const MSRPValuePtr& value);

// A string value of the text, refused (error 18) when it is too long for the runtime's memory bounds.
MSRPValuePtr MSRPMakeBoundedString(std::u16string value, MSRPError& error);

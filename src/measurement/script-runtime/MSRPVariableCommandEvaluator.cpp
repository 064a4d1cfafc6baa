// Declarations, assignment, literals, property access, type names, and the null and undefined values. All
// arguments are evaluated before a handler runs.
#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPScope.h"

namespace {

// A name argument must be a string value; any other kind sets an argument-kind error and returns
// nullptr.
const std::u16string* nameOf(const MSRPValuePtr& value, MSRPError& error) {
  if (!value->is(MSRPValueKind::String)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return nullptr;
  }
  return &static_cast<const MSRPStringValue&>(*value).value();
}

// Used by the handlers that take name/value or key/value pairs; an odd count is rejected before
// anything is done.
bool checkEven(const MSRPValues& values, MSRPError& error) {
  if (values.size() % 2 != 0) {
    error = MSRPMakeError(MSRPErrorArgumentCount);
    return false;
  }
  return true;
}

// Declares each name as undefined, in order. The first non-string argument stops the loop with an
// error, and the names before it stay declared. With no arguments, nothing is declared.
MSRPValuePtr declare(const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  for (const auto& value : values) {
    const std::u16string* name = nameOf(value, error);
    if (name == nullptr) {
      return MSRPUndefined();
    }
    scope->addValue(MSRPUndefined(), *name);
  }
  return MSRPUndefined();
}

// Arguments alternate name and value: ("a", 1, "b", 2) declares a = 1 and then b = 2. A non-string
// name stops the loop after the earlier pairs.
MSRPValuePtr declareImmutable(const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  if (!checkEven(values, error)) {
    return MSRPUndefined();
  }
  for (size_t i = 0; i < values.size(); i += 2) {
    const std::u16string* name = nameOf(values[i], error);
    if (name == nullptr) {
      return MSRPUndefined();
    }
    scope->addImmutableValue(values[i + 1], *name);
  }
  return MSRPUndefined();
}

// Needs exactly a name and a value. The store goes through the local copy "replaced", while the
// answer is values[1] itself. A name that assignDeclared refuses sets the undeclared-assignment
// error.
MSRPValuePtr assign(const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  const std::u16string* name = nameOf(values[0], error);
  if (name == nullptr) {
    return MSRPUndefined();
  }
  MSRPValuePtr replaced = values[1];
  if (!scope->assignDeclared(replaced, *name)) {
    error = MSRPMakeError(MSRPErrorUndeclaredAssignment);
    return MSRPUndefined();
  }
  return values[1];
}

MSRPValuePtr read(const MSRPValues& values, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  const std::u16string* name = nameOf(values[0], error);
  // A bad name answers undefined with the error set; otherwise the scope's valueForName decides
  // the result.
  return name == nullptr ? MSRPUndefined() : scope->valueForName(*name);
}

// The evaluated arguments become the elements, in order.
MSRPValuePtr arrayLiteral(const MSRPValues& values, const MSRPScopePtr&, MSRPError&) { return MSRPMakeArray(values); }

MSRPValuePtr mapLiteral(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!checkEven(values, error)) {
    return MSRPUndefined();
  }
  auto map = MSRPMakeMap();
  for (size_t i = 0; i < values.size(); i += 2) {
    // Keys go through stringValue, so non-string keys are converted; a failed conversion abandons
    // the map and answers undefined.
    std::u16string key = values[i]->stringValue(error);
    if (error) {
      return MSRPUndefined();
    }
    map->setValue(values[i + 1], key);
  }
  return map;
}

// Needs an object and a key. Arrays answer for themselves; maps and functions look the key up by
// its string form. Undefined, null, numbers and booleans answer undefined with no error, unlike
// propertyWrite.
MSRPValuePtr propertyRead(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 2, error)) {
    return MSRPUndefined();
  }
  const MSRPValuePtr& object = values[0];
  const MSRPRuntimeValue& key = *values[1];
  switch (object->kind()) {
    case MSRPValueKind::Array: {
      MSRPValuePtr result = static_cast<const MSRPArrayValue&>(*object).valueForProperty(key, error);
      return error ? MSRPUndefined() : result;
    }
    case MSRPValueKind::Map:
    case MSRPValueKind::Function: {
      std::u16string name = key.stringValue(error);
      return error ? MSRPUndefined() : static_cast<const MSRPPropertyHolderValue&>(*object).valueForProperty(name);
    }
    case MSRPValueKind::String: {
      const std::u16string& text = static_cast<const MSRPStringValue&>(*object).value();
      std::u16string name = key.stringValue(error);
      if (error) {
        return MSRPUndefined();
      }
      // "length" is tested before indexing, so this key always gives the count of UTF-16 code
      // units.
      if (name == u"length") {
        return MSRPNumber(static_cast<double>(text.size()));
      }
      // The index test uses the key value, not its string form. An in-range index answers one code
      // unit, so half of a surrogate pair can come back. Out of range answers undefined.
      if (MSRPIsArrayIndex(key)) {
        MSRPError ignored;
        double index = key.doubleValue(ignored);
        if (index < static_cast<double>(text.size())) {
          return MSRPString(std::u16string(1, text[static_cast<size_t>(index)]));
        }
      }
      return MSRPUndefined();
    }
    default:
      return MSRPUndefined();
  }
}

// Arguments are object, key and value. Only undefined and null raise an error. Numbers, strings
// and booleans store nothing and still answer the value.
MSRPValuePtr propertyWrite(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 3, error)) {
    return MSRPUndefined();
  }
  const MSRPValuePtr& object = values[0];
  switch (object->kind()) {
    case MSRPValueKind::Undefined:
    case MSRPValueKind::Null:
      error = MSRPMakeError(MSRPErrorPropertyOfNothing);
      return MSRPUndefined();
    case MSRPValueKind::Array:
      // An array's refusal (a bad "length") is reported, and the answer is still the value.
      static_cast<MSRPArrayValue&>(*object).setValue(values[2], *values[1], error);
      return values[2];
    case MSRPValueKind::Map:
    case MSRPValueKind::Function: {
      // The key's string form names the property; a conversion error stops the write before
      // anything is stored.
      std::u16string name = values[1]->stringValue(error);
      if (error) {
        return MSRPUndefined();
      }
      static_cast<MSRPPropertyHolderValue&>(*object).setValue(values[2], name);
      return values[2];
    }
    default:
      return values[2];
  }
}

MSRPValuePtr typeName(const MSRPValues& values, const MSRPScopePtr&, MSRPError& error) {
  if (!MSRPCheckArgumentCount(values, 1, error)) {
    return MSRPUndefined();
  }
  switch (values[0]->kind()) {
    case MSRPValueKind::Boolean:
      return MSRPString(u"boolean");
    case MSRPValueKind::Function:
      return MSRPString(u"function");
    case MSRPValueKind::Number:
      return MSRPString(u"number");
    case MSRPValueKind::String:
      return MSRPString(u"string");
    case MSRPValueKind::Undefined:
      return MSRPString(u"undefined");
    // Null, arrays, maps and any other kind all report "object".
    default:
      return MSRPString(u"object");
  }
}

MSRPValuePtr undefinedValue(const MSRPValues&, const MSRPScopePtr&, MSRPError&) { return MSRPUndefined(); }
MSRPValuePtr nullValue(const MSRPValues&, const MSRPScopePtr&, MSRPError&) { return MSRPNull(); }

} // namespace

// Each handler is registered under a numeric string key, and "16" and "17" share propertyRead.
// With Arguments::Evaluated, every handler receives values that are already evaluated.
MSRPVariableCommandEvaluator::MSRPVariableCommandEvaluator() : MSRPHandlerCommandEvaluator(Arguments::Evaluated) {
  add(u"3", assign);
  add(u"7", arrayLiteral);
  add(u"8", mapLiteral);
  add(u"15", read);
  add(u"16", propertyRead);
  add(u"17", propertyRead);
  add(u"40", typeName);
  add(u"41", declare);
  add(u"43", propertyWrite);
  add(u"44", undefinedValue);
  add(u"45", nullValue);
  add(u"52", declareImmutable);
}

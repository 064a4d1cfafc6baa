// The loops: a condition loop (also do-while), a counting loop with fresh bindings per iteration, and for-in
// and for-of in three binding flavours. Every evaluation counts against the budget, which ends endless loops.
#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPScope.h"
#include "measurement/script-runtime/MSRPText.h"

#include <optional>

namespace {

MSRPValuePtr evaluate(const MSRPValuePtr& argument, const MSRPScopePtr& scope, MSRPError& error) {
  return MSRPEvaluator::evaluateStatement(argument, scope, error);
}

// Runs the body once; answers the loop's result when the body ends the loop (error, break, return).
std::optional<MSRPValuePtr> runBody(const MSRPValues& body, const MSRPScopePtr& scope, MSRPError& error) {
  MSRPValuePtr result = MSRPEvaluator::executeStatements(body, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  if (result->is(MSRPValueKind::Control)) {
    switch (static_cast<const MSRPControlValue&>(*result).type()) {
      case MSRPControlType::Break:
        return MSRPUndefined();
      case MSRPControlType::Return:
        return result;
      case MSRPControlType::Continue:
        break;
    }
  }
  return std::nullopt;
}

std::optional<bool> truthOf(const MSRPValuePtr& statement, const MSRPScopePtr& scope, MSRPError& error) {
  MSRPValuePtr value = evaluate(statement, scope, error);
  if (error) {
    return std::nullopt;
  }
  bool truth = value->booleanValue(error);
  return error ? std::nullopt : std::optional<bool>(truth);
}

const MSRPArrayValue* asArray(const MSRPValuePtr& value, MSRPError& error) {
  if (!value->is(MSRPValueKind::Array)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return nullptr;
  }
  return static_cast<const MSRPArrayValue*>(value.get());
}

MSRPValuePtr conditionLoop(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 4, error)) {
    return MSRPUndefined();
  }
  std::optional<bool> runFirst = truthOf(arguments[2], scope, error);
  if (!runFirst) {
    return MSRPUndefined();
  }
  MSRPValuePtr bodyValue = evaluate(arguments[3], scope, error);
  const MSRPArrayValue* bodyArray = error ? nullptr : asArray(bodyValue, error);
  if (bodyArray == nullptr) {
    return MSRPUndefined();
  }
  MSRPValues body = bodyArray->allElements();
  if (*runFirst) {
    if (auto result = runBody(body, scope, error)) {
      return *result;
    }
  }
  while (true) {
    std::optional<bool> condition = truthOf(arguments[0], scope, error);
    if (!condition || !*condition) {
      return MSRPUndefined();
    }
    if (auto result = runBody(body, scope, error)) {
      return *result;
    }
    evaluate(arguments[1], scope, error);
    if (error) {
      return MSRPUndefined();
    }
  }
}

MSRPValuePtr countingLoop(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 4, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr namesValue = evaluate(arguments[0], scope, error);
  const MSRPArrayValue* namesArray = error ? nullptr : asArray(namesValue, error);
  if (namesArray == nullptr) {
    return MSRPUndefined();
  }
  MSRPValuePtr bodyValue = evaluate(arguments[3], scope, error);
  const MSRPArrayValue* bodyArray = error ? nullptr : asArray(bodyValue, error);
  if (bodyArray == nullptr) {
    return MSRPUndefined();
  }
  std::vector<std::u16string> names;
  for (const auto& name : namesArray->allElements()) {
    names.push_back(name->stringValue(error));
    if (error) {
      return MSRPUndefined();
    }
  }
  MSRPValues body = bodyArray->allElements();
  auto copyInto = [&](const MSRPScopePtr& from) {
    MSRPScopePtr iteration = scope->createChildScope();
    for (const auto& name : names) {
      iteration->addValue(from->valueForName(name), name);
    }
    return iteration;
  };
  MSRPScopePtr iteration = copyInto(scope);
  std::optional<bool> condition = truthOf(arguments[1], iteration, error);
  while (condition && *condition) {
    if (auto result = runBody(body, iteration, error)) {
      return *result;
    }
    iteration = copyInto(iteration);
    evaluate(arguments[2], iteration, error);
    if (error) {
      return MSRPUndefined();
    }
    condition = truthOf(arguments[1], iteration, error);
  }
  return MSRPUndefined();
}

enum class Binding { Assign, Immutable, Mutable };

MSRPValuePtr iterate(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error, bool keys,
                     Binding binding) {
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
  const MSRPArrayValue* bodyArray = asArray(values[2], error);
  if (bodyArray == nullptr) {
    return MSRPUndefined();
  }
  const MSRPValuePtr& object = values[1];
  MSRPValues items;
  const std::u16string* text = nullptr; // a string's keys and units are made one at a time
  if (object->is(MSRPValueKind::String)) {
    text = &static_cast<const MSRPStringValue&>(*object).value();
  } else if (object->is(MSRPValueKind::Array)) {
    const auto& array = static_cast<const MSRPArrayValue&>(*object);
    items = keys ? array.allPropertyNames() : array.allElements();
  } else if (keys && (object->is(MSRPValueKind::Map) || object->is(MSRPValueKind::Function))) {
    for (auto& property : static_cast<const MSRPPropertyHolderValue&>(*object).allPropertyNames()) {
      items.push_back(MSRPString(std::move(property)));
    }
  } else if (!keys) {
    error = MSRPMakeError(MSRPErrorNotIterable);
    return MSRPUndefined();
  }
  MSRPValues body = bodyArray->allElements();
  size_t count = text != nullptr ? text->size() : items.size();
  for (size_t i = 0; i < count; ++i) {
    MSRPValuePtr item = text == nullptr ? items[i]
                        : MSRPString(keys ? MSRPNumberText(static_cast<double>(i)) : std::u16string(1, (*text)[i]));
    MSRPScopePtr iteration = scope;
    switch (binding) {
      case Binding::Assign:
        scope->setValue(item, name);
        break;
      case Binding::Immutable:
        iteration = scope->createChildScope();
        iteration->addImmutableValue(item, name);
        break;
      case Binding::Mutable:
        iteration = scope->createChildScope();
        iteration->addValue(item, name);
        break;
    }
    if (auto result = runBody(body, iteration, error)) {
      return *result;
    }
  }
  return MSRPUndefined();
}

MSRPValuePtr forIn(const MSRPValues& a, const MSRPScopePtr& s, MSRPError& e) { return iterate(a, s, e, true, Binding::Assign); }
MSRPValuePtr forInConst(const MSRPValues& a, const MSRPScopePtr& s, MSRPError& e) { return iterate(a, s, e, true, Binding::Immutable); }
MSRPValuePtr forInLet(const MSRPValues& a, const MSRPScopePtr& s, MSRPError& e) { return iterate(a, s, e, true, Binding::Mutable); }
MSRPValuePtr forOf(const MSRPValues& a, const MSRPScopePtr& s, MSRPError& e) { return iterate(a, s, e, false, Binding::Assign); }
MSRPValuePtr forOfConst(const MSRPValues& a, const MSRPScopePtr& s, MSRPError& e) { return iterate(a, s, e, false, Binding::Immutable); }
MSRPValuePtr forOfLet(const MSRPValues& a, const MSRPScopePtr& s, MSRPError& e) { return iterate(a, s, e, false, Binding::Mutable); }

} // namespace

MSRPLoopCommandEvaluator::MSRPLoopCommandEvaluator() : MSRPHandlerCommandEvaluator(Arguments::Unevaluated) {
  add(u"42", conditionLoop);
  add(u"47", forIn);
  add(u"54", forInConst);
  add(u"55", forInLet);
  add(u"63", countingLoop);
  add(u"64", forOf);
  add(u"65", forOfConst);
  add(u"66", forOfLet);
}

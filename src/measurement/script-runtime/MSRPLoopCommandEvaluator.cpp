// The loops: a condition loop (also do-while), a counting loop with fresh bindings per iteration, and for-in
// and for-of in three binding flavours. Every evaluation counts against the budget, which ends endless loops.
#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPCompiledExpression.h"
#include "measurement/script-runtime/MSRPCompiledLoop.h"
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPScope.h"
#include "measurement/script-runtime/MSRPText.h"

#include <optional>

namespace {

MSRPValuePtr evaluate(const MSRPValuePtr& argument, const MSRPScopePtr& scope, MSRPError& error) {
  return MSRPEvaluator::evaluateStatement(argument, scope, error);
}

// The loop's result when a body's value ends the loop (break, return); nothing when the loop goes on.
std::optional<MSRPValuePtr> loopResultOf(const MSRPValuePtr& result) {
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

// Runs the body once; answers the loop's result when the body ends the loop (error, break, return).
std::optional<MSRPValuePtr> runBody(const MSRPValues& body, const MSRPScopePtr& scope, MSRPError& error) {
  MSRPValuePtr result = MSRPEvaluator::executeStatements(body, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  return loopResultOf(result);
}

std::optional<bool> truthOf(const MSRPValuePtr& statement, const MSRPScopePtr& scope, MSRPError& error) {
  MSRPValuePtr value = evaluate(statement, scope, error);
  if (error) {
    return std::nullopt;
  }
  bool truth = value->booleanValue(error);
  return error ? std::nullopt : std::optional<bool>(truth);
}

// A statement of a condition loop with the flat form it runs by, if it has one. The flat form runs the
// whole evaluation of the statement, so the loop takes it in place of MSRPEvaluator::evaluateStatement
// whenever it does not decline.
struct LoopStatement {
  const MSRPValuePtr* statement;
  MSRPCompiledExpression* compiled;
};

LoopStatement loopStatement(const MSRPValuePtr& statement) {
  return {&statement, MSRPEvaluator::compiledExpressionOf(statement)};
}

// `context` is null when the scope is (the statements then evaluate as usual).
std::optional<bool> truthOf(const LoopStatement& step, const MSRPScopePtr& scope, MSRPExecutionContext* context,
                            MSRPError& error) {
  bool truth = false;
  if (context != nullptr && step.compiled != nullptr && step.compiled->evaluate(*scope, *context, error, &truth)) {
    return error ? std::nullopt : std::optional<bool>(truth);
  }
  return truthOf(*step.statement, scope, error);
}

bool evaluateForEffect(const LoopStatement& step, const MSRPScopePtr& scope, MSRPExecutionContext* context,
                       MSRPError& error) {
  if (context != nullptr && step.compiled != nullptr && step.compiled->evaluate(*scope, *context, error, nullptr)) {
    return !error;
  }
  evaluate(*step.statement, scope, error);
  return !error;
}

// runBody over statements with their flat forms: a flat form's value is never a control value.
std::optional<MSRPValuePtr> runBody(const std::vector<LoopStatement>& body, const MSRPScopePtr& scope,
                                    MSRPExecutionContext* context, MSRPError& error) {
  for (const LoopStatement& step : body) {
    if (context != nullptr && step.compiled != nullptr && step.compiled->evaluate(*scope, *context, error, nullptr)) {
      if (error) {
        return MSRPUndefined();
      }
      continue;
    }
    MSRPValuePtr result = evaluate(*step.statement, scope, error);
    if (error) {
      return MSRPUndefined();
    }
    // A control value ends this pass over the body: continue by going on with the loop.
    if (result->is(MSRPValueKind::Control)) {
      return loopResultOf(result);
    }
  }
  return std::nullopt;
}

const MSRPArrayValue* asArray(const MSRPValuePtr& value, MSRPError& error) {
  if (!value->is(MSRPValueKind::Array)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return nullptr;
  }
  return static_cast<const MSRPArrayValue*>(value.get());
}

// The statements of a loop's body: a quoted list needs no array of its own.
bool bodyOf(const MSRPValuePtr& argument, const MSRPScopePtr& scope, MSRPValues& body, MSRPError& error) {
  if (!MSRPEvaluator::evaluateArrayElements(argument, scope, body, error)) {
    MSRPValuePtr bodyValue = evaluate(argument, scope, error);
    const MSRPArrayValue* bodyArray = error ? nullptr : asArray(bodyValue, error);
    if (bodyArray != nullptr) {
      body = bodyArray->allElements();
    }
  }
  return !error;
}

MSRPValuePtr conditionLoop(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 4, error)) {
    return MSRPUndefined();
  }
  std::optional<bool> runFirst = truthOf(arguments[2], scope, error);
  if (!runFirst) {
    return MSRPUndefined();
  }
  MSRPValues body;
  if (!bodyOf(arguments[3], scope, body, error)) {
    return MSRPUndefined();
  }
  if (*runFirst) {
    if (auto result = runBody(body, scope, error)) {
      return *result;
    }
  }
  // The statements evaluate as evaluateStatement would, under the context it would take.
  MSRPExecutionContext* context =
      !scope ? nullptr : (scope->context() ? scope->context().get() : MSRPExecutionContext::current());
  std::vector<LoopStatement> steps;
  steps.reserve(body.size());
  for (const auto& statement : body) {
    steps.push_back(loopStatement(statement));
  }
  const LoopStatement condition = loopStatement(arguments[0]);
  const LoopStatement update = loopStatement(arguments[1]);
  // Whole iterations run as one flat form when every statement has one; it is kept on the condition.
  std::shared_ptr<MSRPCompiledLoop> fused;
  if (context != nullptr && condition.compiled != nullptr && update.compiled != nullptr) {
    std::shared_ptr<MSRPCompiledLoop>& kept = static_cast<const MSRPStatementValue&>(*arguments[0]).compiledLoop();
    if (!kept || !kept->matches(arguments[1], body)) {
      kept = MSRPCompiledLoop::compile(arguments[0], arguments[1], body);
    }
    fused = kept;
  }
  while (true) {
    if (fused != nullptr) {
      const MSRPCompiledLoop::Outcome outcome = fused->run(*scope, *context);
      if (outcome == MSRPCompiledLoop::Outcome::Finished) {
        return MSRPUndefined();
      }
      if (outcome == MSRPCompiledLoop::Outcome::Ran) {
        fused.reset();  // the budget is too short for another whole iteration
      }
    }
    std::optional<bool> truth = truthOf(condition, scope, context, error);
    if (!truth || !*truth) {
      return MSRPUndefined();
    }
    if (auto result = runBody(steps, scope, context, error)) {
      return *result;
    }
    if (!evaluateForEffect(update, scope, context, error)) {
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
  MSRPValues body;
  if (!bodyOf(arguments[3], scope, body, error)) {
    return MSRPUndefined();
  }
  std::vector<std::u16string> names;
  for (const auto& name : namesArray->allElements()) {
    names.push_back(name->stringValue(error));
    if (error) {
      return MSRPUndefined();
    }
  }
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

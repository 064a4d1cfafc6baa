// Blocks and statement lists, conditionals, switch, method calls, functions and break / continue / return.
// Every handler receives its arguments unevaluated and decides what to evaluate, when and in which scope.
#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPScope.h"

namespace {

// Evaluates one unevaluated argument in the given scope. Each handler below calls it only for the
// arguments it chooses.
MSRPValuePtr evaluate(const MSRPValuePtr& argument, const MSRPScopePtr& scope, MSRPError& error) {
  return MSRPEvaluator::evaluateStatement(argument, scope, error);
}

// Compares by identity with the shared break value.
bool isBreak(const MSRPValuePtr& value) { return value == MSRPControlValue::breakValue(); }

// Answers its arguments gathered into an array, without evaluating them.
MSRPValuePtr quote(const MSRPValues& arguments, const MSRPScopePtr&, MSRPError&) { return MSRPMakeArray(arguments); }

// Runs its statements in a new child scope, so declarations inside stay local. A control value
// ends the block early and is passed on.
MSRPValuePtr block(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  return MSRPEvaluator::executeStatements(arguments, scope->createChildScope(), error);
}

// Takes one argument that must evaluate to an array and runs its elements as statements in the
// caller's own scope, not a child scope.
MSRPValuePtr list(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 1, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr statements = evaluate(arguments[0], scope, error);
  if (error) {
    return MSRPUndefined();
  }
  if (!statements->is(MSRPValueKind::Array)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return MSRPUndefined();
  }
  return MSRPEvaluator::executeStatements(static_cast<const MSRPArrayValue&>(*statements).allElements(), scope, error);
}

// Answers the shared break value. With any arguments, the count check fails and undefined is
// answered.
MSRPValuePtr breakStatement(const MSRPValues& arguments, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(arguments, 0, error) ? MSRPControlValue::breakValue() : MSRPUndefined();
}

MSRPValuePtr continueStatement(const MSRPValues& arguments, const MSRPScopePtr&, MSRPError& error) {
  return MSRPCheckArgumentCount(arguments, 0, error) ? MSRPControlValue::continueValue() : MSRPUndefined();
}

// A return with no argument carries undefined; with one argument, it carries that argument's
// value.
MSRPValuePtr returnStatement(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckMaximumArgumentCount(arguments, 1, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr data = MSRPUndefined();
  if (!arguments.empty()) {
    data = evaluate(arguments[0], scope, error);
    if (error) {
      return MSRPUndefined();
    }
  }
  return MSRPControlValue::returnValueWithData(std::move(data));
}

// Takes a condition and up to two branches. Example: with two arguments and a false condition,
// chosen is 2, no branch exists, and undefined is answered without evaluating anything further.
MSRPValuePtr conditionalStatement(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (arguments.empty() || arguments.size() > 3) {
    error = MSRPMakeError(MSRPErrorArgumentCount);
    return MSRPUndefined();
  }
  MSRPValuePtr condition = evaluate(arguments[0], scope, error);
  if (error) {
    return MSRPUndefined();
  }
  bool truth = condition->booleanValue(error);
  if (error) {
    return MSRPUndefined();
  }
  size_t chosen = truth ? 1 : 2;
  if (chosen >= arguments.size()) {
    return MSRPUndefined();
  }
  MSRPValuePtr branch = evaluate(arguments[chosen], scope, error);
  if (error) {
    return MSRPUndefined();
  }
  // A branch that evaluates to an array is run as a statement list in the same scope; any other
  // value is the answer.
  if (branch->is(MSRPValueKind::Array)) {
    return MSRPEvaluator::executeStatements(static_cast<const MSRPArrayValue&>(*branch).allElements(), scope, error);
  }
  return branch;
}

// Only the chosen branch is evaluated, and its value is not run as statements even if it is an
// array.
MSRPValuePtr conditionalExpression(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 3, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr condition = evaluate(arguments[0], scope, error);
  if (error) {
    return MSRPUndefined();
  }
  bool truth = condition->booleanValue(error);
  if (error) {
    return MSRPUndefined();
  }
  MSRPValuePtr result = evaluate(arguments[truth ? 1 : 2], scope, error);
  return error ? MSRPUndefined() : result;
}

MSRPValuePtr switchStatement(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 3, error)) {
    return MSRPUndefined();
  }
  // All three arguments are evaluated first. The elements of the case and body arrays are then
  // evaluated again, one at a time, below.
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  if (!values[1]->is(MSRPValueKind::Array) || !values[2]->is(MSRPValueKind::Array)) {
    error = MSRPMakeError(MSRPErrorArgumentCount);
    return MSRPUndefined();
  }
  MSRPValues cases = static_cast<const MSRPArrayValue&>(*values[1]).allElements();
  MSRPValues bodies = static_cast<const MSRPArrayValue&>(*values[2]).allElements();
  bool matched = false;
  // Cases are tested until one strictly equals the subject. After that, later bodies run without
  // testing their cases, until one answers a control value. Example: with cases [1, 2], bodies
  // [b0, b1, d] and subject 1, b0, b1 and then d run unless one of them answers a control value.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!matched) {
      MSRPValuePtr candidate = evaluate(cases[i], scope, error);
      if (error) {
        return MSRPUndefined();
      }
      matched = MSRPStrictEquals(*values[0], *candidate, error);
      if (error) {
        return MSRPUndefined();
      }
      if (!matched) {
        continue;
      }
    }
    // A case without a body is skipped.
    if (i >= bodies.size()) {
      continue;
    }
    MSRPValuePtr result = evaluate(bodies[i], scope, error);
    if (error) {
      return MSRPUndefined();
    }
    if (result->is(MSRPValueKind::Control)) {
      // A break ends the switch with undefined. Continue or return pass on to the enclosing
      // statement.
      return isBreak(result) ? MSRPUndefined() : result;
    }
  }
  // A body list one longer than the cases ends in a default body. It runs when no case matched,
  // and also after a fall-through that no control value stopped.
  if (bodies.size() == cases.size() + 1) {
    MSRPValuePtr result = evaluate(bodies.back(), scope, error);
    if (error) {
      return MSRPUndefined();
    }
    // A break from the default is absorbed, and any non-control result is dropped.
    if (result->is(MSRPValueKind::Control) && !isBreak(result)) {
      return result;
    }
  }
  return MSRPUndefined();
}

// Evaluates every argument in order for its effects and answers undefined. A control value from
// any of them is an argument-kind error.
MSRPValuePtr evaluateForEffect(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckMinimumArgumentCount(arguments, 1, error)) {
    return MSRPUndefined();
  }
  for (const auto& argument : arguments) {
    MSRPValuePtr result = evaluate(argument, scope, error);
    if (error) {
      return MSRPUndefined();
    }
    if (result->is(MSRPValueKind::Control)) {
      error = MSRPMakeError(MSRPErrorArgumentKind);
      return MSRPUndefined();
    }
  }
  return MSRPUndefined();
}

MSRPValuePtr methodCall(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 3, error)) {
    return MSRPUndefined();
  }
  MSRPValuePtr receiver = evaluate(arguments[0], scope, error);
  // The name is evaluated only if the receiver did not fail.
  MSRPValuePtr name = error ? nullptr : evaluate(arguments[1], scope, error);
  if (error) {
    return MSRPUndefined();
  }
  // The arguments are mostly written out in the call: they need no array of their own then.
  MSRPValues methodArguments;
  bool isArray = true;
  // evaluateArrayElements answers false when the third argument is neither an array literal nor a
  // quoted list. Only then is the argument evaluated as a whole, and it must yield an array.
  if (!MSRPEvaluator::evaluateArrayElements(arguments[2], scope, methodArguments, error)) {
    MSRPValuePtr list = evaluate(arguments[2], scope, error);
    isArray = !error && list->is(MSRPValueKind::Array);
    if (isArray) {
      methodArguments = static_cast<const MSRPArrayValue&>(*list).allElements();
    }
  }
  if (error) {
    return MSRPUndefined();
  }
  if (!name->is(MSRPValueKind::String) || !isArray) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return MSRPUndefined();
  }
  // The method receives the evaluated arguments and the caller's scope.
  MSRPValuePtr result =
      receiver->applyWithName(static_cast<const MSRPStringValue&>(*name).value(), methodArguments, scope, error);
  return error ? MSRPUndefined() : result;
}

// Arguments are a name taken as it stands, an expression yielding an array of parameter names, and
// then the body statements, kept unevaluated. The function captures the scope it was made in.
std::shared_ptr<MSRPFunctionValue> makeFunction(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                 MSRPError& error) {
  if (!MSRPCheckMinimumArgumentCount(arguments, 2, error)) {
    return nullptr;
  }
  std::u16string name = arguments[0]->stringValue(error);
  if (error) {
    return nullptr;
  }
  MSRPValuePtr parameters = evaluate(arguments[1], scope, error);
  if (error) {
    return nullptr;
  }
  if (!parameters->is(MSRPValueKind::Array)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return nullptr;
  }
  std::vector<std::u16string> parameterNames;
  for (const auto& parameter : static_cast<const MSRPArrayValue&>(*parameters).allElements()) {
    parameterNames.push_back(parameter->stringValue(error));
    if (error) {
      return nullptr;
    }
  }
  MSRPValues statements(arguments.begin() + 2, arguments.end());
  return MSRPMakeTracked<MSRPFunctionValue>(std::move(name), std::move(parameterNames), std::move(statements), scope);
}

MSRPValuePtr functionExpression(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  auto function = makeFunction(arguments, scope, error);
  return function ? MSRPValuePtr(function) : MSRPUndefined();
}

MSRPValuePtr functionDeclaration(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) {
  auto function = makeFunction(arguments, scope, error);
  if (!function) {
    return MSRPUndefined();
  }
  // A declaration also binds the function under its own name in the current scope.
  scope->setValue(function, function->functionName());
  return function;
}

} // namespace

// Every handler here receives its arguments unevaluated. The list handler serves two of these
// commands.
MSRPControlCommandEvaluator::MSRPControlCommandEvaluator() : MSRPHandlerCommandEvaluator(Arguments::Unevaluated) {
  add(u"2", methodCall);
  add(u"4", breakStatement);
  add(u"5", list);
  add(u"6", continueStatement);
  add(u"9", list);
  add(u"13", evaluateForEffect);
  add(u"22", conditionalStatement);
  add(u"36", returnStatement);
  add(u"38", switchStatement);
  add(u"39", conditionalExpression);
  add(u"46", quote);
  add(u"50", functionDeclaration);
  add(u"51", functionExpression);
  add(u"53", block);
}

// The statements the registrar evaluates itself: arithmetic, comparisons, and reads and assignments of a
// variable named by a literal. Between them numbers and truth values stay out of the heap, and literal
// operands are taken where they stand. Every evaluation is counted and nested exactly as the evaluators
// would count and nest it, operands are evaluated in the same order, and any shape or operand these paths
// do not cover goes to the evaluator's own handler, so results and errors are those of the handlers.
#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPScope.h"

#include <cmath>
#include <utility>

namespace {

const std::u16string* literalName(const MSRPValues& arguments) {
  const MSRPValuePtr& first = arguments[0];
  return first && first->is(MSRPValueKind::String) ? &static_cast<const MSRPStringValue&>(*first).value() : nullptr;
}

} // namespace

MSRPValuePtr MSRPCommandRegistrar::Unboxed::box() && {
  switch (kind) {
    case Kind::Number:
      return MSRPNumber(number);
    case Kind::Boolean:
      return MSRPBoolean(truth);
    case Kind::Value:
      break;
  }
  return std::move(value);
}

bool MSRPCommandRegistrar::evaluateOperand(const MSRPValuePtr& argument, const MSRPScopePtr& scope,
                                           MSRPExecutionContext& context, Unboxed& out, MSRPError& error) const {
  if (argument && argument->is(MSRPValueKind::Statement)) {
    const auto& statement = static_cast<const MSRPStatementValue&>(*argument);
    const int opcode = statement.opcode();
    if (opcode >= 0 && opcodes_[static_cast<std::size_t>(opcode)].unboxed) {
      const bool within = context.enter();
      if (!within) {
        context.leave();
        error = MSRPMakeError(MSRPErrorBudgetExhausted);
        return false;
      }
      if (!context.countInstruction(error)) {
        context.leave();
        return false;
      }
      out = evaluateUnboxed(statement, opcodes_[static_cast<std::size_t>(opcode)], scope, context, true, error);
      context.leave();
      return !error;
    }
    out.setValue(evaluateStatement(argument, scope, error));
    return !error;
  }
  // A literal: one evaluation, one level down, that answers itself.
  if (!context.canEnter()) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return false;
  }
  if (!context.countInstruction(error)) {
    return false;
  }
  if (!argument) {
    out.setValue(MSRPUndefined());
  } else if (argument->is(MSRPValueKind::Number)) {
    out.setNumber(static_cast<const MSRPNumberValue&>(*argument).value());
  } else if (argument->is(MSRPValueKind::Boolean)) {
    out.setTruth(static_cast<const MSRPBooleanValue&>(*argument).value());
  } else {
    out.setValue(argument);
  }
  return true;
}

MSRPCommandRegistrar::Unboxed MSRPCommandRegistrar::evaluateUnboxed(const MSRPStatementValue& statement,
                                                                    const Dispatch& dispatch,
                                                                    const MSRPScopePtr& scope,
                                                                    MSRPExecutionContext& context, bool operand,
                                                                    MSRPError& error) const {
  const MSRPValues& arguments = statement.arguments();
  const int opcode = statement.opcode();
  Unboxed result;
  auto generic = [&] {
    result.setValue(dispatch.evaluator->evaluateWithHandler(dispatch.handler, arguments, scope, error));
    return std::move(result);
  };
  auto failed = [&] {
    result.setValue(MSRPUndefined());
    return std::move(result);
  };

  if (opcode == 15) {  // read a variable
    const std::u16string* name = arguments.size() == 1 ? literalName(arguments) : nullptr;
    if (name == nullptr) {
      return generic();
    }
    Unboxed literal;
    if (!evaluateOperand(arguments[0], scope, context, literal, error)) {
      return failed();
    }
    MSRPStatementValue::NameCache& cache = statement.nameCache();
    const uint64_t epoch = MSRPScope::shapeEpoch();
    if (cache.scope != scope.get() || cache.epoch != epoch) {
      cache = {scope.get(), epoch, const_cast<MSRPValuePtr*>(scope->findValue(*name)), false};
    }
    const MSRPValuePtr* value = cache.slot;
    if (value == nullptr) {
      result.setValue(MSRPUndefined());
    } else if (operand && *value && (*value)->is(MSRPValueKind::Number)) {
      result.setNumber(static_cast<const MSRPNumberValue&>(**value).value());
    } else {
      result.setValue(*value);
    }
    return result;
  }

  if (arguments.size() != 2) {
    return generic();
  }

  if (opcode == 3) {  // assign to a declared variable
    const std::u16string* name = literalName(arguments);
    if (name == nullptr) {
      return generic();
    }
    Unboxed literal;
    Unboxed assigned;
    if (!evaluateOperand(arguments[0], scope, context, literal, error) ||
        !evaluateOperand(arguments[1], scope, context, assigned, error)) {
      return failed();
    }
    MSRPStatementValue::NameCache& cache = statement.nameCache();
    const uint64_t epoch = MSRPScope::shapeEpoch();
    if (cache.scope != scope.get() || cache.epoch != epoch) {
      bool declared = false;
      MSRPValuePtr* slot = scope->findAssignable(*name, declared);
      cache = {scope.get(), epoch, slot, declared};
    }
    if (!cache.declared) {
      error = MSRPMakeError(MSRPErrorUndeclaredAssignment);
      return failed();
    }
    MSRPValuePtr* slot = cache.slot;
    if (slot == nullptr) {  // the declaring scope keeps its value; the assignment still answers the new one
      result.setValue(std::move(assigned).box());
      return result;
    }
    if (assigned.kind == Unboxed::Kind::Number && *slot && (*slot)->is(MSRPValueKind::Number) &&
        slot->use_count() == 1) {
      static_cast<MSRPNumberValue&>(**slot).reuse(assigned.number);
    } else {
      MSRPValuePtr previous = std::exchange(*slot, std::move(assigned).box());
    }
    if (operand && assigned.kind == Unboxed::Kind::Number) {
      result.setNumber(assigned.number);
    } else {
      result.setValue(*slot);
    }
    return result;
  }

  // Two operands, evaluated in order; the first error ends the statement.
  Unboxed first;
  Unboxed second;
  if (!evaluateOperand(arguments[0], scope, context, first, error) ||
      !evaluateOperand(arguments[1], scope, context, second, error)) {
    return failed();
  }
  if (first.isNumeric() && second.isNumeric()) {
    const double a = first.numberValue();
    const double b = second.numberValue();
    switch (opcode) {
      case 0:
        result.setNumber(a + b);
        return result;
      case 37:
        result.setNumber(a - b);
        return result;
      case 26:
        result.setNumber(a * b);
        return result;
      case 10:
        result.setNumber(a / b);
        return result;
      case 25:
        result.setNumber(std::fmod(a, b));
        return result;
      // Comparisons with NaN are false, and so are the orderings.
      case 23:
        result.setTruth(a < b);
        return result;
      case 24:
        result.setTruth(a <= b);
        return result;
      case 18:
        result.setTruth(b < a);
        return result;
      case 19:
        result.setTruth(b <= a);
        return result;
      case 12:
        result.setTruth(a == b);
        return result;
      case 29:
        result.setTruth(!(a == b));
        return result;
      // Strictly, a number never equals a truth value.
      case 20:
        result.setTruth(first.kind == second.kind && a == b);
        return result;
      case 21:
        result.setTruth(!(first.kind == second.kind && a == b));
        return result;
      default:
        break;
    }
  }
  MSRPValues values;
  values.reserve(2);
  values.push_back(std::move(first).box());
  values.push_back(std::move(second).box());
  result.setValue(dispatch.handler(values, scope, error));
  return result;
}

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

bool MSRPCommandRegistrar::evaluateStatementOperand(const MSRPValuePtr& argument, const Frame& frame,
                                                    Unboxed& out) const {
  const int opcode = argument ? static_cast<const MSRPStatementValue&>(*argument).opcode() : -1;
  if (opcode < 0 || !opcodes_[static_cast<std::size_t>(opcode)].unboxed) {
    out.setValue(evaluateStatement(argument, frame.scope, frame.error));
    return !frame.error;
  }
  MSRPExecutionContext& context = frame.context;
  const bool within = context.enter();
  if (!within) {
    context.leave();
    frame.error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return false;
  }
  if (!context.countInstruction(frame.error)) {
    context.leave();
    return false;
  }
  evaluateUnboxed(static_cast<const MSRPStatementValue&>(*argument), opcodes_[static_cast<std::size_t>(opcode)], frame,
                  true, out);
  context.leave();
  return !frame.error;
}

void MSRPCommandRegistrar::evaluateUnboxed(const MSRPStatementValue& statement, const Dispatch& dispatch,
                                           const Frame& frame, bool operand, Unboxed& out) const {
  const MSRPValues& arguments = statement.arguments();
  const int opcode = statement.opcode();
  MSRPError& error = frame.error;
  const MSRPScopePtr& scope = frame.scope;

  if (opcode == 15) {  // read a variable
    const std::u16string* name = arguments.size() == 1 ? literalName(arguments) : nullptr;
    if (name == nullptr) {
      out.setValue(dispatch.evaluator->evaluateWithHandler(dispatch.handler, arguments, scope, error));
      return;
    }
    if (!countLiteral(frame)) {
      out.setValue(MSRPUndefined());
      return;
    }
    MSRPStatementValue::NameCache& cache = statement.nameCache();
    const uint64_t epoch = MSRPScope::shapeEpoch();
    if (cache.scope != scope.get() || cache.epoch != epoch) {
      cache = {scope.get(), epoch, const_cast<MSRPValuePtr*>(scope->findValue(*name)), false};
    }
    const MSRPValuePtr* value = cache.slot;
    if (value == nullptr) {
      out.setValue(MSRPUndefined());
    } else if (operand && *value && (*value)->is(MSRPValueKind::Number)) {
      out.setNumber(static_cast<const MSRPNumberValue&>(**value).value());
    } else {
      out.setValue(*value);
    }
    return;
  }

  if (arguments.size() != 2) {
    out.setValue(dispatch.evaluator->evaluateWithHandler(dispatch.handler, arguments, scope, error));
    return;
  }

  if (opcode == 3) {  // assign to a declared variable
    const std::u16string* name = literalName(arguments);
    if (name == nullptr) {
      out.setValue(dispatch.evaluator->evaluateWithHandler(dispatch.handler, arguments, scope, error));
      return;
    }
    Unboxed assigned;
    if (!countLiteral(frame) || !evaluateOperand(arguments[1], frame, assigned)) {
      out.setValue(MSRPUndefined());
      return;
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
      out.setValue(MSRPUndefined());
      return;
    }
    MSRPValuePtr* slot = cache.slot;
    if (slot == nullptr) {  // the declaring scope keeps its value; the assignment still answers the new one
      out.setValue(std::move(assigned).box());
      return;
    }
    const bool number = assigned.kind == Unboxed::Kind::Number;
    if (number && *slot && (*slot)->is(MSRPValueKind::Number) && slot->use_count() == 1) {
      static_cast<MSRPNumberValue&>(**slot).reuse(assigned.number);
    } else {
      MSRPValuePtr previous = std::exchange(*slot, std::move(assigned).box());
    }
    if (operand && number) {
      out.setNumber(assigned.number);
    } else {
      out.setValue(*slot);
    }
    return;
  }

  // Two operands, evaluated in order; the first error ends the statement.
  Unboxed first;
  Unboxed second;
  if (!evaluateOperand(arguments[0], frame, first) || !evaluateOperand(arguments[1], frame, second)) {
    out.setValue(MSRPUndefined());
    return;
  }
  if (first.isNumeric() && second.isNumeric()) {
    const double a = first.numberValue();
    const double b = second.numberValue();
    switch (opcode) {
      case 0:
        return out.setNumber(a + b);
      case 37:
        return out.setNumber(a - b);
      case 26:
        return out.setNumber(a * b);
      case 10:
        return out.setNumber(a / b);
      case 25:
        return out.setNumber(std::fmod(a, b));
      // Comparisons with NaN are false, and so are the orderings.
      case 23:
        return out.setTruth(a < b);
      case 24:
        return out.setTruth(a <= b);
      case 18:
        return out.setTruth(b < a);
      case 19:
        return out.setTruth(b <= a);
      case 12:
        return out.setTruth(a == b);
      case 29:
        return out.setTruth(!(a == b));
      // Strictly, a number never equals a truth value.
      case 20:
        return out.setTruth(first.kind == second.kind && a == b);
      case 21:
        return out.setTruth(!(first.kind == second.kind && a == b));
      default:
        break;
    }
  }
  MSRPValues values;
  values.reserve(2);
  values.push_back(std::move(first).box());
  values.push_back(std::move(second).box());
  out.setValue(dispatch.handler(values, scope, error));
}

/*
 * Compiles an arithmetic or comparison statement, optionally an assignment to a named variable,
 * into a flat register program, and runs it. compile() and compileOperand() build one step per
 * operand and operator in post-order; finish() turns those steps into constant registers plus a
 * program of the remaining steps. resolve() caches where each name lives in a scope. run() calls
 * compute(), which re-resolves whenever the scope or the shape epoch changes, and then commits the
 * value. Step indices are stored as uint8_t, which kMaximumSteps keeps in range.
 */
#include "measurement/script-runtime/MSRPCompiledExpression.h"

#include "measurement/script-runtime/MSRPScope.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Null for a missing or non-string value; otherwise it points into the statement's own string, so
// it stays valid only while that argument lives.
const std::u16string* literalName(const MSRPValuePtr& value) {
  return value && value->is(MSRPValueKind::String) ? &static_cast<const MSRPStringValue&>(*value).value() : nullptr;
}

} // namespace

// Any opcode not listed returns false, which makes compile() and compileOperand() reject the
// statement.
bool MSRPCompiledExpression::operatorOf(int opcode, Op& op) {
  switch (opcode) {
    case 0: op = Op::Add; return true;
    case 37: op = Op::Subtract; return true;
    case 26: op = Op::Multiply; return true;
    case 10: op = Op::Divide; return true;
    case 25: op = Op::Remainder; return true;
    case 23: op = Op::Less; return true;
    case 24: op = Op::LessOrEqual; return true;
    case 18: op = Op::Greater; return true;
    case 19: op = Op::GreaterOrEqual; return true;
    case 12: op = Op::Equal; return true;
    case 29: op = Op::NotEqual; return true;
    case 20: op = Op::StrictEqual; return true;
    case 21: op = Op::StrictNotEqual; return true;
    default: return false;
  }
}

std::unique_ptr<MSRPCompiledExpression> MSRPCompiledExpression::compile(const MSRPStatementValue& statement) {
  const MSRPValues& arguments = statement.arguments();
  auto compiled = std::unique_ptr<MSRPCompiledExpression>(new MSRPCompiledExpression());
  Op op = Op::Constant;
  // The opcode 3 form needs exactly two arguments with a string literal first; its target is
  // recorded and only the value is compiled into steps.
  if (statement.opcode() == 3) {
    if (arguments.size() != 2 || (compiled->assignedName_ = literalName(arguments[0])) == nullptr) {
      return nullptr;
    }
    compiled->evaluations_ = 1;  // the name
    compiled->levels_ = 1;
    if (compiled->compileOperand(arguments[1], 1) < 0) {
      return nullptr;
    }
  } else if (operatorOf(statement.opcode(), op) && arguments.size() == 2) {
    // The right operand is skipped once the left fails, so a failed compile adds no more steps.
    const int left = compiled->compileOperand(arguments[0], 1);
    const int right = left < 0 ? -1 : compiled->compileOperand(arguments[1], 1);
    if (right < 0 || compiled->steps_.size() >= kMaximumSteps) {
      return nullptr;
    }
    compiled->steps_.push_back(Step{op, false, static_cast<uint8_t>(left),
                                    static_cast<uint8_t>(right)});
  } else {
    return nullptr;
  }
  // For `a < 10`: steps are Read a (0), Constant 10 (1), Less (2); finish writes 10 into register
  // 1 and leaves one program step, Less into register 2, with `a` folded in.
  compiled->finish();
  return compiled;
}

void MSRPCompiledExpression::finish() {
  numbers_.assign(steps_.size(), 0);
  truths_.assign(steps_.size(), 0);
  // Every operand feeds exactly one operator, so a read an operator takes over needs no step of its own.
  std::vector<bool> folded(steps_.size(), false);
  // A bare read that no operator consumes, as in `x = y`, is not folded and stays in the program
  // as its own step.
  for (Step& step : steps_) {
    if (step.op == Op::Constant || step.op == Op::Read) {
      continue;
    }
    if (steps_[step.left].op == Op::Read) {
      step.leftName = steps_[step.left].name;
      folded[step.left] = true;
    }
    if (steps_[step.right].op == Op::Read) {
      step.rightName = steps_[step.right].name;
      folded[step.right] = true;
    }
  }
  // Constants go into the registers once here; the program recomputes only the unfolded operator
  // and read steps, each into the register at its step index.
  for (size_t i = 0; i < steps_.size(); ++i) {
    Step step = steps_[i];
    if (step.op == Op::Constant) {
      numbers_[i] = step.constant;
      truths_[i] = step.truth;
      continue;
    }
    if (folded[i]) {
      continue;
    }
    step.target = static_cast<uint8_t>(i);
    program_.push_back(step);
  }
  steps_.clear();
}

// Returns the operand's register index, or -1 when it cannot be compiled. `level` is its nesting
// below the statement, which feeds the depth check in compute().
int MSRPCompiledExpression::compileOperand(const MSRPValuePtr& value, int level) {
  // Refusing at kMaximumSteps keeps every register index within a uint8_t.
  if (!value || steps_.size() >= kMaximumSteps) {
    return -1;
  }
  ++evaluations_;
  levels_ = std::max(levels_, level);
  switch (value->kind()) {
    case MSRPValueKind::Number:
      steps_.push_back(Step{Op::Constant, false, 0, 0, static_cast<const MSRPNumberValue&>(*value).value()});
      return static_cast<int>(steps_.size() - 1);
    case MSRPValueKind::Boolean:
      steps_.push_back(
          Step{Op::Constant, true, 0, 0, static_cast<const MSRPBooleanValue&>(*value).value() ? 1.0 : 0.0});
      return static_cast<int>(steps_.size() - 1);
    case MSRPValueKind::Statement:
      break;
    default:
      return -1;
  }
  const auto& statement = static_cast<const MSRPStatementValue&>(*value);
  const MSRPValues& arguments = statement.arguments();
  // Opcode 15 compiles as a read of one string literal; its name counts as one more evaluation,
  // one level deeper.
  if (statement.opcode() == 15) {
    const std::u16string* name = arguments.size() == 1 ? literalName(arguments[0]) : nullptr;
    if (name == nullptr) {
      return -1;
    }
    ++evaluations_;  // the name
    levels_ = std::max(levels_, level + 1);
    Step read{Op::Read};
    read.name = name;
    steps_.push_back(read);
    return static_cast<int>(steps_.size() - 1);
  }
  Op op = Op::Constant;
  if (!operatorOf(statement.opcode(), op) || arguments.size() != 2) {
    return -1;
  }
  // Operands are pushed before their operator, so every operator comes after its operands and the
  // root step is the last register.
  const int left = compileOperand(arguments[0], level + 1);
  const int right = left < 0 ? -1 : compileOperand(arguments[1], level + 1);
  if (right < 0 || steps_.size() >= kMaximumSteps) {
    return -1;
  }
  steps_.push_back(Step{op, false, static_cast<uint8_t>(left), static_cast<uint8_t>(right)});
  return static_cast<int>(steps_.size() - 1);
}

// Runs again whenever compute() sees another scope or epoch, so slots are never used across a
// change in the scope's shape.
void MSRPCompiledExpression::resolve(MSRPScope& scope, uint64_t epoch) {
  for (Step& step : program_) {
    if (step.name != nullptr) {
      step.slot = scope.findValue(*step.name);
    }
    if (step.leftName != nullptr) {
      step.leftSlot = scope.findValue(*step.leftName);
    }
    if (step.rightName != nullptr) {
      step.rightSlot = scope.findValue(*step.rightName);
    }
  }
  if (assignedName_ != nullptr) {
    // findAssignable reports through assignedDeclared_ whether the name is declared; commit()
    // raises the undeclared-assignment error when it is not.
    assignedSlot_ = scope.findAssignable(*assignedName_, assignedDeclared_);
  }
  cachedScope_ = &scope;
  cachedEpoch_ = epoch;
}

// Passes no extra levels or instructions because the caller has already counted and entered the
// statement. Instructions are counted only after compute() succeeds, so a run that declines counts
// nothing.
bool MSRPCompiledExpression::run(MSRPScope& scope, MSRPExecutionContext& context, MSRPValuePtr& result,
                                 MSRPError& error) {
  double value = 0;
  bool isTruth = false;
  if (!compute(scope, context, 0, 0, value, isTruth)) {
    return false;
  }
  context.countInstructions(evaluations_);
  commit(value, isTruth, &result, error);
  return true;
}


// A statement of arithmetic and comparisons over number and truth literals and variable reads, optionally
// under one assignment to a variable, compiled into a flat list of steps over unboxed numbers: the loop
// conditions, counters and sums that programs repeat most.
//
// It runs only when the budget and the depth bound cannot be reached inside it, and only while every
// variable it reads holds a number or a truth value. Otherwise run() declines before anything happened and
// the caller evaluates the statement as usual. Nothing in such a statement has an effect before its final
// assignment, so declining part way changes nothing; and when it runs, it counts the same instructions,
// answers the same value and reports the same errors as the evaluators would.
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"
#include "measurement/script-runtime/MSRPScope.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class MSRPCompiledExpression {
 public:
  // Null when the statement has another shape.
  static std::unique_ptr<MSRPCompiledExpression> compile(const MSRPStatementValue& statement);

  // Runs the statement, which the caller has already counted and entered, in `scope`. False when it
  // declines; true when it ran, with its value in `result` and any error in `error`.
  bool run(MSRPScope& scope, MSRPExecutionContext& context, MSRPValuePtr& result, MSRPError& error);
  // Runs the statement as one whole evaluation in `scope`, its own instruction and level included, in place
  // of MSRPEvaluator::evaluateStatement, for callers that need no value or only its truth (`truth`, when not
  // null). False when it declines, having done nothing.
  [[gnu::always_inline]] inline bool evaluate(MSRPScope& scope, MSRPExecutionContext& context, MSRPError& error,
                                              bool* truth);

 private:
  friend class MSRPCompiledLoop;  // runs the steps of a loop's statements together
  enum class Op : uint8_t { Constant, Read, Add, Subtract, Multiply, Divide, Remainder, Less, LessOrEqual, Greater,
                            GreaterOrEqual, Equal, NotEqual, StrictEqual, StrictNotEqual };
  struct Step {
    Op op;
    bool truth = false;  // a constant that is a truth value
    uint8_t left = 0;
    uint8_t right = 0;
    double constant = 0;
    const std::u16string* name = nullptr;  // of a read; the statement's own literal
    const MSRPValuePtr* slot = nullptr;    // where the read finds its value in the cached scope
    uint8_t target = 0;                    // the register the step writes
    // An operator's operand that is a read is taken from the variable's slot directly, without a step.
    const std::u16string* leftName = nullptr;
    const std::u16string* rightName = nullptr;
    const MSRPValuePtr* leftSlot = nullptr;
    const MSRPValuePtr* rightSlot = nullptr;
  };
  static constexpr size_t kMaximumSteps = 32;

  static bool operatorOf(int opcode, Op& op);
  // A step over its operands `a` and `b`, for this class and for the loops that run its steps; a read
  // answers `a`, a constant computes nothing here (0, a truth value). `truthOf(true)` / `truthOf(false)`
  // tell whether the left / right operand is a truth value, asked only by the steps that need to know.
  template <typename TruthOf>
  [[gnu::always_inline]] static inline void apply(Op op, double a, double b, const TruthOf& truthOf,
                                                  double& number, bool& truth);
  int compileOperand(const MSRPValuePtr& value, int level);
  // The value, when it can be computed with `levels` more nesting and `count` more instructions than the
  // statement's own; nothing is counted or changed.
  [[gnu::always_inline]] inline bool compute(MSRPScope& scope, const MSRPExecutionContext& context, int levels,
                                             int64_t count, double& value, bool& isTruth);
  // The assignment, if any, of a computed value; `result`, when not null, receives the statement's value.
  [[gnu::always_inline]] inline void commit(double value, bool isTruth, MSRPValuePtr* result, MSRPError& error);
  void resolve(MSRPScope& scope, uint64_t epoch);
  // Turns the steps into registers, constants written once, and the steps that compute the rest, with the
  // reads an operator consumes folded into it.
  void finish();

  std::vector<Step> steps_;  // while compiling, one per register
  std::vector<Step> program_;
  // One register per operand and operator, in evaluation order; the last holds the statement's value. Only
  // compute() writes them, and it calls out to nothing, so one set per statement serves every run.
  std::vector<double> numbers_;
  std::vector<uint8_t> truths_;  // whether a register holds a truth value rather than a number
  const std::u16string* assignedName_ = nullptr;  // the assignment's target, if the statement is one
  int64_t evaluations_ = 0;                       // below the statement itself
  int levels_ = 0;                                // deepest nesting below the statement itself
  // Where the names were found, valid while the scope and the scope epoch stay the same.
  const MSRPScope* cachedScope_ = nullptr;
  uint64_t cachedEpoch_ = 0;
  MSRPValuePtr* assignedSlot_ = nullptr;
  bool assignedDeclared_ = false;
};

// Defined here so that a loop running these statements pays no call for each of them.

inline bool MSRPCompiledExpression::evaluate(MSRPScope& scope, MSRPExecutionContext& context, MSRPError& error,
                                             bool* truth) {
  double value = 0;
  bool isTruth = false;
  if (!compute(scope, context, 1, 1, value, isTruth)) {
    return false;
  }
  context.countInstructions(1 + evaluations_);
  commit(value, isTruth, nullptr, error);
  if (truth != nullptr) {
    *truth = isTruth ? value != 0 : (value > 0 || value < 0);
  }
  return true;
}

template <typename TruthOf>
inline void MSRPCompiledExpression::apply(Op op, double a, double b, const TruthOf& truthOf, double& number,
                                          bool& truth) {
  truth = true;
  number = 0;
  switch (op) {
    case Op::Constant:
      break;
    case Op::Read:
      number = a, truth = truthOf(true);
      break;
    case Op::Add:
      number = a + b, truth = false;
      break;
    case Op::Subtract:
      number = a - b, truth = false;
      break;
    case Op::Multiply:
      number = a * b, truth = false;
      break;
    case Op::Divide:
      number = a / b, truth = false;
      break;
    case Op::Remainder:
      number = std::fmod(a, b), truth = false;
      break;
    // Comparisons with NaN are false, and so are the orderings.
    case Op::Less:
      number = a < b;
      break;
    case Op::LessOrEqual:
      number = a <= b;
      break;
    case Op::Greater:
      number = b < a;
      break;
    case Op::GreaterOrEqual:
      number = b <= a;
      break;
    case Op::Equal:
      number = a == b;
      break;
    case Op::NotEqual:
      number = !(a == b);
      break;
    // Strictly, a number never equals a truth value.
    case Op::StrictEqual:
      number = truthOf(true) == truthOf(false) && a == b;
      break;
    case Op::StrictNotEqual:
      number = !(truthOf(true) == truthOf(false) && a == b);
      break;
  }
}

inline bool MSRPCompiledExpression::compute(MSRPScope& scope, const MSRPExecutionContext& context, int levels,
                                            int64_t count, double& value, bool& isTruth) {
  if (context.depth() + levels + levels_ > context.depthLimit() ||
      !context.canCount(count + evaluations_)) {
    return false;
  }
  const uint64_t epoch = MSRPScope::shapeEpoch();
  if (cachedScope_ != &scope || cachedEpoch_ != epoch) {
    resolve(scope, epoch);
  }
  double* numbers = numbers_.data();
  uint8_t* truths = truths_.data();
  // A variable's number or truth value; false for anything else.
  auto load = [](const MSRPValuePtr* slot, double& number, bool& truth) {
    const MSRPRuntimeValue* value = slot != nullptr ? slot->get() : nullptr;
    if (value != nullptr && value->is(MSRPValueKind::Number)) {
      number = static_cast<const MSRPNumberValue*>(value)->value();
      truth = false;
      return true;
    }
    if (value != nullptr && value->is(MSRPValueKind::Boolean)) {
      number = static_cast<const MSRPBooleanValue*>(value)->value() ? 1 : 0;
      truth = true;
      return true;
    }
    return false;
  };
  for (const Step& step : program_) {
    const uint8_t target = step.target;
    if (step.op == Op::Read) {
      bool readTruth = false;
      if (!load(step.slot, numbers[target], readTruth)) {
        return false;
      }
      truths[target] = readTruth;
      continue;
    }
    double a = numbers[step.left];
    double b = numbers[step.right];
    bool leftTruth = truths[step.left];
    bool rightTruth = truths[step.right];
    if ((step.leftName != nullptr && !load(step.leftSlot, a, leftTruth)) ||
        (step.rightName != nullptr && !load(step.rightSlot, b, rightTruth))) {
      return false;
    }
    bool truth = true;
    double number = 0;
    apply(step.op, a, b, [&](bool left) { return left ? leftTruth : rightTruth; }, number, truth);
    numbers[target] = number;
    truths[target] = truth;
  }
  const size_t stepCount = numbers_.size();
  value = numbers[stepCount - 1];
  isTruth = truths[stepCount - 1];
  return true;
}

inline void MSRPCompiledExpression::commit(double value, bool isTruth, MSRPValuePtr* result,
                                           MSRPError& error) {
  auto boxed = [&] { return isTruth ? MSRPBoolean(value != 0) : MSRPNumber(value); };
  if (assignedName_ == nullptr) {
    if (result != nullptr) {
      *result = boxed();
    }
    return;
  }
  if (!assignedDeclared_) {
    error = MSRPMakeError(MSRPErrorUndeclaredAssignment);
    if (result != nullptr) {
      *result = MSRPUndefined();
    }
    return;
  }
  MSRPValuePtr* slot = assignedSlot_;
  if (slot == nullptr) {  // the declaring scope keeps its value; the assignment still answers the new one
    if (result != nullptr) {
      *result = boxed();
    }
    return;
  }
  if (!isTruth && *slot && (*slot)->is(MSRPValueKind::Number) && slot->use_count() == 1) {
    static_cast<MSRPNumberValue&>(**slot).reuse(value);
  } else {
    MSRPValuePtr previous = std::exchange(*slot, boxed());
  }
  if (result != nullptr) {
    *result = *slot;
  }
}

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

#include <cstdint>
#include <memory>
#include <string>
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
  bool evaluate(MSRPScope& scope, MSRPExecutionContext& context, MSRPError& error, bool* truth);

 private:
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

// A condition loop whose condition, update and every body statement have a flat form
// (MSRPCompiledExpression), run as one list of steps over the loop's variables held unboxed for as many
// whole iterations as the budget surely allows.
//
// A batch starts only when every variable the statements name holds a number or a truth value, the depth
// bound cannot be reached and at least one whole iteration fits the budget. Nothing else runs while a batch
// does, so the variables are read once before it and written back once after it, and the instructions of
// its iterations are counted at its end: the same count, values and final state as running the statements
// one by one. Whatever a batch cannot settle (the iteration where the budget could run out, a variable of
// another kind, a name that is not found or cannot be assigned) is left to the loop's usual evaluation.
#pragma once

#include "measurement/script-runtime/MSRPCompiledExpression.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MSRPCompiledLoop {
 public:
  // Null unless every statement has a flat form. `body` holds the body's statements.
  static std::unique_ptr<MSRPCompiledLoop> compile(const MSRPValuePtr& condition, const MSRPValuePtr& update,
                                                   const MSRPValues& body);
  // Whether this was compiled from these very statements.
  bool matches(const MSRPValuePtr& update, const MSRPValues& body) const;

  enum class Outcome {
    Declined,  // nothing happened; run the next iteration as usual
    Ran,       // whole iterations ran and the loop goes on; run the next one as usual
    Finished,  // the condition turned false and the loop is over
  };
  Outcome run(MSRPScope& scope, MSRPExecutionContext& context);

 private:
  using Op = MSRPCompiledExpression::Op;
  struct Step {
    Op op;  // Read copies `left` into `target`
    uint16_t left = 0;
    uint16_t right = 0;
    uint16_t target = 0;
  };
  struct Variable {
    const std::u16string* name;
    bool assigned = false;
    MSRPValuePtr* slot = nullptr;
  };

  uint16_t variableIndex(const std::u16string* name, bool assigned);
  // Appends a statement's steps; answers the register holding its value.
  uint16_t append(const MSRPCompiledExpression& statement);
  bool resolve(MSRPScope& scope, uint64_t epoch);

  std::weak_ptr<MSRPRuntimeValue> update_;
  std::vector<std::weak_ptr<MSRPRuntimeValue>> body_;
  std::vector<Variable> variables_;  // registers 0 to variables_.size() - 1
  std::vector<Step> steps_;
  size_t conditionSteps_ = 0;  // the first steps compute the condition
  uint16_t conditionRegister_ = 0;
  std::vector<double> numbers_;
  std::vector<uint8_t> truths_;
  int64_t conditionCost_ = 0;
  int64_t iterationCost_ = 0;
  int levels_ = 0;  // deepest nesting below the loop's level, each statement's own included
  const MSRPScope* cachedScope_ = nullptr;
  uint64_t cachedEpoch_ = 0;
  bool resolved_ = false;
};

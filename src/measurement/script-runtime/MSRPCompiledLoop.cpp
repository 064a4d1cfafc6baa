/*
 * Builds and runs the batched form of a condition loop. compile merges the flat forms of the
 * condition, every body statement and the update, in that order, into one step list over a shared
 * register file. The loop's variables take registers 0 to n-1, and each statement's own registers
 * follow them. matches tells whether a built loop still belongs to the same update and body
 * statements. run binds the variables to scope slots through resolve, cached per scope and shape
 * epoch. It then loads them unboxed, runs as many whole iterations as the instruction budget
 * covers, charges their cost and writes back only the assigned variables that changed.
 */
#include "measurement/script-runtime/MSRPCompiledLoop.h"

#include "measurement/script-runtime/MSRPEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Upper bound on the register file. Every register index must fit in uint16_t, and the stack
// snapshots in run are sized from this value.
constexpr size_t kMaximumRegisters = 1024;

// True when the weak reference and the value share one control block. The weak_ptr keeps that
// block alive after the statement is gone, so a new statement at a reused address never compares
// equal.
bool sameOwner(const std::weak_ptr<MSRPRuntimeValue>& held, const MSRPValuePtr& value) {
  return !held.owner_before(value) && !value.owner_before(held);
}

}  // namespace

// Loops whose register estimate passes kMaximumRegisters also answer null and are left to the
// usual evaluation.
std::unique_ptr<MSRPCompiledLoop> MSRPCompiledLoop::compile(const MSRPValuePtr& condition,
                                                            const MSRPValuePtr& update, const MSRPValues& body) {
  std::vector<const MSRPCompiledExpression*> statements;
  statements.reserve(body.size() + 2);
  statements.push_back(MSRPEvaluator::compiledExpressionOf(condition));
  for (const MSRPValuePtr& statement : body) {
    statements.push_back(MSRPEvaluator::compiledExpressionOf(statement));
  }
  statements.push_back(MSRPEvaluator::compiledExpressionOf(update));
  size_t registers = 0;
  for (const MSRPCompiledExpression* statement : statements) {
    if (statement == nullptr) {
      return nullptr;
    }
    // A per-statement estimate: its own registers, plus one, plus two per step, leaving room for
    // the variables its steps and assignment name.
    registers += statement->numbers_.size() + 1 + 2 * statement->program_.size();
  }
  if (registers > kMaximumRegisters) {
    return nullptr;
  }
  auto loop = std::unique_ptr<MSRPCompiledLoop>(new MSRPCompiledLoop());
  // Only weak references are kept, so the loop does not keep its statements alive. The condition
  // is not kept at all, and matches cannot check it.
  loop->update_ = update;
  for (const MSRPValuePtr& statement : body) {
    loop->body_.push_back(statement);
  }
  // Variables first, so that their registers precede every statement's own.
  for (const MSRPCompiledExpression* statement : statements) {
    for (const auto& step : statement->program_) {
      for (const std::u16string* name : {step.name, step.leftName, step.rightName}) {
        if (name != nullptr) {
          // A name that is only read still gets a variable register. A name assigned by any
          // statement is marked assigned once, however many statements read it.
          loop->variableIndex(name, false);
        }
      }
    }
    if (statement->assignedName_ != nullptr) {
      loop->variableIndex(statement->assignedName_, true);
    }
  }
  // Variable registers start at zero here; run overwrites them from the scope before every batch.
  loop->numbers_.assign(loop->variables_.size(), 0);
  loop->truths_.assign(loop->variables_.size(), 0);
  // Appending in statement order puts the condition's steps first, the body's next and the
  // update's last; run splits the list at conditionSteps_.
  for (size_t i = 0; i < statements.size(); ++i) {
    const MSRPCompiledExpression& statement = *statements[i];
    const uint16_t value = loop->append(statement);
    // Each statement costs one instruction plus the evaluations its flat form stands for. Example:
    // a condition costing 3, one body statement costing 4 and an update costing 3 give
    // iterationCost_ 10 and conditionCost_ 3.
    const int64_t cost = 1 + statement.evaluations_;
    loop->iterationCost_ += cost;
    // levels_ keeps the deepest nesting any statement reaches, counting the statement itself, for
    // the depth check in run.
    loop->levels_ = std::max(loop->levels_, 1 + statement.levels_);
    if (i == 0) {
      // Once the condition is appended, the step count marks where the body starts.
      loop->conditionSteps_ = loop->steps_.size();
      loop->conditionRegister_ = value;
      loop->conditionCost_ = cost;
    }
  }
  return loop;
}

// Compares the update and each body statement, in order and number, by ownership. The condition is
// not compared.
bool MSRPCompiledLoop::matches(const MSRPValuePtr& update, const MSRPValues& body) const {
  if (body.size() != body_.size() || !sameOwner(update_, update)) {
    return false;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    if (!sameOwner(body_[i], body[i])) {
      return false;
    }
  }
  return true;
}

uint16_t MSRPCompiledLoop::variableIndex(const std::u16string* name, bool assigned) {
  // Linear search by name content, so the same name from different statements shares one register.
  // assigned stays set once any caller passes true.
  for (size_t i = 0; i < variables_.size(); ++i) {
    if (*variables_[i].name == *name) {
      variables_[i].assigned = variables_[i].assigned || assigned;
      return static_cast<uint16_t>(i);
    }
  }
  variables_.push_back(Variable{name, assigned});
  return static_cast<uint16_t>(variables_.size() - 1);
}

uint16_t MSRPCompiledLoop::append(const MSRPCompiledExpression& statement) {
  // The statement's registers go after all existing ones, with their starting values copied in.
  // own() maps a statement-local index to a loop register. Example: with 3 variables and an
  // earlier statement of 2 registers, base is 5, so local register 1 becomes 6.
  const size_t base = numbers_.size();
  numbers_.insert(numbers_.end(), statement.numbers_.begin(), statement.numbers_.end());
  truths_.insert(truths_.end(), statement.truths_.begin(), statement.truths_.end());
  auto own = [&](uint8_t index) { return static_cast<uint16_t>(base + index); };
  for (const auto& step : statement.program_) {
    // A Read copies the named variable's register into the statement's own target register.
    if (step.op == Op::Read) {
      steps_.push_back(Step{Op::Read, variableIndex(step.name, false), 0, own(step.target)});
      continue;
    }
    // Each operand is a variable register when the step names a variable, otherwise the
    // statement's own register.
    steps_.push_back(Step{step.op, step.leftName != nullptr ? variableIndex(step.leftName, false) : own(step.left),
                          step.rightName != nullptr ? variableIndex(step.rightName, false) : own(step.right),
                          own(step.target)});
  }
  // The statement's last own register holds its result.
  const uint16_t value = own(static_cast<uint8_t>(statement.numbers_.size() - 1));
  if (statement.assignedName_ == nullptr) {
    return value;
  }
  const uint16_t variable = variableIndex(statement.assignedName_, true);
  // The statement's last step writes its value: it may as well write the variable.
  if (!statement.program_.empty() && steps_.back().target == value) {
    steps_.back().target = variable;
  } else {
    // Otherwise a Read step copies the result register into the variable's register.
    steps_.push_back(Step{Op::Read, value, 0, variable});
  }
  // An assigning statement's value is its variable's register, which becomes conditionRegister_
  // for an assigning condition.
  return variable;
}

// Binds every variable to its scope slot. It fails if a name is missing, or if an assigned name's
// assignable slot differs from the one found. Scope and epoch are cached even on failure, so run
// keeps declining until either changes.
bool MSRPCompiledLoop::resolve(MSRPScope& scope, uint64_t epoch) {
  cachedScope_ = &scope;
  cachedEpoch_ = epoch;
  resolved_ = false;
  for (Variable& variable : variables_) {
    variable.slot = const_cast<MSRPValuePtr*>(scope.findValue(*variable.name));
    if (variable.slot == nullptr) {
      return false;
    }
    if (variable.assigned) {
      bool declared = false;
      if (scope.findAssignable(*variable.name, declared) != variable.slot) {
        return false;
      }
    }
  }
  resolved_ = true;
  return true;
}

MSRPCompiledLoop::Outcome MSRPCompiledLoop::run(MSRPScope& scope, MSRPExecutionContext& context) {
  // Declined before anything is read or written, because the loop's deepest nesting could pass the
  // depth limit.
  if (context.depth() + levels_ > context.depthLimit()) {
    return Outcome::Declined;
  }
  // Only whole iterations the budget surely covers run here. Example: 95 instructions left at
  // iterationCost_ 10 give 9 iterations, while 9 left give 0 and the batch is declined.
  const int64_t iterations = context.instructionsLeft() / iterationCost_;
  if (iterations <= 0) {
    return Outcome::Declined;
  }
  // Re-resolve only when the scope or the shape epoch differs from the last resolve.
  if (const uint64_t epoch = MSRPScope::shapeEpoch(); cachedScope_ != &scope || cachedEpoch_ != epoch) {
    resolve(scope, epoch);
  }
  if (!resolved_) {
    return Outcome::Declined;
  }
  double* numbers = numbers_.data();
  uint8_t* truths = truths_.data();
  // Numbers load with truth flag 0, and booleans load as 1 or 0 with flag 1. Any other kind, or a
  // null value, declines before any step runs and before anything is written back.
  for (size_t i = 0; i < variables_.size(); ++i) {
    const MSRPRuntimeValue* value = variables_[i].slot->get();
    if (value != nullptr && value->is(MSRPValueKind::Number)) {
      numbers[i] = static_cast<const MSRPNumberValue*>(value)->value();
      truths[i] = false;
    } else if (value != nullptr && value->is(MSRPValueKind::Boolean)) {
      numbers[i] = static_cast<const MSRPBooleanValue*>(value)->value() ? 1 : 0;
      truths[i] = true;
    } else {
      return Outcome::Declined;
    }
  }
  // The operators of MSRPCompiledExpression, over registers only.
  auto execute = [numbers, truths](const Step* step, const Step* end) __attribute__((always_inline)) {
    for (; step != end; ++step) {
      const double a = numbers[step->left];
      const double b = numbers[step->right];
      bool truth = true;
      double number = 0;
      // Lets apply ask whether an operand register holds a truth value rather than a number.
      auto truthOf = [&](bool left) { return truths[left ? step->left : step->right] != 0; };
      MSRPCompiledExpression::apply(step->op, a, b, truthOf, number, truth);
      numbers[step->target] = number;
      truths[step->target] = truth;
    }
  };
  // The variables as they were, so that only those that changed are written back.
  const size_t variableCount = variables_.size();
  double before[kMaximumRegisters];
  uint8_t truthBefore[kMaximumRegisters];
  std::memcpy(before, numbers, variableCount * sizeof(double));
  std::memcpy(truthBefore, truths, variableCount);

  const Step* steps = steps_.data();
  // Steps before bodyStart compute the condition; the rest are the body's steps followed by the
  // update's.
  const Step* bodyStart = steps + conditionSteps_;
  const Step* end = steps + steps_.size();
  Outcome outcome = Outcome::Ran;
  int64_t ran = 0;
  // ran counts the iterations whose body and update both completed.
  for (; ran < iterations; ++ran) {
    execute(steps, bodyStart);
    const double condition = numbers[conditionRegister_];
    // A truth value ends the loop when it is 0. A number ends it when it is 0 or NaN, since NaN
    // fails both comparisons.
    if (truths[conditionRegister_] ? condition == 0 : !(condition > 0 || condition < 0)) {
      outcome = Outcome::Finished;
      break;
    }
    execute(bodyStart, end);
  }
  // Charges whole iterations, plus the last condition test when the loop finished. Example: cost
  // 10 and condition cost 3, finishing after 4 iterations, charge 43. ran is below iterations
  // then, so the charge stays within the budget checked above.
  context.countInstructions(ran * iterationCost_ + (outcome == Outcome::Finished ? conditionCost_ : 0));
  for (size_t i = 0; i < variableCount; ++i) {
    const Variable& variable = variables_[i];
    // Only assigned variables whose flag or bits changed are written back. memcmp compares bits,
    // so an unchanged NaN counts as unchanged while 0 turning into -0 counts as a change.
    if (!variable.assigned || (truths[i] == truthBefore[i] && std::memcmp(&numbers[i], &before[i], sizeof(double)) == 0)) {
      continue;
    }
    MSRPValuePtr& slot = *variable.slot;
    // A number value that no one else holds is updated in place instead of boxing a new one.
    if (!truths[i] && slot->is(MSRPValueKind::Number) && slot.use_count() == 1) {
      static_cast<MSRPNumberValue&>(*slot).reuse(numbers[i]);
    } else {
      // Otherwise a new boxed value takes the slot, and the old one stays alive in previous until
      // after the slot holds its successor.
      MSRPValuePtr previous = std::exchange(slot, truths[i] ? MSRPBoolean(numbers[i] != 0) : MSRPNumber(numbers[i]));
    }
  }
  return outcome;
}

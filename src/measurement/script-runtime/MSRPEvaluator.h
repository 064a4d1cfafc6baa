// Statement dispatch: a statement names an opcode ("0" to "66") or a function variable; the process-wide
// registrar hands it to the evaluator registered for the opcode, or calls the function of that name.
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

using MSRPHandler = MSRPValuePtr (*)(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error);

class MSRPCommandEvaluator {
 public:
  virtual ~MSRPCommandEvaluator() = default;
  virtual MSRPValuePtr evaluateCommand(const std::u16string& command, const MSRPValues& arguments,
                                       const MSRPScopePtr& scope, MSRPError& error) const;
  virtual std::vector<std::u16string> allSupportedCommands() const { return {}; }
};

// An evaluator over a table of handlers. How the arguments reach a handler differs per family.
class MSRPHandlerCommandEvaluator : public MSRPCommandEvaluator {
 public:
  enum class Arguments { Unevaluated, Evaluated, ExactlyTwoEvaluated };
  explicit MSRPHandlerCommandEvaluator(Arguments mode) : mode_(mode) {}
  MSRPValuePtr evaluateCommand(const std::u16string& command, const MSRPValues& arguments, const MSRPScopePtr& scope,
                               MSRPError& error) const override;
  std::vector<std::u16string> allSupportedCommands() const override;
  // The handler of a command (none when it has none), and the same evaluation with the handler already
  // found: the registrar's dispatch table holds both.
  MSRPHandler handlerFor(const std::u16string& command) const;
  MSRPValuePtr evaluateWithHandler(MSRPHandler handler, const MSRPValues& arguments, const MSRPScopePtr& scope,
                                   MSRPError& error) const;
  Arguments mode() const { return mode_; }

 protected:
  void add(const char16_t* command, MSRPHandler handler) { handlers_[command] = handler; }

 private:
  Arguments mode_;
  std::unordered_map<std::u16string, MSRPHandler> handlers_;
};

class MSRPControlCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPControlCommandEvaluator();
};
class MSRPLoopCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPLoopCommandEvaluator();
};
class MSRPVariableCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPVariableCommandEvaluator();
};
class MSRPComparisonCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPComparisonCommandEvaluator();
};
class MSRPLogicalCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPLogicalCommandEvaluator();
};
class MSRPMathCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPMathCommandEvaluator();
};
class MSRPBitwiseCommandEvaluator final : public MSRPHandlerCommandEvaluator {
 public:
  MSRPBitwiseCommandEvaluator();
};

// The fallback for names without an evaluator: calls the function held in the variable of that name.
class MSRPFunctionEvaluator final : public MSRPCommandEvaluator {
 public:
  MSRPValuePtr evaluateCommand(const std::u16string& command, const MSRPValues& arguments, const MSRPScopePtr& scope,
                               MSRPError& error) const override;
};

class MSRPCommandRegistrar {
 public:
  static MSRPCommandRegistrar& sharedInstance();
  void registerEvaluator(const std::shared_ptr<MSRPCommandEvaluator>& evaluator);
  MSRPValuePtr evaluateStatement(const MSRPValuePtr& value, const MSRPScopePtr& scope, MSRPError& error) const;
  // The flat form by which evaluateStatement would run the value, if it has one.
  MSRPCompiledExpression* compiledExpressionOf(const MSRPValuePtr& value) const;
  // For a statement that makes an array of its arguments (an array literal, or a quoted list of statements),
  // evaluates it as evaluateStatement would, counted and entered alike, but hands back the elements in place
  // of the array; false, having done nothing, for any other value.
  bool evaluateArrayElements(const MSRPValuePtr& value, const MSRPScopePtr& scope, MSRPValues& elements,
                             MSRPError& error) const;

 private:
  MSRPCommandRegistrar();
  struct Dispatch {
    const MSRPHandlerCommandEvaluator* evaluator = nullptr;
    MSRPHandler handler = nullptr;
    // Evaluated by evaluateUnboxed: the arithmetic, comparisons and variable reads and assignments that
    // loops run most, whose operands need no heap value while they are numbers or truth values.
    bool unboxed = false;
  };
  // An operand or result of an unboxed evaluation: a number, a truth value, or any other value.
  struct Unboxed {
    enum class Kind : uint8_t { Number, Boolean, Value };
    Kind kind = Kind::Value;
    bool truth = false;
    double number = 0;
    MSRPValuePtr value;
    bool isNumeric() const { return kind != Kind::Value; }
    double numberValue() const { return kind == Kind::Number ? number : (truth ? 1 : 0); }
    void setNumber(double n) { kind = Kind::Number; number = n; }
    void setTruth(bool t) { kind = Kind::Boolean; truth = t; }
    void setValue(MSRPValuePtr v) { kind = Kind::Value; value = std::move(v); }
    MSRPValuePtr box() &&;
  };
  // What every step of an unboxed evaluation works in.
  struct Frame {
    const MSRPScopePtr& scope;
    MSRPExecutionContext& context;
    MSRPError& error;
  };
  // Evaluates a statement already counted and entered at its level; `operand` lets a variable read or an
  // assignment answer a number unboxed.
  void evaluateUnboxed(const MSRPStatementValue& statement, const Dispatch& dispatch, const Frame& frame,
                       bool operand, Unboxed& out) const;
  // Evaluates one argument of an unboxed statement exactly as evaluateStatement would, one level down.
  bool evaluateOperand(const MSRPValuePtr& argument, const Frame& frame, Unboxed& out) const {
    const MSRPRuntimeValue* value = argument.get();
    if (value == nullptr || value->is(MSRPValueKind::Statement)) {
      return evaluateStatementOperand(argument, frame, out);
    }
    if (!countLiteral(frame)) {
      return false;
    }
    if (value->is(MSRPValueKind::Number)) {
      out.setNumber(static_cast<const MSRPNumberValue*>(value)->value());
    } else if (value->is(MSRPValueKind::Boolean)) {
      out.setTruth(static_cast<const MSRPBooleanValue*>(value)->value());
    } else {
      out.setValue(argument);
    }
    return true;
  }
  bool evaluateStatementOperand(const MSRPValuePtr& argument, const Frame& frame, Unboxed& out) const;
  // The evaluation of a literal argument: one instruction, one level down, no value needed.
  static bool countLiteral(const Frame& frame) {
    if (!frame.context.canEnter()) {
      frame.error = MSRPMakeError(MSRPErrorBudgetExhausted);
      return false;
    }
    return frame.context.countInstruction(frame.error);
  }

 private:
  std::unordered_map<std::u16string, std::shared_ptr<MSRPCommandEvaluator>> commandEvaluators_;
  // By opcode: the handler evaluators' commands, found without hashing the statement's name.
  std::array<Dispatch, MSRPStatementValue::kOpcodeLimit> opcodes_{};
  std::shared_ptr<MSRPFunctionEvaluator> functionEvaluator_;
  MSRPHandler arrayLiteral_ = nullptr;  // the handlers of the array literal and of the quoted list
  MSRPHandler quote_ = nullptr;
};

// The entry through which all native code evaluates statements.
class MSRPEvaluator {
 public:
  static MSRPValuePtr evaluateStatement(const MSRPValuePtr& value, const MSRPScopePtr& scope, MSRPError& error);
  // Stops at the first error (undefined) or control value (answered); else the last result.
  static MSRPValuePtr executeStatements(const MSRPValues& statements, const MSRPScopePtr& scope, MSRPError& error);
  // The flat form by which evaluateStatement would run the value, if it has one: loops run such statements
  // through it directly (MSRPCompiledExpression::evaluate).
  static MSRPCompiledExpression* compiledExpressionOf(const MSRPValuePtr& value) {
    return MSRPCommandRegistrar::sharedInstance().compiledExpressionOf(value);
  }
  // The elements an array literal or a quoted list would make, without the array (MSRPCommandRegistrar).
  static bool evaluateArrayElements(const MSRPValuePtr& value, const MSRPScopePtr& scope, MSRPValues& elements,
                                    MSRPError& error) {
    return shortcutsEnabled() &&
           MSRPCommandRegistrar::sharedInstance().evaluateArrayElements(value, scope, elements, error);
  }
  // Whether statements run by their flat forms (MSRPCompiledExpression, MSRPCompiledLoop) and method calls
  // and loops skip the arrays of their arguments and bodies: tests turn these shortcuts off to hold them to
  // the plain evaluation.
  static void setShortcutsEnabled(bool enabled) { shortcutsEnabled_.store(enabled, std::memory_order_relaxed); }
  static bool shortcutsEnabled() { return shortcutsEnabled_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<bool> shortcutsEnabled_{true};
};

/*
 * Dispatches script statements to the handlers that evaluate them. One registrar, built on first
 * use, holds the command evaluators keyed by name and an opcode table of handlers.
 * evaluateStatement picks an execution context and charges one instruction. It then tries the
 * opcode table, using a compiled or unboxed path for opcodes marked unboxed, then the name table,
 * and last user functions looked up in the scope. Handler evaluators either pass their handlers
 * the raw arguments or evaluate them all first, as their mode says, and executeStatements runs a
 * list until an error or control value.
 */
#include "measurement/script-runtime/MSRPEvaluator.h"

#include "measurement/script-runtime/MSRPCompiledExpression.h"
#include "measurement/script-runtime/MSRPScope.h"

// Default for evaluators without commands: any command answers undefined and sets no error.
MSRPValuePtr MSRPCommandEvaluator::evaluateCommand(const std::u16string&, const MSRPValues&, const MSRPScopePtr&,
                                                   MSRPError&) const {
  return MSRPUndefined();
}

MSRPValuePtr MSRPHandlerCommandEvaluator::evaluateCommand(const std::u16string& command, const MSRPValues& arguments,
                                                          const MSRPScopePtr& scope, MSRPError& error) const {
  // A two-argument evaluator fails on any other count before its handler is looked up.
  if (mode_ == Arguments::ExactlyTwoEvaluated && !MSRPCheckArgumentCount(arguments, 2, error)) {
    return MSRPUndefined();
  }
  MSRPHandler handler = handlerFor(command);
  // An unknown command answers undefined without an error.
  if (handler == nullptr) {
    return MSRPUndefined();
  }
  return evaluateWithHandler(handler, arguments, scope, error);
}

MSRPHandler MSRPHandlerCommandEvaluator::handlerFor(const std::u16string& command) const {
  auto found = handlers_.find(command);
  return found == handlers_.end() ? nullptr : found->second;
}

MSRPValuePtr MSRPHandlerCommandEvaluator::evaluateWithHandler(MSRPHandler handler, const MSRPValues& arguments,
                                                              const MSRPScopePtr& scope, MSRPError& error) const {
  // Also checked here, because the registrar's opcode path calls this directly without going
  // through evaluateCommand.
  if (mode_ == Arguments::ExactlyTwoEvaluated && !MSRPCheckArgumentCount(arguments, 2, error)) {
    return MSRPUndefined();
  }
  if (mode_ == Arguments::Unevaluated) {
    return handler(arguments, scope, error);
  }
  // In evaluated modes every argument is evaluated in order first, stopping at the first error.
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  // Handlers answer undefined on failure themselves; a property write answers its value even then.
  return handler(values, scope, error);
}

std::vector<std::u16string> MSRPHandlerCommandEvaluator::allSupportedCommands() const {
  std::vector<std::u16string> commands;
  for (const auto& entry : handlers_) {
    commands.push_back(entry.first);
  }
  return commands;
}

// Command names no evaluator claims are taken as function names. The scope's value under that name
// is invoked with the raw arguments if it is a function; otherwise the answer is undefined with no
// error.
MSRPValuePtr MSRPFunctionEvaluator::evaluateCommand(const std::u16string& command, const MSRPValues& arguments,
                                                    const MSRPScopePtr& scope, MSRPError& error) const {
  MSRPValuePtr value = scope->valueForName(command);
  if (value->is(MSRPValueKind::Function)) {
    return std::static_pointer_cast<MSRPFunctionValue>(value)->invokeWithArguments(arguments, scope, error);
  }
  return MSRPUndefined();
}

MSRPCommandRegistrar& MSRPCommandRegistrar::sharedInstance() {
  // Built once on the first call and never destroyed.
  static auto* registrar = new MSRPCommandRegistrar();
  return *registrar;
}

MSRPCommandRegistrar::MSRPCommandRegistrar() : functionEvaluator_(std::make_shared<MSRPFunctionEvaluator>()) {
  // Registered in this order, so a command claimed by two evaluators goes to the later one, in
  // both the name table and the opcode table.
  registerEvaluator(std::make_shared<MSRPBitwiseCommandEvaluator>());
  registerEvaluator(std::make_shared<MSRPComparisonCommandEvaluator>());
  registerEvaluator(std::make_shared<MSRPControlCommandEvaluator>());
  registerEvaluator(std::make_shared<MSRPLogicalCommandEvaluator>());
  registerEvaluator(std::make_shared<MSRPLoopCommandEvaluator>());
  registerEvaluator(std::make_shared<MSRPMathCommandEvaluator>());
  registerEvaluator(std::make_shared<MSRPVariableCommandEvaluator>());
  // Only these opcodes may take the unboxed path, and only if some evaluator registered a handler
  // for them.
  for (int opcode : {0, 3, 10, 12, 15, 18, 19, 20, 21, 23, 24, 25, 26, 29, 37}) {
    Dispatch& dispatch = opcodes_[static_cast<std::size_t>(opcode)];
    dispatch.unboxed = dispatch.handler != nullptr;
  }
  // The handlers now in slots 7 and 46 are remembered, so evaluateArrayElements can tell whether
  // those slots still hold them.
  arrayLiteral_ = opcodes_[7].handler;
  quote_ = opcodes_[46].handler;
}

void MSRPCommandRegistrar::registerEvaluator(const std::shared_ptr<MSRPCommandEvaluator>& evaluator) {
  // Null for evaluators that are not handler-based. Their opcodes get an empty dispatch, so such
  // statements fall through to the name table.
  const auto* handlers = dynamic_cast<const MSRPHandlerCommandEvaluator*>(evaluator.get());
  for (const auto& command : evaluator->allSupportedCommands()) {
    commandEvaluators_[command] = evaluator;
    // Commands without an opcode (negative) are reached only by name.
    const int opcode = MSRPStatementValue::opcodeOf(command);
    if (opcode >= 0) {
      opcodes_[static_cast<std::size_t>(opcode)] =
          handlers ? Dispatch{handlers, handlers->handlerFor(command)} : Dispatch{};
    }
  }
}

MSRPValuePtr MSRPCommandRegistrar::evaluateStatement(const MSRPValuePtr& value, const MSRPScopePtr& scope,
                                                     MSRPError& error) const {
  // The runtime's scopes carry its context; a scope made without one runs under the context already active on
  // this thread, or under a fresh one, so that nothing ever runs unbounded.
  std::shared_ptr<MSRPExecutionContext> owned;
  MSRPExecutionContext* context = scope ? scope->context().get() : nullptr;
  if (context == nullptr) {
    context = MSRPExecutionContext::current();
  }
  if (context == nullptr) {
    owned = std::make_shared<MSRPExecutionContext>();
    context = owned.get();
  }
  // Entry tracks the nesting of this evaluation; past the depth limit the statement fails with a
  // budget error.
  MSRPExecutionContext::Entry entry(context);
  if (entry.tooDeep()) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return MSRPUndefined();
  }
  // One instruction is charged for every value evaluated, whether or not it is a statement.
  if (!context->countInstruction(error)) {
    return MSRPUndefined();
  }
  if (!value || !value->is(MSRPValueKind::Statement)) {
    // Non-statement values evaluate to themselves, and null becomes undefined.
    return value ? value : MSRPUndefined();
  }
  const auto& statement = static_cast<const MSRPStatementValue&>(*value);
  // The statement is kept alive while it runs, even if the program drops it.
  if (const int opcode = statement.opcode(); opcode >= 0) {
    const Dispatch& dispatch = opcodes_[static_cast<std::size_t>(opcode)];
    if (dispatch.handler != nullptr) {
      MSRPValuePtr keep = value;
      if (dispatch.unboxed) {
        MSRPCompiledExpression* compiled = scope ? statement.compiledExpression() : nullptr;
        // The compiled form is tried only when there is a scope. When its run answers false,
        // evaluateUnboxed evaluates the statement and the result is boxed at the end.
        if (MSRPValuePtr result; compiled != nullptr && compiled->run(*scope, *context, result, error)) {
          return result;
        }
        Unboxed result;
        evaluateUnboxed(statement, dispatch, Frame{scope, *context, error}, false, result);
        return std::move(result).box();
      }
      // Other handlers go through evaluateWithHandler, which applies the evaluator's argument
      // mode.
      return dispatch.evaluator->evaluateWithHandler(dispatch.handler, statement.arguments(), scope, error);
    }
  }
  // With no opcode handler, the command is looked up by name, or else treated as a user function.
  auto found = commandEvaluators_.find(statement.functionName());
  const MSRPCommandEvaluator& evaluator =
      found != commandEvaluators_.end() ? *found->second : static_cast<const MSRPCommandEvaluator&>(*functionEvaluator_);
  // The statement is kept alive while it runs, even if the program drops it.
  MSRPValuePtr keep = value;
  return evaluator.evaluateCommand(statement.functionName(), statement.arguments(), scope, error);
}

// Answers true when it took the value as an array literal or quoted list, filling elements or
// setting error. False tells the caller to evaluate the value itself. Unlike evaluateStatement, it
// never creates a context of its own.
bool MSRPCommandRegistrar::evaluateArrayElements(const MSRPValuePtr& value, const MSRPScopePtr& scope,
                                                 MSRPValues& elements, MSRPError& error) const {
  if (!value || !value->is(MSRPValueKind::Statement)) {
    return false;
  }
  const auto& statement = static_cast<const MSRPStatementValue&>(*value);
  const int opcode = statement.opcode();
  using Arguments = MSRPHandlerCommandEvaluator::Arguments;
  // The array literal evaluates its arguments; the quoted list takes them as they stand.
  const bool literal = opcode == 7 && arrayLiteral_ != nullptr && opcodes_[7].handler == arrayLiteral_ &&
                       opcodes_[7].evaluator->mode() == Arguments::Evaluated;
  const bool quoted = opcode == 46 && quote_ != nullptr && opcodes_[46].handler == quote_ &&
                      opcodes_[46].evaluator->mode() == Arguments::Unevaluated;
  MSRPExecutionContext* context = scope ? scope->context().get() : nullptr;
  if (context == nullptr) {
    context = MSRPExecutionContext::current();
  }
  if ((!literal && !quoted) || context == nullptr) {
    return false;
  }
  MSRPExecutionContext::Entry entry(context);
  if (entry.tooDeep()) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return true;
  }
  // Charges one instruction for the list statement itself, as evaluateStatement would.
  if (context->countInstruction(error)) {
    elements = literal ? MSRPEvaluateArguments(statement.arguments(), scope, error) : statement.arguments();
  }
  return true;
}

// Only opcodes marked unboxed yield a compiled form. For all others this answers null, which keeps
// MSRPCompiledLoop::compile from building a loop.
MSRPCompiledExpression* MSRPCommandRegistrar::compiledExpressionOf(const MSRPValuePtr& value) const {
  if (!value || !value->is(MSRPValueKind::Statement)) {
    return nullptr;
  }
  const auto& statement = static_cast<const MSRPStatementValue&>(*value);
  const int opcode = statement.opcode();
  return opcode >= 0 && opcodes_[static_cast<std::size_t>(opcode)].unboxed ? statement.compiledExpression() : nullptr;
}

MSRPValuePtr MSRPEvaluator::evaluateStatement(const MSRPValuePtr& value, const MSRPScopePtr& scope, MSRPError& error) {
  return MSRPCommandRegistrar::sharedInstance().evaluateStatement(value, scope, error);
}

// Answers the last statement's value, or undefined for an empty list. The first control value is
// answered as soon as it appears, and any error answers undefined.
MSRPValuePtr MSRPEvaluator::executeStatements(const MSRPValues& statements, const MSRPScopePtr& scope,
                                              MSRPError& error) {
  MSRPValuePtr result = MSRPUndefined();
  for (const auto& statement : statements) {
    result = evaluateStatement(statement, scope, error);
    if (error) {
      return MSRPUndefined();
    }
    if (result->is(MSRPValueKind::Control)) {
      return result;
    }
  }
  return result;
}

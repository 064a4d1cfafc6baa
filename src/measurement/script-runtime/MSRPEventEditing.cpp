/*
 * Loads event-editing programs into a runtime and runs their callbacks on each event. Loading runs
 * the program, then passes each activity's rule maps to the function named by the activity, which
 * registers callbacks into the shared handler through the native registerCallback value.
 * handleEvent resets the context and the instruction count; the handler then walks snapshots of
 * both callback maps and restores the output event when an edit fails or is rejected. Collection
 * follows loading and every event, with the registered callbacks as extra roots.
 */
#include "measurement/script-runtime/MSRPEventEditing.h"

#include "measurement/script-runtime/MSRPEventNativeFunctions.h"
#include "measurement/script-runtime/MSRPScope.h"
#include "measurement/script-runtime/MSRPText.h"

bool MSRPEditingCallbackHandler::registerWithPriority(int64_t priority, std::shared_ptr<MSRPFunctionValue> callback,
                                                      const std::u16string& ruleType, MSRPError& error) {
  // The limit counts both maps together, so 1000 edit rules leave no room for any create rule.
  if (callbackCount() >= kCallbackLimit) {
    error = MSRPMakeEditingError(MSRPEditingErrorTooManyCallbacks);
    return false;
  }
  // The type must match exactly; any other string, including one cased differently, is refused
  // without registering.
  if (ruleType == u"create") {
    addCallback(std::move(callback), createCallbacks_, priority);
  } else if (ruleType == u"edit") {
    addCallback(std::move(callback), editCallbacks_, priority);
  } else {
    error = MSRPMakeEditingError(MSRPEditingErrorUnknownRuleType);
    return false;
  }
  return true;
}

void MSRPEditingCallbackHandler::addCallback(std::shared_ptr<MSRPFunctionValue> callback, CallbackMap& map,
                                             int64_t priority) {
  // Example: with priorities 5 and 1000 taken, a second 5 becomes 1001, so it runs after both. A
  // priority not yet taken goes in unchanged.
  if (map.count(priority) != 0) {
    priority = map.rbegin()->first + 1;
  }
  map.emplace(priority, std::move(callback));
}

void MSRPEditingCallbackHandler::triggerCallbacks(const MSRPScopePtr& scope,
                                                  const std::shared_ptr<MSRPEventContext>& eventContext,
                                                  MSRPError& error) {
  // One event object serves every callback of this event, so create callbacks read the output
  // event as the edit callbacks left it.
  MSRPValuePtr eventHandler = std::make_shared<MSRPEventNativeFunctions>(eventContext);
  // Programs may keep the event object in a variable; the collector must know it.
  if (auto* context = scope->context().get()) {
    context->track(eventHandler);
  }
  // A callback may register further rules while the event runs; they take effect from the next event,
  // and the lists walked here stay as they were.
  std::vector<std::shared_ptr<MSRPFunctionValue>> edits;
  for (const auto& entry : editCallbacks_) {
    edits.push_back(entry.second);
  }
  std::vector<std::shared_ptr<MSRPFunctionValue>> creates;
  for (const auto& entry : createCallbacks_) {
    creates.push_back(entry.second);
  }
  for (const auto& callback : edits) {
    // The copy is taken before each edit callback, so a failing or rejected callback is undone
    // alone and the changes of earlier callbacks stay.
    MSRPEvent kept = eventContext->outputEvent();
    int32_t answer = invokeCallback(scope, *callback, eventHandler, error);
    // An error ends the whole event: later edit callbacks and all create callbacks never run.
    if (error) {
      eventContext->setOutputEvent(std::move(kept));
      return;
    }
    // Answers 2 and -1 undo the callback's changes, whether the -1 was a real number or stands for
    // a non-number answer; any other number, such as 0 or 1, keeps them.
    if (answer == 2 || answer == -1) {
      eventContext->setOutputEvent(std::move(kept));
    }
  }
  for (const auto& callback : creates) {
    invokeCallback(scope, *callback, eventHandler, error);
    if (error) {
      return;
    }
  }
}

int32_t MSRPEditingCallbackHandler::invokeCallback(const MSRPScopePtr& scope, MSRPFunctionValue& callback,
                                                   const MSRPValuePtr& eventHandler, MSRPError& error) {
  MSRPValuePtr result = callback.invokeWithArguments({eventHandler}, scope, error);
  if (error) {
    return 2;
  }
  if (result->is(MSRPValueKind::Number)) {
    return MSRPToInt32(static_cast<const MSRPNumberValue&>(*result).value());
  }
  return -1;
}

std::vector<int64_t> MSRPEditingCallbackHandler::editPriorities() const {
  std::vector<int64_t> priorities;
  for (const auto& entry : editCallbacks_) {
    priorities.push_back(entry.first);
  }
  return priorities;
}

std::vector<int64_t> MSRPEditingCallbackHandler::createPriorities() const {
  std::vector<int64_t> priorities;
  for (const auto& entry : createCallbacks_) {
    priorities.push_back(entry.first);
  }
  return priorities;
}

void MSRPEditingCallbackHandler::traceCallbacks(std::vector<const MSRPTraceable*>& out) const {
  for (const auto* map : {&editCallbacks_, &createCallbacks_}) {
    for (const auto& entry : *map) {
      out.push_back(entry.second.get());
    }
  }
}

MSRPRegisterCallbackNativeFunctionValue::MSRPRegisterCallbackNativeFunctionValue(
    std::weak_ptr<MSRPEditingCallbackHandler> callbackHandler)
    : MSRPNativeFunctionValue(u"internal.registerCallback"), callbackHandler_(std::move(callbackHandler)) {}

MSRPValuePtr MSRPRegisterCallbackNativeFunctionValue::invokeWithArguments(const MSRPValues& arguments,
                                                                         const MSRPScopePtr& scope, MSRPError& error) {
  // The count is checked on the raw argument expressions, before any of them is evaluated.
  if (!MSRPCheckArgumentCount(arguments, 3, error)) {
    return MSRPUndefined();
  }
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  if (!values[1]->is(MSRPValueKind::Function) || !values[2]->is(MSRPValueKind::Map)) {
    error = MSRPMakeError(MSRPErrorArgumentKind);
    return MSRPUndefined();
  }
  const auto& rule = static_cast<const MSRPMapValue&>(*values[2]);
  if (!rule.hasProperty(u"type")) {
    error = MSRPMakeEditingError(MSRPEditingErrorMissingRuleType);
    return MSRPUndefined();
  }
  std::u16string type = rule.valueForProperty(u"type")->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  int64_t priority = MSRPEditingCallbackHandler::kDefaultPriority;
  // Without "priority" the rule gets kDefaultPriority, 1000; a given value is read as a number and
  // narrowed by MSRPToInt32.
  if (rule.hasProperty(u"priority")) {
    double number = rule.valueForProperty(u"priority")->doubleValue(error);
    if (error) {
      return MSRPUndefined();
    }
    priority = MSRPToInt32(number);
  }
  // Once the handler is gone the call does nothing. A registration error is left in error, but the
  // call still answers undefined.
  if (auto handler = callbackHandler_.lock()) {
    handler->registerWithPriority(priority, std::static_pointer_cast<MSRPFunctionValue>(values[1]), type, error);
  }
  return MSRPUndefined();
}

MSRPEventEditing::MSRPEventEditing() : MSRPEventEditing(std::make_shared<MSRPRuntime>()) {}

MSRPEventEditing::MSRPEventEditing(std::shared_ptr<MSRPRuntime> runtime)
    : runtime_(std::move(runtime)), eventContext_(std::make_shared<MSRPEventContext>()),
      callbackHandler_(std::make_shared<MSRPEditingCallbackHandler>()) {
  // The creators hold the handler and context weakly: the runtime keeps its creators, and script values
  // that the runtime keeps must not keep this instance's parts alive after it is gone.
  std::weak_ptr<MSRPEditingCallbackHandler> handler = callbackHandler_;
  runtime_->setModuleCreator(
      [handler] { return MSRPValuePtr(std::make_shared<MSRPRegisterCallbackNativeFunctionValue>(handler)); },
      u"internal.registerCallback");
  std::weak_ptr<MSRPEventContext> context = eventContext_;
  runtime_->setModuleCreator(
      [context]() -> MSRPValuePtr {
        auto eventContext = context.lock();
        // Once the context is gone, the logger module yields a null pointer in place of a logger.
        return eventContext ? std::make_shared<MSRPEventLogger>(std::move(eventContext)) : nullptr;
      },
      u"internal.eventLogger");
}

void MSRPEventEditing::setModuleCreator(MSRPDynamicProvider::Creator creator, const std::u16string& name) {
  runtime_->setModuleCreator(std::move(creator), name);
}

void MSRPEventEditing::loadProgram(const MSRPBProgram& program, MSRPError& error) {
  MSRPValuePtr result = runtime_->executeProgramInstructions(program, error);
  // A control value escaping the top-level statements becomes an error, and the activities are
  // then skipped.
  if (!error && MSRPIsControlValue(result)) {
    error = MSRPMakeEditingError(MSRPEditingErrorTopLevelControl);
  }
  if (!error) {
    // Activities sit at field 1 of the program, and their list at field 0 inside it; a missing
    // message or list means no activities run.
    if (auto activities = NANOMessageGetMessage<MSRPBOgtActivities>(program, 1)) {
      for (const auto& activity : NANOMessageGetArray<MSRPBOgtActivity>(*activities, 0).value_or(
               std::vector<std::shared_ptr<MSRPBOgtActivity>>{})) {
        loadActivityData(*activity, error);
        if (error) {
          break;
        }
      }
    }
  }
  collectGarbage();
}

void MSRPEventEditing::loadActivityData(const MSRPBOgtActivity& activity, MSRPError& error) {
  // The activity's name, field 0, picks the program function that receives each of its rules.
  std::u16string name = MSRPUtf16(NANOMessageGetString(activity, 0).value_or(""));
  for (const auto& entity : NANOMessageGetArray<MSRPBRuntimeEntity>(activity, 1).value_or(
           std::vector<std::shared_ptr<MSRPBRuntimeEntity>>{})) {
    // Each entity, field 1, runs as one statement, and its value must be the rule map.
    MSRPValuePtr rule = runtime_->executeStatements({entity}, error);
    if (error) {
      return;
    }
    if (!rule->is(MSRPValueKind::Map)) {
      error = MSRPMakeEditingError(MSRPEditingErrorRuleNotAMap);
      return;
    }
    registerRuleWithName(name, rule, error);
    if (error) {
      return;
    }
  }
}

void MSRPEventEditing::registerRuleWithName(const std::u16string& name, const MSRPValuePtr& rule, MSRPError& error) {
  MSRPScopePtr scope = runtime_->getRunScope();
  MSRPValuePtr function = scope->valueForName(name);
  if (!function->is(MSRPValueKind::Function)) {
    error = MSRPMakeEditingError(MSRPEditingErrorRuleFunctionMissing);
    return;
  }
  static_cast<MSRPFunctionValue&>(*function).invokeWithArguments({rule}, scope, error);
}

bool MSRPEventEditing::handleEvent(const MSRPEvent& event, MSRPError& error) {
  // Resets the output to a copy of this event and drops the events logged for the previous one.
  eventContext_->setInputEvent(event);
  // Each event starts with a fresh instruction budget, apart from what loading or earlier events
  // used.
  runtime_->resetInstructionCount();
  callbackHandler_->triggerCallbacks(runtime_->getRunScope(), eventContext_, error);
  collectGarbage();
  if (error) {
    return false;
  }
  return hasEdits() || hasCreatedEvents();
}

bool MSRPEventEditing::hasEdits() const {
  // Uses MSRPEvent equality, so a timestamp change smaller than the double epsilon does not count
  // as an edit.
  return !eventContext_->outputEvent().isEqualToEvent(eventContext_->inputEvent());
}

void MSRPEventEditing::collectGarbage() {
  std::vector<const MSRPTraceable*> roots;
  callbackHandler_->traceCallbacks(roots);
  runtime_->collectGarbage(roots);
}

// The front end of event-editing programs. Loading a program defines its functions and runs its activities,
// which register rule callbacks ("edit" or "create", with a priority) through the module
// "internal.registerCallback". Each handled event then runs the edit callbacks in ascending priority on a
// copy of the event, keeping a callback's changes unless it answers 2 or anything but a number, and then
// the create callbacks, which log new events through "internal.eventLogger".
//
// Everything runs on the engine's worker queue; the single event context makes handleEvent non-reentrant.
#pragma once

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/script-runtime/MSRPEditingErrors.h"
#include "measurement/script-runtime/MSRPEventContext.h"
#include "measurement/script-runtime/MSRPRuntime.h"

#include <map>
#include <memory>

class MSRPEditingCallbackHandler {
 public:
  static constexpr size_t kCallbackLimit = 1000;
  static constexpr int32_t kDefaultPriority = 1000;

  // Error 4 once kCallbackLimit callbacks are registered, 3 for a type other than "edit" and "create".
  // A priority already taken in the same map becomes one more than the largest so far, so the later rule
  // runs after every rule registered before it.
  bool registerWithPriority(int64_t priority, std::shared_ptr<MSRPFunctionValue> callback,
                            const std::u16string& ruleType, MSRPError& error);
  // Edit callbacks, then create callbacks, each with the one event object over the context.
  void triggerCallbacks(const MSRPScopePtr& scope, const std::shared_ptr<MSRPEventContext>& eventContext,
                        MSRPError& error);
  // The callback's answer as a 32-bit integer; 2 on error, -1 for an answer that is not a number.
  static int32_t invokeCallback(const MSRPScopePtr& scope, MSRPFunctionValue& callback,
                                const MSRPValuePtr& eventHandler, MSRPError& error);

  size_t callbackCount() const { return editCallbacks_.size() + createCallbacks_.size(); }
  // Priorities in run order.
  std::vector<int64_t> editPriorities() const;
  std::vector<int64_t> createPriorities() const;
  void traceCallbacks(std::vector<const MSRPTraceable*>& out) const;

 private:
  // Priorities are kept wider than the 32 bits a program can give, so a tie past the largest one still
  // sorts last instead of wrapping around to the front.
  using CallbackMap = std::map<int64_t, std::shared_ptr<MSRPFunctionValue>>;
  static void addCallback(std::shared_ptr<MSRPFunctionValue> callback, CallbackMap& map, int64_t priority);

  CallbackMap editCallbacks_;
  CallbackMap createCallbacks_;
};

// "internal.registerCallback": (unused, callback function, rule map with "type" and optional "priority").
class MSRPRegisterCallbackNativeFunctionValue final : public MSRPNativeFunctionValue {
 public:
  explicit MSRPRegisterCallbackNativeFunctionValue(std::weak_ptr<MSRPEditingCallbackHandler> callbackHandler);
  MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) override;

 private:
  std::weak_ptr<MSRPEditingCallbackHandler> callbackHandler_;
};

class MSRPEventEditing {
 public:
  MSRPEventEditing();
  explicit MSRPEventEditing(std::shared_ptr<MSRPRuntime> runtime);
  MSRPEventEditing(const MSRPEventEditing&) = delete;
  MSRPEventEditing& operator=(const MSRPEventEditing&) = delete;

  void setModuleCreator(MSRPDynamicProvider::Creator creator, const std::u16string& name);

  // Runs the top-level statements, then every activity. A failure leaves the instance half loaded; the
  // caller discards it.
  void loadProgram(const MSRPBProgram& program, MSRPError& error);
  void loadActivityData(const MSRPBOgtActivity& activity, MSRPError& error);
  // Calls the function of that name with the rule map (error 7 when the name holds no function).
  void registerRuleWithName(const std::u16string& name, const MSRPValuePtr& rule, MSRPError& error);

  // True when the event was edited or events were created; false when neither happened or on error. The
  // context's output event and created events stay valid until the next call.
  bool handleEvent(const MSRPEvent& event, MSRPError& error);
  bool hasEdits() const;
  bool hasCreatedEvents() const { return !eventContext_->eventsToLog().empty(); }
  const MSRPEventContext& eventContext() const { return *eventContext_; }
  const MSRPEditingCallbackHandler& callbackHandler() const { return *callbackHandler_; }
  MSRPRuntime& runtime() { return *runtime_; }

 private:
  void collectGarbage();

  std::shared_ptr<MSRPRuntime> runtime_;
  std::shared_ptr<MSRPEventContext> eventContext_;
  std::shared_ptr<MSRPEditingCallbackHandler> callbackHandler_;
};

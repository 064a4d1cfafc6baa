// The interpreter's runtime: the init scope (the root), the global scope in which programs' top-level
// statements run, the module provider behind "require", and the bounds of every run (instructions, memory,
// depth). The event-editing front end creates one, registers its host modules with setModuleCreator, loads
// programs with executeStatements and runs callbacks in fresh scopes from getRunScope.
#pragma once

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/script-runtime/MSRPNativeFunctions.h"

#include <functional>
#include <memory>
#include <unordered_map>

// Module creators by name.
class MSRPDynamicProvider {
 public:
  using Creator = std::function<MSRPValuePtr()>;
  void setModuleCreator(Creator creator, const std::u16string& name) { creators_[name] = std::move(creator); }
  // Undefined for a name without a creator; error 15 when a creator produces no module.
  MSRPValuePtr moduleForName(const std::u16string& name, MSRPError& error) const;

 private:
  std::unordered_map<std::u16string, Creator> creators_;
};

// "require": one module object per name and runtime.
class MSRPRequire final : public MSRPNativeFunctionValue {
 public:
  explicit MSRPRequire(std::shared_ptr<MSRPDynamicProvider> provider);
  MSRPValuePtr invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, MSRPError& error) override;
  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;
  void clearReferences() override;

 private:
  std::shared_ptr<MSRPDynamicProvider> provider_;
  std::unordered_map<std::u16string, MSRPValuePtr> modules_;
};

// "getVersion": the runtime version as a number.
class MSRPFunctionGetVersion final : public MSRPNativeFunctionValue {
 public:
  MSRPFunctionGetVersion() : MSRPNativeFunctionValue(u"getVersion") {}
  MSRPValuePtr invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) override;
};

// The module "internal.platform"; calling it answers undefined, its property "getVersion" is the version.
class MSRPRuntimePlatform final : public MSRPNativeFunctionValue {
 public:
  MSRPRuntimePlatform();
  MSRPValuePtr invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) override {
    return MSRPUndefined();
  }
};

class MSRPRuntime {
 public:
  MSRPRuntime();
  ~MSRPRuntime();
  MSRPRuntime(const MSRPRuntime&) = delete;
  MSRPRuntime& operator=(const MSRPRuntime&) = delete;

  void setModuleCreator(MSRPDynamicProvider::Creator creator, const std::u16string& name);

  // Converts and evaluates each entity in order in the global scope; stops at the first error (undefined).
  // Answers the last statement's value; a top-level control value does not stop the statements after it.
  MSRPValuePtr executeStatements(const std::vector<std::shared_ptr<MSRPBRuntimeEntity>>& entities, MSRPError& error);
  // The same over a program's top-level instructions.
  MSRPValuePtr executeProgramInstructions(const MSRPBProgram& program, MSRPError& error);

  // A new child scope of the global scope.
  MSRPScopePtr getRunScope();
  const MSRPScopePtr& globalScope() const { return globalScope_; }
  int32_t getInstructionCount(MSRPError& error) const;
  // A new budget of instructions and memory for the next run.
  void resetInstructionCount();
  static int64_t runtimeVersion() { return 0; }

  // Breaks the reference cycles of everything that neither the runtime's scopes nor the extra roots reach.
  // Call between runs only, with every script value the caller keeps among the roots.
  void collectGarbage(const std::vector<const MSRPTraceable*>& extraRoots = {});
  const std::shared_ptr<MSRPExecutionContext>& context() const { return context_; }

 private:
  MSRPValuePtr executeValues(const std::vector<const NANOMessageInfo*>& entities, MSRPError& error);

  std::shared_ptr<MSRPExecutionContext> context_;
  MSRPScopePtr initScope_;
  MSRPScopePtr globalScope_;
  std::shared_ptr<MSRPDynamicProvider> apiProvider_;
};

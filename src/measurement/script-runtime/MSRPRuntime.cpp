/*
 * Builds the interpreter's runtime and the native functions it installs. The constructor makes a
 * parentless init scope bound to the shared execution context and a global scope under it. It then
 * binds a require function in the global scope and registers the internal.platform module with the
 * provider behind require. require evaluates its one argument to a name, asks the provider only on
 * the first use of that name and caches the answer. Statements are converted, then evaluated in
 * order in the global scope, keeping the last value. Scopes and require are tracked by the
 * context, so collectGarbage and the destructor can break their cycles.
 */
#include "measurement/script-runtime/MSRPRuntime.h"

#include "measurement/script-runtime/MSRPEvaluator.h"
#include "measurement/script-runtime/MSRPRuntimeEntityConverter.h"
#include "measurement/script-runtime/MSRPScope.h"

// Native functions get no parameters, no statements and a fresh parentless scope as their defining
// scope.
MSRPNativeFunctionValue::MSRPNativeFunctionValue(std::u16string functionName)
    : MSRPFunctionValue(std::move(functionName), {}, {}, std::make_shared<MSRPScope>(nullptr)) {}

MSRPValuePtr MSRPDynamicProvider::moduleForName(const std::u16string& name, MSRPError& error) const {
  auto found = creators_.find(name);
  if (found == creators_.end()) {
    return MSRPUndefined();
  }
  MSRPValuePtr module = found->second();
  // A registered creator that returns null is an error, while a name with no creator answers
  // undefined without one.
  if (!module) {
    error = MSRPMakeError(MSRPErrorNoModule);
    return MSRPUndefined();
  }
  return module;
}

MSRPRequire::MSRPRequire(std::shared_ptr<MSRPDynamicProvider> provider)
    : MSRPNativeFunctionValue(u"require"), provider_(std::move(provider)) {}

MSRPValuePtr MSRPRequire::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                              MSRPError& error) {
  if (!MSRPCheckArgumentCount(arguments, 1, error)) {
    return MSRPUndefined();
  }
  MSRPValues values = MSRPEvaluateArguments(arguments, scope, error);
  if (error) {
    return MSRPUndefined();
  }
  std::u16string name = values[0]->stringValue(error);
  if (error) {
    return MSRPUndefined();
  }
  // A name seen before answers the cached object, so every require of one name in this runtime
  // shares one module.
  if (auto cached = modules_.find(name); cached != modules_.end()) {
    return cached->second;
  }
  MSRPValuePtr module = provider_ ? provider_->moduleForName(name, error) : MSRPUndefined();
  if (error) {
    return MSRPUndefined();
  }
  // Undefined from an unknown name is cached too, so a creator registered later for that name is
  // not seen by this require.
  modules_[name] = module;
  return module;
}

void MSRPRequire::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  MSRPNativeFunctionValue::traceReferences(out);
  // Cached modules are reported as references, so garbage collection keeps them alive for as long
  // as require is reached.
  for (const auto& entry : modules_) {
    out.push_back(entry.second.get());
  }
}

void MSRPRequire::clearReferences() {
  MSRPNativeFunctionValue::clearReferences();
  std::vector<std::shared_ptr<MSRPTraceable>> children;
  for (auto& entry : modules_) {
    children.push_back(std::move(entry.second));
  }
  modules_.clear();
  // The modules are moved out and the map emptied before they are handed to MSRPReleaseDeferred.
  MSRPReleaseDeferred(std::move(children));
}

MSRPValuePtr MSRPFunctionGetVersion::invokeWithArguments(const MSRPValues&, const MSRPScopePtr&, MSRPError&) {
  return MSRPNumber(static_cast<double>(MSRPRuntime::runtimeVersion()));
}

MSRPRuntimePlatform::MSRPRuntimePlatform() : MSRPNativeFunctionValue(u"internal.platform") {
  setValue(std::make_shared<MSRPFunctionGetVersion>(), u"getVersion");
}

MSRPRuntime::MSRPRuntime()
    : context_(std::make_shared<MSRPExecutionContext>()), apiProvider_(std::make_shared<MSRPDynamicProvider>()) {
  initScope_ = std::make_shared<MSRPScope>(nullptr, context_);
  globalScope_ = std::make_shared<MSRPScope>(initScope_);
  context_->track(initScope_);
  context_->track(globalScope_);
  auto require = std::make_shared<MSRPRequire>(apiProvider_);
  context_->track(require);
  globalScope_->addValue(require, u"require");
  apiProvider_->setModuleCreator([] { return MSRPValuePtr(std::make_shared<MSRPRuntimePlatform>()); },
                                 u"internal.platform");
  // Starts the first run with a fresh instruction and memory budget.
  resetInstructionCount();
}

MSRPRuntime::~MSRPRuntime() { context_->breakAllCycles(); }

void MSRPRuntime::setModuleCreator(MSRPDynamicProvider::Creator creator, const std::u16string& name) {
  apiProvider_->setModuleCreator(std::move(creator), name);
}

MSRPValuePtr MSRPRuntime::executeValues(const std::vector<const NANOMessageInfo*>& entities, MSRPError& error) {
  MSRPValuePtr result = MSRPUndefined();
  for (const NANOMessageInfo* entity : entities) {
    MSRPValuePtr statement = MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntityInfo(entity, error);
    if (error) {
      return MSRPUndefined();
    }
    // Every statement runs in the global scope and only the last value is kept; any error makes
    // the whole call answer undefined.
    result = MSRPEvaluator::evaluateStatement(statement, globalScope_, error);
    if (error) {
      return MSRPUndefined();
    }
  }
  return result;
}

MSRPValuePtr MSRPRuntime::executeStatements(const std::vector<std::shared_ptr<MSRPBRuntimeEntity>>& entities,
                                            MSRPError& error) {
  std::vector<const NANOMessageInfo*> infos;
  for (const auto& entity : entities) {
    infos.push_back(entity ? entity->messageInfo() : nullptr);
  }
  return executeValues(infos, error);
}

MSRPValuePtr MSRPRuntime::executeProgramInstructions(const MSRPBProgram& program, MSRPError& error) {
  bool present = false;
  return executeValues(NANOMessageElementInfos(program, 0, &present), error);
}

MSRPScopePtr MSRPRuntime::getRunScope() {
  auto scope = std::make_shared<MSRPScope>(globalScope_);
  context_->track(scope);
  return scope;
}

int32_t MSRPRuntime::getInstructionCount(MSRPError&) const {
  // The context's count goes through double to MSRPToInt32 to fit the int32_t answer.
  return MSRPToInt32(static_cast<double>(context_->instructionCount()));
}

void MSRPRuntime::resetInstructionCount() { context_->reset(); }

void MSRPRuntime::collectGarbage(const std::vector<const MSRPTraceable*>& extraRoots) {
  // The init and global scopes are always roots, so callers need to pass only the values they hold
  // outside them.
  std::vector<const MSRPTraceable*> roots = extraRoots;
  roots.push_back(initScope_.get());
  roots.push_back(globalScope_.get());
  context_->collectGarbage(roots);
}

#include "measurement/script-runtime/MSRPScope.h"

MSRPScope::MSRPScope(MSRPScopePtr parentScope, std::shared_ptr<MSRPExecutionContext> context)
    : parentScope_(std::move(parentScope)), context_(std::move(context)) {
  if (!context_ && parentScope_) {
    context_ = parentScope_->context_;
  }
}

MSRPScope::~MSRPScope() { MSRPReleaseDeferred({std::move(parentScope_)}); }

MSRPScopePtr MSRPScope::initWithParentScope(MSRPScopePtr parentScope) {
  return MSRPMakeTracked<MSRPScope>(std::move(parentScope));
}

MSRPScopePtr MSRPScope::createChildScope() { return MSRPMakeTracked<MSRPScope>(shared_from_this()); }

bool MSRPScope::hasName(const std::u16string& name) const {
  for (const MSRPScope* scope = this; scope != nullptr; scope = scope->parentScope_.get()) {
    if (scope->contents_.hasName(name)) {
      return true;
    }
  }
  return false;
}

MSRPValuePtr MSRPScope::valueForName(const std::u16string& name) const {
  const MSRPValuePtr* value = findValue(name);
  return value != nullptr ? *value : MSRPUndefined();
}

void MSRPScope::addValue(MSRPValuePtr value, const std::u16string& name) { contents_.setValue(std::move(value), name); }

void MSRPScope::addImmutableValue(MSRPValuePtr value, const std::u16string& name) {
  contents_.setImmutableValue(std::move(value), name);
}

void MSRPScope::setValue(MSRPValuePtr value, const std::u16string& name) {
  // The nearest declaring scope receives the value; with none, this scope declares it.
  for (MSRPScope* scope = this; scope != nullptr; scope = scope->parentScope_.get()) {
    if (scope->contents_.isImmutable()) {
      return;
    }
    if (scope->contents_.hasName(name) || !scope->parentScope_ || !scope->parentScope_->hasName(name)) {
      scope->contents_.setValue(std::move(value), name);
      return;
    }
  }
}

void MSRPScope::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  contents_.traceReferences(out);
  out.push_back(parentScope_.get());
}

void MSRPScope::clearReferences() {
  contents_.clear();
  MSRPReleaseDeferred({std::move(parentScope_)});
}

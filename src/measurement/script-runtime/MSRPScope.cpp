/*
 * Scopes form a chain through parentScope_, and each lookup or assignment walks from this scope
 * outward, stopping at the nearest scope whose contents_ declare the name. Any change to which
 * names exist, or to how scopes and names are guarded, advances the shared shape epoch through
 * changeShape; writing a new value to a name that already exists does not. A child scope takes its
 * parent's execution context when none is passed in. Both destruction and clearReferences pass the
 * parent link to MSRPReleaseDeferred.
 */
#include "measurement/script-runtime/MSRPScope.h"

MSRPScope::MSRPScope(MSRPScopePtr parentScope, std::shared_ptr<MSRPExecutionContext> context)
    : parentScope_(std::move(parentScope)), context_(std::move(context)) {
  // The context is inherited only when the caller passed none, so an explicit context always wins
  // over the parent's.
  if (!context_ && parentScope_) {
    context_ = parentScope_->context_;
  }
  // A scope may take the address of one that went away; nothing found in that one may be taken for it.
  changeShape();
}

MSRPScope::~MSRPScope() { MSRPReleaseDeferred(std::move(parentScope_)); }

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

void MSRPScope::addValue(MSRPValuePtr value, const std::u16string& name) {
  // Only a name new to this scope changes the shape; rewriting an existing name keeps remembered
  // lookups valid.
  if (!contents_.hasName(name)) {
    changeShape();
  }
  contents_.setValue(std::move(value), name);
}

void MSRPScope::addImmutableValue(MSRPValuePtr value, const std::u16string& name) {
  changeShape();
  contents_.setImmutableValue(std::move(value), name);
}

void MSRPScope::setValue(MSRPValuePtr value, const std::u16string& name) {
  // The nearest declaring scope receives the value; with none, this scope declares it.
  for (MSRPScope* scope = this; scope != nullptr; scope = scope->parentScope_.get()) {
    // An immutable scope met before the declaring one drops the assignment without error or
    // effect.
    if (scope->contents_.isImmutable()) {
      return;
    }
    if (scope->contents_.hasName(name)) {
      scope->contents_.setValue(std::move(value), name);
      return;
    }
    // Reached when neither this scope nor any ancestor declares the name, so it is declared here.
    if (!scope->parentScope_ || !scope->parentScope_->hasName(name)) {
      changeShape();
      scope->contents_.setValue(std::move(value), name);
      return;
    }
  }
}

bool MSRPScope::assignDeclared(MSRPValuePtr& value, const std::u16string& name) {
  // An immutable scope on the way to the declaring one keeps the value, as setValue does.
  bool frozen = false;
  for (MSRPScope* scope = this; scope != nullptr; scope = scope->parentScope_.get()) {
    frozen = frozen || scope->contents_.isImmutable();
    // Past an immutable scope a declared name still counts as found (true) but nothing is written;
    // otherwise replaceValue both writes and hands the old value back through value.
    if (frozen ? scope->contents_.hasName(name) : scope->contents_.replaceValue(value, name)) {
      return true;
    }
  }
  return false;
}

void MSRPScope::traceReferences(std::vector<const MSRPTraceable*>& out) const {
  contents_.traceReferences(out);
  out.push_back(parentScope_.get());
}

MSRPValuePtr* MSRPScope::findAssignable(const std::u16string& name, bool& declared) {
  bool frozen = false;
  for (MSRPScope* scope = this; scope != nullptr; scope = scope->parentScope_.get()) {
    frozen = frozen || scope->contents_.isImmutable();
    if (MSRPValuePtr* slot = scope->contents_.findMutable(name)) {
      declared = true;
      // A slot comes back only when no scope up to and including the declaring one is immutable
      // and the name itself is not immutable.
      return frozen || scope->contents_.isImmutableName(name) ? nullptr : slot;
    }
  }
  declared = false;
  return nullptr;
}

void MSRPScope::clearReferences() {
  changeShape();
  contents_.clear();
  MSRPReleaseDeferred(std::move(parentScope_));
}

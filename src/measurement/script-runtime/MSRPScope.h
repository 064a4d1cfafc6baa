// A variable scope: names declared here plus the enclosing scope. Scopes that a runtime creates carry its
// execution context (budget, limits), and every child scope inherits it.
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"

class MSRPScope final : public MSRPTraceable, public std::enable_shared_from_this<MSRPScope> {
 public:
  explicit MSRPScope(MSRPScopePtr parentScope, std::shared_ptr<MSRPExecutionContext> context = nullptr);
  ~MSRPScope() override;
  static MSRPScopePtr initWithParentScope(MSRPScopePtr parentScope);

  MSRPScopePtr createChildScope();
  const MSRPScopePtr& parentScope() const { return parentScope_; }
  const std::shared_ptr<MSRPExecutionContext>& context() const { return context_; }

  bool hasName(const std::u16string& name) const;
  bool declaresName(const std::u16string& name) const { return contents_.hasName(name); }
  MSRPValuePtr valueForName(const std::u16string& name) const;
  // The value the nearest declaring scope holds, without taking a reference; null when none declares the
  // name. Valid until that scope next changes.
  const MSRPValuePtr* findValue(const std::u16string& name) const {
    for (const MSRPScope* scope = this; scope != nullptr; scope = scope->parentScope_.get()) {
      if (const MSRPValuePtr* value = scope->contents_.find(name)) {
        return value;
      }
    }
    return nullptr;
  }
  void addValue(MSRPValuePtr value, const std::u16string& name);
  void addImmutableValue(MSRPValuePtr value, const std::u16string& name);
  void setValue(MSRPValuePtr value, const std::u16string& name);
  void makeImmutable() { contents_.makeImmutable(); }

  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;
  void clearReferences() override;

 private:
  MSRPScopePtr parentScope_;
  std::shared_ptr<MSRPExecutionContext> context_;
  MSRPPropertyMap contents_;
};

// A variable scope: names declared here plus the enclosing scope. Scopes that a runtime creates carry its
// execution context (budget, limits), and every child scope inherits it.
#pragma once

#include "measurement/script-runtime/MSRPRuntimeValue.h"

#include <atomic>
#include <cstdint>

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
  // The names declared here, in the order they were declared.
  std::vector<std::u16string> declaredNames() const { return contents_.allNames(); }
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
  // Assignment to a declared name in one walk: as setValue, but false, changing nothing, when no scope
  // declares the name. The value the name held before is handed back in `value`.
  bool assignDeclared(MSRPValuePtr& value, const std::u16string& name);
  void makeImmutable() {
    changeShape();
    contents_.makeImmutable();
  }
  // The slot an assignment to the name would write: null when the nearest declaring scope keeps its value
  // (an immutable scope on the way, or an immutable name). `declared` tells whether any scope declares it.
  MSRPValuePtr* findAssignable(const std::u16string& name, bool& declared);

  // Changes whenever a scope is made or emptied or a scope's names or their guards change (never when only
  // a value changes), so that where a name was found can be remembered while the epoch stays the same.
  static uint64_t shapeEpoch() { return shapeEpoch_.load(std::memory_order_relaxed); }

  void traceReferences(std::vector<const MSRPTraceable*>& out) const override;
  void clearReferences() override;

 private:
  static void changeShape() { shapeEpoch_.fetch_add(1, std::memory_order_relaxed); }
  static inline std::atomic<uint64_t> shapeEpoch_{1};

  MSRPScopePtr parentScope_;
  std::shared_ptr<MSRPExecutionContext> context_;
  MSRPPropertyMap contents_;
};

// What bounds one runtime's work: the instruction budget (kept natively, so no script can read, reset or
// shadow it), the nesting depth of evaluations, and the memory that strings and arrays may take between two
// resets. It also keeps track of the values that can hold each other (scopes, maps, arrays, functions), so
// that the reference cycles closures make are broken when the runtime goes away or collects garbage.
#pragma once

#include "measurement/script-runtime/MSRPErrors.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class MSRPRegexCache;
class MSRPTraceable;

class MSRPExecutionContext {
 public:
  static constexpr int64_t kInstructionLimit = 1000000;
  static constexpr int kDepthLimit = 400;
  // Per string or array, and in total between two resets, counted in UTF-16 units or element slots.
  static constexpr size_t kMaximumStringLength = size_t{1} << 20;
  static constexpr size_t kMaximumArrayLength = size_t{1} << 20;
  static constexpr size_t kAllocationLimit = size_t{1} << 23;
  // Regular-expression work in the steps ICU's matcher reports (one per 10000 units of its work): at most
  // kRegexStepsPerCall for one match, and kRegexStepAllowance in total between two resets, so a program
  // cannot stall the worker queue by calling a slow pattern again and again. A match that ends before its
  // first step costs nothing, even once the allowance is spent: how many of those an event makes is
  // bounded by the instruction budget, as every other call is. Compiling a pattern the runtime has not
  // compiled yet costs one step, since ICU counts no compiling work and a short pattern can take
  // milliseconds to compile (MSRPRegex.cpp keeps the compiled patterns).
  static constexpr int32_t kRegexStepsPerCall = 300;
  static constexpr int32_t kRegexStepAllowance = 1000;

  MSRPExecutionContext();
  ~MSRPExecutionContext();
  MSRPExecutionContext(const MSRPExecutionContext&) = delete;
  MSRPExecutionContext& operator=(const MSRPExecutionContext&) = delete;

  // The context of the evaluation running on this thread, if any.
  static MSRPExecutionContext* current() { return currentContext_; }

  // One instruction; error 18 once the budget is used up.
  bool countInstruction(MSRPError& error) {
    if (instructions_ >= instructionLimit_) {
      error = MSRPMakeError(MSRPErrorBudgetExhausted);
      return false;
    }
    ++instructions_;
    return true;
  }
  // Whether `count` more instructions fit the budget, and counting them at once.
  bool canCount(int64_t count) const { return instructionLimit_ - instructions_ >= count; }
  void countInstructions(int64_t count) { instructions_ += count; }
  int64_t instructionsLeft() const { return instructionLimit_ - instructions_; }
  int depth() const { return depth_; }
  // One nesting level of evaluation; false once past the depth bound (the level is taken all the same, so
  // that every enter() is matched by one leave()).
  bool enter() { return ++depth_ <= depthLimit_; }
  void leave() { --depth_; }
  // Whether an evaluation one level below the current one would still be within the depth bound.
  bool canEnter() const { return depth_ < depthLimit_; }
  int depthLimit() const { return depthLimit_; }
  int64_t instructionCount() const { return instructions_; }
  // A smaller budget than the runtime's for harnesses that must end every input quickly (the fuzzer).
  void setInstructionLimit(int64_t limit) { instructionLimit_ = limit; }
  // A shallower depth bound than the runtime's, for harnesses that hold the shortcuts to the plain
  // evaluation where the bound falls inside a statement.
  void setDepthLimit(int limit) { depthLimit_ = limit; }
  // Starts a new budget of instructions, memory and regular-expression steps.
  void reset();

  // What is left of the regular-expression allowance (0 once it is spent), and a charge against it.
  int32_t regexStepsLeft() const { return kRegexStepAllowance - regexSteps_; }
  void chargeRegexSteps(int32_t steps);
  // The patterns this runtime compiled; made on first use.
  MSRPRegexCache& regexCache();

  // Reserves room for `units` more string units or array slots; error 18 past the limits.
  bool charge(size_t units, MSRPError& error);

  // Registers a value or scope that may take part in a reference cycle.
  void track(const std::shared_ptr<MSRPTraceable>& object);
  // Empties every tracked object that cannot be reached from the roots. Call only while no script runs and
  // with every value the caller still holds among the roots.
  void collectGarbage(const std::vector<const MSRPTraceable*>& roots);
  // Empties every tracked object (the runtime is going away).
  void breakAllCycles();

  // Makes this context the current one on this thread for the guard's life, and counts one nesting level.
  class Entry {
   public:
    explicit Entry(MSRPExecutionContext* context)
        : context_(context), previous_(currentContext_), tooDeep_(!context->enter()) {
      currentContext_ = context;
    }
    ~Entry() {
      context_->leave();
      currentContext_ = previous_;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool tooDeep() const { return tooDeep_; }

   private:
    MSRPExecutionContext* context_;
    MSRPExecutionContext* previous_;
    bool tooDeep_;
  };

 private:
  int64_t instructions_ = 0;
  int64_t instructionLimit_ = kInstructionLimit;
  int depth_ = 0;
  int depthLimit_ = kDepthLimit;
  size_t allocated_ = 0;
  int32_t regexSteps_ = 0;
  std::unique_ptr<MSRPRegexCache> regexCache_;
  std::vector<std::weak_ptr<MSRPTraceable>> tracked_;
  size_t pruneAt_ = 1024;
  static thread_local MSRPExecutionContext* currentContext_;
};

// Base of everything the collector walks.
class MSRPTraceable {
 public:
  virtual ~MSRPTraceable() = default;
  // Adds the objects this one refers to.
  virtual void traceReferences(std::vector<const MSRPTraceable*>& out) const = 0;
  // Drops every reference this one holds.
  virtual void clearReferences() = 0;
};

// Creates a traceable object and registers it with the current context.
template <class T, class... Args>
std::shared_ptr<T> MSRPMakeTracked(Args&&... args) {
  auto object = std::make_shared<T>(std::forward<Args>(args)...);
  if (MSRPExecutionContext* context = MSRPExecutionContext::current()) {
    context->track(object);
  }
  return object;
}

// Charges the current context, if any, for `units`; checks `limit` per object either way.
bool MSRPChargeAllocation(size_t units, size_t resultingSize, size_t limit, MSRPError& error);

// Releases children of a container being destroyed without recursing: a deeply nested structure is freed
// one level at a time instead of by a chain of destructors that could overflow the stack.
void MSRPReleaseDeferred(std::vector<std::shared_ptr<MSRPTraceable>>&& children);
void MSRPReleaseDeferred(std::shared_ptr<MSRPTraceable>&& child);

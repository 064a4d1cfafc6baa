/*
 * Budgets, cycle tracking and stack-safe release for the runtime context. The thread-local current
 * pointer lets free functions such as MSRPChargeAllocation and MSRPMakeTracked reach whichever
 * context an Entry installed, and do nothing to a context when none is installed. Tracked objects
 * are held only weakly, so tracking never keeps a value alive. Collection marks from the roots
 * through traceReferences and clears the unmarked objects. Deferred release frees nested children
 * one at a time through a thread-local queue.
 */
#include "measurement/script-runtime/MSRPExecutionContext.h"

#include "measurement/script-runtime/MSRPRegex.h"

#include <algorithm>
#include <unordered_set>

thread_local MSRPExecutionContext* MSRPExecutionContext::currentContext_ = nullptr;

MSRPExecutionContext::MSRPExecutionContext() = default;

MSRPExecutionContext::~MSRPExecutionContext() { breakAllCycles(); }

void MSRPExecutionContext::reset() {
  instructions_ = 0;
  allocated_ = 0;
  regexSteps_ = 0;
}

void MSRPExecutionContext::chargeRegexSteps(int32_t steps) {
  // Negative counts add nothing, and the total is capped at the allowance so regexStepsLeft never
  // goes below zero. For example, 900 spent plus 300 stores 1000, leaving 0.
  regexSteps_ = std::min(kRegexStepAllowance, regexSteps_ + std::max(0, steps));
}

MSRPRegexCache& MSRPExecutionContext::regexCache() {
  if (!regexCache_) {
    regexCache_ = std::make_unique<MSRPRegexCache>();
  }
  return *regexCache_;
}

bool MSRPExecutionContext::charge(size_t units, MSRPError& error) {
  // Comparing against the room left avoids overflowing the sum, since allocated_ never exceeds the
  // limit. For example, with 8,388,000 of 8,388,608 used, 700 units fail because only 608 remain.
  if (units > kAllocationLimit - allocated_) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return false;
  }
  allocated_ += units;
  return true;
}

bool MSRPChargeAllocation(size_t units, size_t resultingSize, size_t limit, MSRPError& error) {
  // The per-object bound is checked even with no running context. Without a context, it is the
  // only check.
  if (resultingSize > limit) {
    error = MSRPMakeError(MSRPErrorBudgetExhausted);
    return false;
  }
  MSRPExecutionContext* context = MSRPExecutionContext::current();
  return context == nullptr || context->charge(units, error);
}

void MSRPExecutionContext::track(const std::shared_ptr<MSRPTraceable>& object) {
  // Expired entries are pruned only when the list reaches the threshold, which then becomes twice
  // the survivors but at least 1024. With 800 survivors the next prune is at 1600; with 300 it
  // stays at 1024.
  if (tracked_.size() >= pruneAt_) {
    std::erase_if(tracked_, [](const std::weak_ptr<MSRPTraceable>& w) { return w.expired(); });
    pruneAt_ = std::max<size_t>(1024, tracked_.size() * 2);
  }
  tracked_.push_back(object);
}

void MSRPExecutionContext::collectGarbage(const std::vector<const MSRPTraceable*>& roots) {
  std::unordered_set<const MSRPTraceable*> marked;
  std::vector<const MSRPTraceable*> work(roots.begin(), roots.end());
  while (!work.empty()) {
    const MSRPTraceable* object = work.back();
    work.pop_back();
    // Skipping already-marked objects ends the walk on cycles.
    if (object == nullptr || !marked.insert(object).second) {
      continue;
    }
    object->traceReferences(work);
  }
  std::vector<std::shared_ptr<MSRPTraceable>> unreachable;
  std::vector<std::weak_ptr<MSRPTraceable>> kept;
  // The list keeps only marked objects that are still alive, which also drops expired entries.
  for (auto& weak : tracked_) {
    if (auto object = weak.lock()) {
      if (marked.count(object.get()) != 0) {
        kept.push_back(weak);
      } else {
        unreachable.push_back(std::move(object));
      }
    }
  }
  tracked_ = std::move(kept);
  // Holding them all while emptying them keeps every destructor out of the loop.
  for (auto& object : unreachable) {
    object->clearReferences();
  }
}

void MSRPExecutionContext::breakAllCycles() {
  std::vector<std::shared_ptr<MSRPTraceable>> alive;
  for (auto& weak : tracked_) {
    if (auto object = weak.lock()) {
      alive.push_back(std::move(object));
    }
  }
  tracked_.clear();
  for (auto& object : alive) {
    object->clearReferences();
  }
}

namespace {

struct DeferredReleases {
  std::vector<std::shared_ptr<MSRPTraceable>> pending;
  bool draining = false;
};
thread_local DeferredReleases deferred;

// A nested call, made from a destructor freed in this loop, only adds to pending and returns. The
// outer loop then frees those entries, so the stack depth stays flat.
void drainDeferred() {
  if (deferred.draining) {
    return;
  }
  deferred.draining = true;
  while (!deferred.pending.empty()) {
    std::shared_ptr<MSRPTraceable> next = std::move(deferred.pending.back());
    deferred.pending.pop_back();
    next.reset();
  }
  deferred.draining = false;
}

// A child someone else still holds is only let go of: nothing is destroyed, so nothing can recurse.
bool releaseShared(std::shared_ptr<MSRPTraceable>& child) {
  // Returns true when the child was let go or was already empty. False means this is the last
  // owner, whose destruction must be queued.
  if (child.use_count() > 1) {
    child.reset();
    return true;
  }
  return !child;
}

} // namespace

void MSRPReleaseDeferred(std::vector<std::shared_ptr<MSRPTraceable>>&& children) {
  for (auto& child : children) {
    if (!releaseShared(child)) {
      deferred.pending.push_back(std::move(child));
    }
  }
  children.clear();
  drainDeferred();
}

void MSRPReleaseDeferred(std::shared_ptr<MSRPTraceable>&& child) {
  if (releaseShared(child)) {
    return;
  }
  deferred.pending.push_back(std::move(child));
  drainDeferred();
}

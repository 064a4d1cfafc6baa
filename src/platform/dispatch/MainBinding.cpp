/*
 * Connects the main queue to whatever loop drives the main thread, and runs that loop for
 * runMainQueue* and drainMainQueue. Under GLib, a custom source on the bound context is ready
 * while the main queue holds runnable work and drains it when dispatched. Posting threads wake the
 * context through wakeMainBinding. Under the manual loop, the calls alternate between draining the
 * queue and waiting for runnable work. On the simulation's thread, each call instead drives the
 * simulation inside a loop frame, so the thread acts as a run loop.
 */
#include "platform/dispatch/MainBinding.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Alarms.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/ExecutionFrames.h"
#include "platform/dispatch/QueueImpl.h"
#include "platform/dispatch/SimulationState.h"
#include "platform/dispatch/ThreadLabelsWriter.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/foundation/Exceptions.h"

namespace platform::dispatch {
namespace detail {
namespace {

struct Binding {
  std::mutex mutex;
  GSource* source = nullptr;
  // Read without the lock by posting threads; a bound context is referenced for the rest of the process.
  std::atomic<GMainContext*> context{nullptr};
};

Binding& binding() {
  // Allocated and never freed, so no destructor runs at exit while other threads may still read
  // the context.
  static auto* b = new Binding;
  return *b;
}

// The custom source: ready while the main queue holds runnable work; dispatching runs what was queued
// when it started. It may recurse, so that nested loops (modal dialogs, blocking waits that iterate the
// context) still run main-queue work.
// A nested loop inside the task of a sync held in place (see queueHeldInPlace) leaves the main queue's
// work for later.
gboolean prepareSource(GSource*, gint* timeout) {
  *timeout = -1;
  // A timeout of -1 lets the poll block until something wakes the context.
  return queueHeldInPlace() == nullptr && mainQueueImpl()->hasRunnableWork();
}

gboolean checkSource(GSource*) { return queueHeldInPlace() == nullptr && mainQueueImpl()->hasRunnableWork(); }

gboolean dispatchSource(GSource*, GSourceFunc, gpointer) {
  // G_SOURCE_CONTINUE keeps the source attached for every later iteration.
  mainQueueImpl()->drainMainQueue();
  return G_SOURCE_CONTINUE;
}

// Only prepare, check and dispatch are given; finalize and the closure hooks stay null.
GSourceFuncs gSourceFuncs = {prepareSource, checkSource, dispatchSource, nullptr, nullptr, nullptr};

// The caller holds b.mutex. The context's reference is not dropped here, so a context a poster
// loaded just before the store stays valid.
void unbindLocked(Binding& b) {
  if (b.source) {
    g_source_destroy(b.source);
    g_source_unref(b.source);
    b.source = nullptr;
  }
  b.context.store(nullptr, std::memory_order_release);
}

void requireMainThread(const char* what) {
  PLATFORM_PRECONDITION(isMainThread(), std::string(what) + " runs on the main thread only");
  const QueueImpl* held = queueHeldInPlace();
  PLATFORM_PRECONDITION(held == nullptr, std::string(what) + " inside a task that holds '" + held->label() +
                                             "' on the main thread: main-queue work could sync onto it and "
                                             "never finish");
}

// A GLib timeout source on `context` that raises `flag`; removed when this object goes.
class ContextTimeout {
 public:
  // The delay is clamped to at most a day and rounded up to whole milliseconds, so the timeout
  // never fires early: 0.0015 s becomes 2 ms.
  ContextTimeout(GMainContext* context, double seconds, bool repeat, std::atomic<bool>* flag) : repeat_(repeat) {
    const double ms = std::ceil(std::clamp(seconds, 0.0, 86400.0) * 1000.0);
    source_ = g_timeout_source_new(static_cast<guint>(ms));
    flag_ = flag;
    // No destroy notify is given; the destructor destroys the source before this object goes, so
    // fire never sees a freed object.
    g_source_set_callback(source_, &ContextTimeout::fire, this, nullptr);
    g_source_attach(source_, context);
  }
  ~ContextTimeout() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  ContextTimeout(const ContextTimeout&) = delete;
  ContextTimeout& operator=(const ContextTimeout&) = delete;

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<ContextTimeout*>(data);
    if (self->flag_) self->flag_->store(true);
    // A one-shot timeout removes itself after firing. A repeating one without a flag only makes
    // the context's iteration return periodically.
    return self->repeat_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  GSource* source_;
  std::atomic<bool>* flag_ = nullptr;
  const bool repeat_;
};

}  // namespace

// Wakes a blocked g_main_context_iteration so that prepare runs again and sees new work; with no
// binding it does nothing.
void wakeMainBinding() {
  if (auto* context = binding().context.load(std::memory_order_acquire)) g_main_context_wakeup(context);
}

}  // namespace detail

void bindMainQueueToGLib(void* gmainContext) {
  auto* context = gmainContext ? static_cast<GMainContext*>(gmainContext) : g_main_context_default();
  auto& b = detail::binding();
  {
    std::lock_guard lock(b.mutex);
    // Any earlier source is torn down first, so only one context carries the main queue.
    detail::unbindLocked(b);
    g_main_context_ref(context);
    b.source = g_source_new(&detail::gSourceFuncs, sizeof(GSource));
    g_source_set_name(b.source, "main queue");
    g_source_set_priority(b.source, G_PRIORITY_DEFAULT);
    // Recursion lets nested iterations of the context, such as a wait inside a main-queue task,
    // dispatch this source while it is already dispatching.
    g_source_set_can_recurse(b.source, TRUE);
    g_source_attach(b.source, context);
    b.context.store(context, std::memory_order_release);
    detail::setMainThread(detail::currentTid());
  }
  // Work posted before the binding runs at the context's next iteration.
  g_main_context_wakeup(context);
}

// With no context bound, runMainQueue* and drainMainQueue take their manual branches.
void bindMainQueueToManualLoop() {
  auto& b = detail::binding();
  std::lock_guard lock(b.mutex);
  detail::unbindLocked(b);
  detail::setMainThread(detail::currentTid());
}

void runMainQueueFor(Seconds duration) {
  detail::requireMainThread("runMainQueueFor");
  const Seconds d = duration > 0 ? duration : 0;
  if (detail::onSimulationThread()) {
    if (auto sim = detail::activeSimulation()) {
      detail::LoopFrame loop;
      // Here the duration is virtual time: the simulation advances its clock by d.
      sim->advanceTo(clock::monotonicTime() + d);
      return;
    }
  }
  if (auto* context = detail::binding().context.load(std::memory_order_acquire)) {
    std::atomic<bool> expired{false};
    detail::ContextTimeout timeout(context, d, false, &expired);
    while (!expired.load()) g_main_context_iteration(context, TRUE);
    return;
  }
  const double end = clock::monotonicTime() + d;
  for (;;) {
    detail::mainQueueImpl()->drainMainQueue();
    const double remaining = end - clock::monotonicTime();
    if (remaining <= 0) return;
    // The wait ends early when runnable work arrives, so that work is drained on the next pass.
    detail::mainQueueImpl()->waitForRunnableWork(remaining);
  }
}

bool runMainQueueUntil(const std::function<bool()>& predicate, Seconds timeout) {
  detail::requireMainThread("runMainQueueUntil");
  if (detail::onSimulationThread()) {
    if (auto sim = detail::activeSimulation()) {
      detail::LoopFrame loop;
      // Deadline::in turns a negative timeout into now.
      return sim->pump(predicate, Deadline::in(timeout));
    }
  }
  // The predicate may be changed by other threads too: look at it at least every 10 ms.
  constexpr double kPoll = 0.01;
  if (auto* context = detail::binding().context.load(std::memory_order_acquire)) {
    std::atomic<bool> expired{false};
    detail::ContextTimeout deadline(context, timeout, false, &expired);
    // The repeating 10 ms source makes the iteration return, so the predicate is checked again
    // even when no other source fires.
    detail::ContextTimeout poll(context, kPoll, true, nullptr);
    for (;;) {
      if (predicate()) return true;
      if (expired.load()) return false;
      g_main_context_iteration(context, TRUE);
    }
  }
  const double end = clock::monotonicTime() + (timeout > 0 ? timeout : 0);
  for (;;) {
    if (predicate()) return true;
    detail::mainQueueImpl()->drainMainQueue();
    // Checked again after draining, so a predicate a drained task made true returns without
    // waiting up to 10 ms.
    if (predicate()) return true;
    const double remaining = end - clock::monotonicTime();
    if (remaining <= 0) return false;
    // Waits at most 10 ms; with 0.004 s left, it waits 0.004 s and the next pass returns false.
    detail::mainQueueImpl()->waitForRunnableWork(std::min(remaining, kPoll));
  }
}

std::size_t drainMainQueue() {
  detail::requireMainThread("drainMainQueue");
  if (detail::onSimulationThread()) {
    if (auto sim = detail::activeSimulation()) {
      detail::LoopFrame loop;
      // Answers the count that runUntilIdle reports.
      return sim->runUntilIdle();
    }
  }
  return detail::mainQueueImpl()->drainMainQueue();
}

void shutdownForTests() {
  PLATFORM_PRECONDITION(!detail::isPoolWorker(), "shutdownForTests from a pool worker would wait for itself");
  detail::joinPoolWorkers();
  detail::joinTimerThread();
}

}  // namespace platform::dispatch

/*
 * Runs work and, while it fails, reruns it after a delay on the queue until the count runs out or
 * the condition declines. attempt calls the work and, if it hands back a promise, waits for it to
 * settle. handleOutcome then fulfils, schedules the next attempt with one less remaining, or
 * rejects. All attempts share one RetryState holding the queue, delay, condition, work and result
 * promise.
 */
#include "promises/DZPPromiseCore.h"

namespace {

struct RetryState {
  DZPPromiseCore::Queue queue;
  DZPPromiseCore::Seconds delay;
  DZPPromiseCore::RetryCondition condition;
  platform::UniqueFunction<DZPAnyResolution()> work;
  DZPPromiseCore::Ptr result;
};

void attempt(const std::shared_ptr<RetryState>& state, long remaining);

void handleOutcome(const std::shared_ptr<RetryState>& state, long remaining, DZPAnyResolution outcome) {
  auto* error = std::get_if<platform::Error>(&outcome.outcome);
  if (!error) return state->result->fulfill(std::get<DZPAnyResolution::Box>(std::move(outcome.outcome)));
  // An empty condition always allows a retry; e.g. count 2 gives up to three runs, with remaining
  // 2, 1, then 0, which rejects.
  if (remaining > 0 && (!state->condition || state->condition(remaining, *error))) {
    state->queue.after(state->delay, [state, remaining] { attempt(state, remaining - 1); });
  } else {
    state->result->reject(std::move(*error));
  }
}

void attempt(const std::shared_ptr<RetryState>& state, long remaining) {
  DZPAnyResolution outcome = state->work();
  auto* promise = std::get_if<DZPPromiseCorePtr>(&outcome.outcome);
  if (!promise) return handleOutcome(state, remaining, std::move(outcome));
  // A null promise from the work throws here instead of being observed.
  dzp::detail::requireParameter(*promise != nullptr, "promise");
  (*promise)->whenSettled(
      state->queue, [state, remaining](const DZPPromiseCore& settled, const DZPPromiseCore::Queue&) {
        handleOutcome(state, remaining,
                      settled.settledState() == DZPPromiseCore::State::Fulfilled
                          ? DZPAnyResolution(settled.settledValue())
                          : DZPAnyResolution(settled.settledError()));
      });
}

}  // namespace

DZPPromiseCore::Ptr DZPPromiseCore::attempts(const Queue& queue, long count, Seconds delay, RetryCondition condition,
                                             platform::UniqueFunction<Resolution()> work) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(work), "work");
  auto state = std::make_shared<RetryState>(
      RetryState{queue, dzp::detail::intervalOrZero(delay), std::move(condition), std::move(work), makePending()});
  // The first attempt runs here, on the caller's thread; later ones on the queue.
  attempt(state, count);
  return state->result;
}

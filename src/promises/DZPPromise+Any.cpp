/*
 * Settles one promise once every input has settled. Each input is wrapped as a promise by
 * makeResolved and observed on the queue, and each observer writes its outcome by index into one
 * shared AnyState. An atomic countdown lets the last observer to finish decide the result.
 */
#include <atomic>

#include "promises/DZPPromiseCore.h"

namespace {

struct AnyState {
  DZPPromiseCore::Ptr result;
  DZPPromiseCore::Combiner combine;
  std::vector<DZPAnyResolution> outcomes;
  // Starts at the input count; fetch_sub returning 1 marks the last observer, e.g. the third of
  // three.
  std::atomic<std::size_t> unsettled;
  std::atomic<bool> someFulfilled{false};
};

}  // namespace

DZPPromiseCore::Ptr DZPPromiseCore::any(const Queue& queue, std::vector<Resolution> inputs, Combiner combine) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(combine), "anyPromises");
  // No inputs: the combiner gets an empty list at once and an already settled promise is returned,
  // with no task posted.
  if (inputs.empty()) return makeResolved(combine({}));
  return async(queue, [queue, inputs = std::move(inputs), combine = std::move(combine)](const Ptr& result) mutable {
    auto state = std::make_shared<AnyState>();
    state->result = result;
    state->combine = std::move(combine);
    state->outcomes.resize(inputs.size());
    state->unsettled = inputs.size();
    std::vector<Ptr> promises;
    promises.reserve(inputs.size());
    for (auto& input : inputs) promises.push_back(makeResolved(std::move(input)));
    for (std::size_t i = 0; i < promises.size(); ++i) {
      promises[i]->whenSettled(queue, [state, i](const DZPPromiseCore& settled, const Queue&) {
        const bool fulfilled = settled.settledState() == State::Fulfilled;
        if (fulfilled) {
          state->outcomes[i] = Resolution(settled.settledValue());
          state->someFulfilled.store(true, std::memory_order_relaxed);
        } else {
          state->outcomes[i] = Resolution(settled.settledError());
        }
        // The last input to settle decides: the combined outcomes when any input was fulfilled, else its
        // own error.
        if (state->unsettled.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (state->someFulfilled.load(std::memory_order_relaxed)) {
          state->result->fulfill(state->combine(state->outcomes));
        } else {
          // Every input was rejected, so the error is the one from the input whose observer ran
          // last.
          state->result->reject(settled.settledError());
        }
      });
    }
  });
}

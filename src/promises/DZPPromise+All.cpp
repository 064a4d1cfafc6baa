#include <atomic>

#include "promises/DZPPromiseCore.h"

namespace {

// Shared by the observers of one all: the outcomes are kept by index rather than the input promises
// themselves, so that an input that never settles is not kept alive by its own observer.
struct AllState {
  DZPPromiseCore::Ptr result;
  DZPPromiseCore::Combiner combine;
  std::vector<DZPAnyResolution> outcomes;
  std::atomic<std::size_t> unfulfilled;
};

}  // namespace

DZPPromiseCore::Ptr DZPPromiseCore::all(const Queue& queue, std::vector<Resolution> inputs, Combiner combine) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(combine), "allPromises");
  if (inputs.empty()) return makeResolved(combine({}));
  return async(queue, [queue, inputs = std::move(inputs), combine = std::move(combine)](const Ptr& result) mutable {
    std::vector<Ptr> promises;
    promises.reserve(inputs.size());
    for (auto& input : inputs) {
      // An error among the inputs decides at once; nothing is observed then.
      if (auto* error = std::get_if<platform::Error>(&input.outcome)) return result->reject(std::move(*error));
      promises.push_back(makeResolved(std::move(input)));
    }
    auto state = std::make_shared<AllState>();
    state->result = result;
    state->combine = std::move(combine);
    state->outcomes.resize(promises.size());
    state->unfulfilled = promises.size();
    for (std::size_t i = 0; i < promises.size(); ++i) {
      promises[i]->whenSettled(queue, [state, i](const DZPPromiseCore& settled, const Queue&) {
        if (settled.settledState() == State::Rejected) return state->result->reject(settled.settledError());
        state->outcomes[i] = Resolution(settled.settledValue());
        if (state->unfulfilled.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          state->result->fulfill(state->combine(state->outcomes));
        }
      });
    }
  });
}

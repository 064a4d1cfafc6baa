/*
 * Settles one promise like the first input to settle, inside a task posted by async. An empty
 * input list throws before anything is posted.
 */
#include "platform/foundation/Exceptions.h"
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::race(const Queue& queue, std::vector<Resolution> inputs) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  if (inputs.empty()) throw platform::PreconditionFailure("No promises to observe");
  return async(queue, [queue, inputs = std::move(inputs)](const Ptr& result) mutable {
    for (auto& input : inputs) {
      // A plain value or an error has already settled: it wins before any promise is observed.
      if (!std::holds_alternative<Ptr>(input.outcome)) return result->resolve(std::move(input), queue);
    }
    for (auto& input : inputs) {
      // Every input is observed; whichever observer runs first settles the result, and later
      // fulfil or reject calls change nothing.
      std::get<Ptr>(input.outcome)->whenSettled(queue, [result](const DZPPromiseCore& settled, const Queue&) {
        if (settled.settledState() == State::Fulfilled) {
          result->fulfill(settled.settledValue());
        } else {
          result->reject(settled.settledError());
        }
      });
    }
  });
}

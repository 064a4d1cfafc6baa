#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::timeout(const Queue& queue, Seconds interval) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  auto limited = makePending();
  whenSettled(queue, [limited](const DZPPromiseCore& settled, const Queue&) {
    if (settled.settledState() == State::Fulfilled) {
      limited->fulfill(settled.settledValue());
    } else {
      limited->reject(settled.settledError());
    }
  });
  // Held weakly: a result nobody waits for any more is not kept alive by its timer.
  queue.after(dzp::detail::intervalOrZero(interval), [weak = std::weak_ptr<DZPPromiseCore>(limited)] {
    if (auto promise = weak.lock()) promise->reject(DZPPromiseError(DZPPromiseErrorCodeTimedOut));
  });
  return limited;
}

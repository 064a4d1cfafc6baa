/*
 * Fulfils a new promise with this promise's value after the interval on the queue; a rejection
 * passes on at once.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::delay(const Queue& queue, Seconds interval) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  interval = dzp::detail::intervalOrZero(interval);
  auto delayed = makePending();
  whenSettled(queue, [delayed, interval](const DZPPromiseCore& settled, const Queue& queue) {
    if (settled.settledState() == State::Rejected) return delayed->reject(settled.settledError());
    // The timer starts only once this promise has fulfilled; a NaN interval counts as zero.
    queue.after(interval, [delayed, value = settled.settledValue()]() mutable { delayed->fulfill(std::move(value)); });
  });
  return delayed;
}

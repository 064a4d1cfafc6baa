/*
 * Returns a pending promise at once and posts the work, tracked by the dispatch group, to the
 * queue to settle it later.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::async(const Queue& queue, platform::UniqueFunction<void(const Ptr& promise)> work) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(work), "work");
  auto promise = makePending();
  queue.async(dispatchGroup(), [promise, work = std::move(work)]() mutable { work(promise); });
  return promise;
}

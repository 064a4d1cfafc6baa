#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::run(const Queue& queue, platform::UniqueFunction<Resolution()> work) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(work), "work");
  auto promise = makePending();
  queue.async(dispatchGroup(), [promise, queue, work = std::move(work)]() mutable { promise->resolve(work(), queue); });
  return promise;
}

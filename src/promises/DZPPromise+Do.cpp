#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::run(const Queue& queue, platform::UniqueFunction<Resolution()> work) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(work), "work");
  auto promise = makePending();
  // The work waits in the promise, so that the task stays small enough to be posted without allocating.
  promise->ownWork_.emplace<platform::UniqueFunction<Resolution()>>(std::move(work));
  queue.async([promise, queue, ticket = dzp::detail::GroupTicket()]() mutable {
    auto work = std::move(std::get<platform::UniqueFunction<Resolution()>>(promise->ownWork_));
    promise->ownWork_ = std::monostate();
    promise->resolve(work(), queue);
    // What the work holds is released before the group hears of it.
    work = nullptr;
    promise.reset();
    ticket.leave();
  });
  return promise;
}

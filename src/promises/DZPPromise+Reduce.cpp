/*
 * Chains one fulfil-only link per item onto this promise; link i passes the previous value and i
 * to the shared reducer.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::reduce(const Queue& queue, std::size_t itemCount,
                                           std::function<Resolution(const Box& partial, std::size_t index)> reducer) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(reducer), "reducer");
  auto shared = std::make_shared<std::function<Resolution(const Box&, std::size_t)>>(std::move(reducer));
  Ptr current = shared_from_this();
  // Zero items return this promise itself; a rejection skips every later link.
  for (std::size_t index = 0; index < itemCount; ++index) {
    current = current->chain(
        queue, [shared, index](const Box& partial) { return (*shared)(partial, index); }, nullptr);
  }
  return current;
}

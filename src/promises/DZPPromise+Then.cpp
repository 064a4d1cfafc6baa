/*
 * Fulfil-only chain link: the work's resolution settles the result, and rejections pass on
 * untouched.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::then(const Queue& queue, FulfillTransform work) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(work), "work");
  return chain(queue, std::move(work), nullptr);
}

/*
 * Fulfil-only chain link that passes the value on when the predicate holds and otherwise rejects
 * with a validation-failure error; rejections pass on without calling the predicate.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::validate(const Queue& queue,
                                             platform::UniqueFunction<bool(const Box& value)> predicate) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(predicate), "predicate");
  return chain(
      queue,
      [predicate = std::move(predicate)](const Box& value) mutable {
        return predicate(value) ? Resolution(value) : Resolution(DZPPromiseError(DZPPromiseErrorCodeValidationFailure));
      },
      nullptr);
}
